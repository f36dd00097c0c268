// PNG pictures on libpng, and the picture that chooses its reader by the file's extension.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics.h"

// A PNG image held as read, every depth reduced to 8 bits per sample (16-bit samples are rounded,
// 1, 2 and 4-bit grey is scaled, 1, 2 and 4-bit palette indices become one byte each). Gamma and
// colour profile chunks are ignored. Assigned to a bitmap it gives:
//   RGB                              24-bit
//   RGB with alpha, grey with alpha  32-bit, colours blended over black, alpha kept
//   palette                          8-bit with the PNG's palette
//   palette, one entry transparent   the same, with Transparent set and that entry's colour as
//                                    TransparentColor; any other alpha in the palette: 32-bit
//   grey                             8-bit with a 256-level grey colour table
// and for RGB or grey with a transparent colour key, Transparent with that colour.
class TPngImage : public TGraphic {
 public:
  enum TKind { pkGray, pkGrayAlpha, pkPalette, pkRGB, pkRGBA };

  TPngImage();
  ~TPngImage() override;

  bool Empty() const override { return FWidth == 0 || FHeight == 0; }
  int Width() const override { return int(FWidth); }
  int Height() const override { return int(FHeight); }
  // A PNG image is not resized: raises EInvalidGraphicOperation.
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;

  // Raises EInvalidGraphic with libpng's cause for a damaged or unsupported file, EReadError when
  // the stream fails and EOutOfMemory when the pixels cannot be had.
  void LoadFromStream(TStream& Stream) override;
  // As LoadFromStream, with the file's name in every message.
  void LoadFromFile(const std::string& FileName) override;
  void SaveToStream(TStream& Stream) override;

  void Assign(TPersistent* Source) override;

  TKind Kind() const { return FKind; }
  // Every pixel as straight (not blended) red, green, blue, alpha, top row first.
  std::vector<uint8_t> RGBAPixels() const;
  // Palette entries and their alpha (255 where the file gives none).
  const std::vector<TRGBQuad>& Palette() const { return FPalette; }
  const std::vector<uint8_t>& PaletteAlpha() const { return FPaletteAlpha; }
  // The zlib level SaveToStream uses (0-9).
  int CompressionLevel() const { return FCompressionLevel; }
  void SetCompressionLevel(int Value) { FCompressionLevel = Value; }

 protected:
  void AssignTo(TPersistent* Dest) override;

 private:
  void AssignTo32Bit(TBitmap& Bitmap) const;

  uint32_t FWidth = 0, FHeight = 0;
  TKind FKind = pkRGB;
  std::vector<uint8_t> FPixels;  // rows of 1 to 4 samples per pixel, no padding
  std::vector<TRGBQuad> FPalette;
  std::vector<uint8_t> FPaletteAlpha;
  bool FHasColorKey = false;
  uint8_t FKeyR = 0, FKeyG = 0, FKeyB = 0;  // grey keys have all three equal
  int FCompressionLevel = 6;
};

// SavePngBGRA32's fastest level, for files only this program reads back: a frame where nearly all
// pixels repeat their left neighbour (a screen) has its runs written as matches (a small file, in
// one pass), any other is stored as level 0 stores it.
constexpr int kPngFastest = -1;

// Writes Width x Height pixels of 4 bytes in blue, green, red, alpha order (top row first, no
// padding) as an 8-bit RGBA PNG with no filtering, compressed by zlib at CompressionLevel; level 0
// writes the rows in stored deflate blocks without zlib, several times faster, and kPngFastest
// as it says. Raises EWriteError when the stream fails.
void SavePngBGRA32(TStream& Stream, uint32_t Width, uint32_t Height, const uint8_t* Pixels,
                   int CompressionLevel);

// Reads the PNG in Stream and tells whether it holds exactly these pixels (4 bytes each in blue,
// green, red, alpha order, top row first) as an 8-bit RGBA image of that size, not interlaced
// (the layout SavePngBGRA32 writes; any other is a difference). Raises as
// TPngImage::LoadFromStream does for a damaged file. A file as SavePngBGRA32 writes it is compared
// without libpng: at level 0 as it is read, in pieces; at other levels inflated whole, holding the
// file and its rows within 2 x Width x Height x 4 bytes. Any other, or a larger one, goes to
// PngEqualsBGRA32WithLibpng, which gives the same answers row by row (the reference the tests hold
// the fast roads to) in a few rows' memory.
bool PngEqualsBGRA32(TStream& Stream, uint32_t Width, uint32_t Height, const uint8_t* Pixels);
bool PngEqualsBGRA32WithLibpng(TStream& Stream, uint32_t Width, uint32_t Height,
                               const uint8_t* Pixels);

// A picture that loads a file with the reader its extension names: ".png" a TPngImage, ".bmp" a
// TBitmap. Any other extension raises EInvalidGraphic "Unknown picture file extension (.xyz)";
// a file that cannot be read raises the reader's error, naming the file.
class TPicture : public TPersistent {
 public:
  TPicture();
  ~TPicture() override;
  void LoadFromFile(const std::string& FileName);
  TGraphic* Graphic() const { return FGraphic.get(); }
  int Width() const { return FGraphic ? FGraphic->Width() : 0; }
  int Height() const { return FGraphic ? FGraphic->Height() : 0; }

 private:
  std::unique_ptr<TGraphic> FGraphic;
};
