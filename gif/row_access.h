// Row-by-row access to bitmaps (reading an existing one in a chosen pixel format, building a new
// 8- or 24-bit one) and the mapping of colours to the nearest entry of a palette.
#pragma once

#include <cstdint>
#include <memory>

#include "gif/gif_types.h"
#include "gif/palettes.h"
#include "platform/graphics.h"

// ---------------------------------------------------------------------------------------------
// Palette lookup

class TColorLookup : public TObject {
 public:
  explicit TColorLookup(HPALETTE /*Palette*/) {}
  // Index of the palette colour chosen for (Red, Green, Blue); R, G and B receive that colour.
  virtual uint8_t Lookup(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                         uint8_t& B) = 0;
  // Number of colours the lookup can return.
  int Colors() const { return FColors; }

 protected:
  int FColors = 0;
};

// A lookup class: creates a lookup of one concrete kind over a palette.
using TColorLookupClass = std::unique_ptr<TColorLookup> (*)(HPALETTE Palette);

template <class TLookup>
std::unique_ptr<TColorLookup> NewColorLookup(HPALETTE Palette) {
  return std::make_unique<TLookup>(Palette);
}

// The platform's exact nearest-entry search over a private copy of the palette's entries.
class TSlowColorLookup : public TColorLookup {
 public:
  explicit TSlowColorLookup(HPALETTE Palette);
  uint8_t Lookup(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                 uint8_t& B) override {
    return LookupColor(Red, Green, Blue, R, G, B);
  }
  HPALETTE Palette() const { return FPalette; }
  // The same as Lookup, callable without dispatch from loops that know the concrete class.
  uint8_t LookupColor(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                      uint8_t& B) {
    // GetNearestPaletteIndex without its per-call checks: the palette's own search, inlined,
    // which also gives the entry's colour (the same entries as the copy).
    if (!FPaletteEntries) return FIndex ? uint8_t(FIndex->Find(Red, Green, Blue)) : 0xFF;
    return uint8_t(FIndex->Find(Red, Green, Blue, R, G, B));
  }

 private:
  std::unique_ptr<TPaletteEntry[]> FPaletteEntries;
  HPALETTE FPalette;
  TNearestIndex* FIndex;
};

// ---------------------------------------------------------------------------------------------
// Row access

class TDIB : public TObject {
 public:
  TDIB(TBitmap* ABitmap, TPixelFormat APixelFormat)
      : FBitmap(ABitmap), FPixelFormat(APixelFormat) {}
  TBitmap* Bitmap() const { return FBitmap; }
  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Address of a row; row 0 is the top row of the image.
  uint8_t* Scanline(int Row) { return GetScanline(Row); }

 protected:
  virtual uint8_t* GetScanline(int Row) = 0;

  TBitmap* FBitmap;
  TPixelFormat FPixelFormat;
};

// Reads the rows of an existing bitmap, converted once to the chosen format. The bitmap keeps that
// format afterwards.
class TDIBReader : public TDIB {
 public:
  TDIBReader(TBitmap* ABitmap, TPixelFormat APixelFormat);

 protected:
  uint8_t* GetScanline(int Row) override { return FBitmap->ScanLine(Row); }
};

#pragma pack(push, 1)
struct TBitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(TBitmapInfoHeader) == 40);

// Builds a new bottom-up 8-bit (with the palette as colour table, padded with black to 256
// entries) or 24-bit image row by row in private memory, and hands it to the bitmap at the end.
class TDIBWriter : public TDIB {
 public:
  // Only pf8bit and pf24bit, and a positive width and height. Allocates nothing yet.
  TDIBWriter(TBitmap* ABitmap, TPixelFormat APixelFormat, int AWidth, int AHeight,
             HPALETTE APalette);
  // Hands over what was built, unless UpdateBitmap has done so since the last row was asked. A
  // failure cannot leave a destructor, so callers that must see it call UpdateBitmap first.
  ~TDIBWriter() override;
  TDIBWriter(const TDIBWriter&) = delete;
  TDIBWriter& operator=(const TDIBWriter&) = delete;

  // Replaces the bitmap's image with the built one; does nothing before the first row was asked.
  void UpdateBitmap();

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  HPALETTE Palette() const { return FPalette; }
  // The header block (header, then the colour table for 8 bits) and the stored rows, bottom row
  // first; nullptr until the first row was asked.
  const uint8_t* DIBInfo() const { return FDIBInfo.get(); }
  const uint8_t* DIBBits() const { return FDIBBits.get(); }
  uint32_t DIBInfoSize() const { return FDIBInfoSize; }
  uint64_t DIBBitsSize() const { return FDIBBitsSize; }
  int64_t Stride() const { return FStride; }

 protected:
  uint8_t* GetScanline(int Row) override;

 private:
  void Build();

  std::unique_ptr<uint8_t[]> FDIBInfo;
  std::unique_ptr<uint8_t[]> FDIBBits;
  uint32_t FDIBInfoSize;
  uint64_t FDIBBitsSize = 0;
  int64_t FStride = 0;
  HPALETTE FPalette;
  int FHeight;
  int FWidth;
  int FUncaughtAtCreate;
  bool FHandedOver = false;
};
