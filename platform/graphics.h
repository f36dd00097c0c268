// Persistent objects, graphics and device-independent bitmaps: the parts of a desktop graphics
// library that the encoder and the application rely on. Only what they use; no drawing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/streams.h"
#include "platform/system.h"

// A colour with red in bits 0-7, green in bits 8-15 and blue in bits 16-23.
using TColor = uint32_t;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;

constexpr TColor RGBColor(uint8_t R, uint8_t G, uint8_t B) {
  return TColor(R) | (TColor(G) << 8) | (TColor(B) << 16);
}
constexpr uint8_t GetRValue(TColor C) {
  return uint8_t(C);
}
constexpr uint8_t GetGValue(TColor C) {
  return uint8_t(C >> 8);
}
constexpr uint8_t GetBValue(TColor C) {
  return uint8_t(C >> 16);
}

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const TRect&) const = default;
};

// A logical palette entry and a bitmap colour-table entry, in their platform byte orders.
#pragma pack(push, 1)
struct TPaletteEntry {
  uint8_t peRed, peGreen, peBlue, peFlags;
  bool operator==(const TPaletteEntry&) const = default;
};
struct TRGBQuad {
  uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
  bool operator==(const TRGBQuad&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TPaletteEntry) == 4 && sizeof(TRGBQuad) == 4);

// Flag of a palette entry that must not be mapped onto another entry.
constexpr uint8_t PC_NOCOLLAPSE = 0x04;

// The object behind a palette handle. Created and read through the palette functions of the
// encoder; a bitmap also makes one for its colour table.
struct TPaletteObject {
  std::vector<TPaletteEntry> Entries;
  // Lazily built search structure for nearest-colour queries, owned by the palette so that it is
  // built once per palette and never shared between palettes.
  mutable std::shared_ptr<void> NearestCache;
};
using HPALETTE = TPaletteObject*;

class TBitmap;
// The device context a bitmap is selected into: here simply the bitmap.
using HDC = const TBitmap*;

class TPersistent : public TObject {
 public:
  // Copies Source into this object; the fallback asks Source to assign itself to this object and
  // raises "Cannot assign a %s to a %s" when neither side knows how.
  virtual void Assign(TPersistent* Source);

 protected:
  virtual void AssignTo(TPersistent* Dest);
  [[noreturn]] void AssignError(const TPersistent* Source) const;
};

enum TProgressStage { psStarting, psRunning, psEnding };
using TProgressEvent =
    std::function<void(TObject* Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                       const TRect& R, const std::string& Msg)>;
using TNotifyEvent = std::function<void(TObject* Sender)>;

class TGraphic : public TPersistent {
 public:
  virtual bool Empty() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void SetWidth(int Value) = 0;
  virtual void SetHeight(int Value) = 0;
  virtual bool Transparent() const { return FTransparent; }
  virtual void SetTransparent(bool Value);
  bool Modified() const { return FModified; }
  void SetModified(bool Value) { FModified = Value; }

  virtual void LoadFromStream(TStream& Stream) = 0;
  virtual void SaveToStream(TStream& Stream) = 0;
  // Creates (or truncates) the file and saves into it; the file is closed on every path.
  virtual void SaveToFile(const std::string& FileName);
  virtual void LoadFromFile(const std::string& FileName);

  TProgressEvent OnProgress;
  TNotifyEvent OnChange;

  // Raises OnProgress when it is assigned.
  virtual void Progress(TObject* Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                        const TRect& R, const std::string& Msg);

 protected:
  // Marks the graphic modified and raises OnChange.
  virtual void Changed(TObject* Sender);

 private:
  bool FTransparent = false;
  bool FModified = false;
};

// Platform order of the pixel formats.
enum TPixelFormat {
  pfDevice,
  pf1bit,
  pf4bit,
  pf8bit,
  pf15bit,
  pf16bit,
  pf24bit,
  pf32bit,
  pfCustom
};
enum TBitmapHandleType { bmDIB, bmDDB };
enum TTransparentMode { tmAuto, tmFixed };

// Bits per pixel of a stored pixel format (pfDevice is kept as 32 bits, pfCustom has none).
int PixelFormatBits(TPixelFormat Format);

// Bytes in one stored row: padded to a multiple of 32 bits.
inline int64_t BytesPerScanline(int64_t Width, int Bits) {
  return ((Width * Bits + 31) / 32) * 4;
}

// A device-independent bitmap. Rows are stored top row first; ScanLine(0) is the top row. Palette
// formats (1, 4, 8 bits) carry a colour table of up to 2^bits entries.
class TBitmap : public TGraphic {
 public:
  TBitmap() = default;
  ~TBitmap() override;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  bool Empty() const override { return FWidth == 0 || FHeight == 0; }
  int Width() const override { return FWidth; }
  int Height() const override { return FHeight; }
  void SetWidth(int Value) override { SetSize(Value, FHeight); }
  void SetHeight(int Value) override { SetSize(FWidth, Value); }
  // Resizes keeping the pixels that still fit; new pixels are 0. Raises EOutOfMemory when the
  // pixels cannot be had and EInvalidGraphic for a negative size.
  void SetSize(int AWidth, int AHeight);

  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Converts the pixels to the new format (true-colour targets keep the exact colours; palette
  // targets map each pixel to the nearest colour of the colour table).
  void SetPixelFormat(TPixelFormat Value);
  TBitmapHandleType HandleType() const { return FHandleType; }
  void SetHandleType(TBitmapHandleType Value) { FHandleType = Value; }

  uint8_t* ScanLine(int Row);
  const uint8_t* ScanLine(int Row) const;
  int64_t Stride() const { return FStride; }

  // Colour table of a palette format, blue-green-red-reserved entries.
  const std::vector<TRGBQuad>& ColorTable() const { return FColorTable; }
  void SetColorTable(const std::vector<TRGBQuad>& Table);
  // A palette built from the colour table (nullptr for true-colour formats). Owned by the bitmap.
  HPALETTE Palette() const;
  // Replaces the colour table with the palette's entries (the palette stays the caller's).
  void SetPalette(HPALETTE Value);
  HDC CanvasHandle() const { return this; }

  TTransparentMode TransparentMode() const { return FTransparentMode; }
  // In tmAuto mode the colour of the bottom-left pixel; in tmFixed mode the colour that was set.
  TColor TransparentColor() const;
  void SetTransparentColor(TColor Value);

  // The colour of one pixel, whatever the format (red in the low byte).
  TColor Pixel(int X, int Y) const;

  void Assign(TPersistent* Source) override;
  void Dormant() {}
  // Reads a BMP file image: 1, 4, 8, 16, 24 or 32 bits, uncompressed, bottom-up or top-down.
  // Raises EInvalidGraphic "Bitmap image is not valid" for anything else.
  void LoadFromStream(TStream& Stream) override;
  // Writes a BMP file image (bottom-up rows).
  void SaveToStream(TStream& Stream) override;

 private:
  void Allocate(int AWidth, int AHeight, TPixelFormat Format);
  void InvalidatePalette() const;

  int FWidth = 0;
  int FHeight = 0;
  TPixelFormat FPixelFormat = pf24bit;
  TBitmapHandleType FHandleType = bmDIB;
  int64_t FStride = 0;
  std::vector<uint8_t> FBits;
  std::vector<TRGBQuad> FColorTable;
  mutable std::unique_ptr<TPaletteObject> FPalette;
  TTransparentMode FTransparentMode = tmAuto;
  TColor FTransparentColor = clNone;
};
