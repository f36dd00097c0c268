/*
 * Checks TBitmap's pixel layout, format conversions, BMP reading and writing, and copying. MakeBmp
 * builds a BMP file image in memory, Load feeds it to LoadFromStream through a rewound
 * TMemoryStream, and Row copies a whole stored row with its padding, so comparisons also see the
 * bytes past the last pixel. The loader tests spoil one field of a known-good file at a time and
 * expect EInvalidGraphic, with the target bitmap left as it was.
 */
#include "platform/graphics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the value's bytes in host order at offset at. There is no bounds check, so the buffer
// must already reach at + 2 here, and at + 4 in Put32.
void Put16(Bytes& b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// A BMP file image with a 40-byte header. Rows are given as stored (padding included), in file
// order; Gap bytes lie between the colour table and the pixels.
Bytes MakeBmp(int32_t Width, int32_t Height, uint16_t Bits, const std::vector<TRGBQuad>& Table,
              const std::vector<Bytes>& StoredRows, uint32_t Gap = 0) {
  // Pixel data starts after the 14-byte file header, the 40-byte info header, the colour table and
  // the gap. For SmallPaletteBmp that is 14 + 40 + 3 * 4 = 66.
  uint32_t offset = 14 + 40 + uint32_t(Table.size() * 4) + Gap;
  Bytes b(offset, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 10, offset);
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(Width));
  // The height is written as given, so a negative value makes a top-down file.
  Put32(b, 22, uint32_t(Height));
  Put16(b, 26, 1);
  Put16(b, 28, Bits);
  // The compression field at offset 30 stays zero, so the file is uncompressed unless a caller
  // patches that field.
  Put32(b, 46, uint32_t(Table.size()));
  if (!Table.empty()) std::memcpy(b.data() + 54, Table.data(), Table.size() * 4);
  for (const Bytes& row : StoredRows) b.insert(b.end(), row.begin(), row.end());
  // The file size is written last, after the rows are appended, so it counts the whole image.
  Put32(b, 2, uint32_t(b.size()));
  return b;
}

void Load(TBitmap& Bitmap, const Bytes& File) {
  TMemoryStream stream;
  stream.Write(File.data(), int64_t(File.size()));
  // Without this rewind, the load would start reading at the end of what was just written.
  stream.SetPosition(0);
  Bitmap.LoadFromStream(stream);
}

Bytes Row(const TBitmap& Bitmap, int Y) {
  const uint8_t* p = Bitmap.ScanLine(Y);
  return Bytes(p, p + Bitmap.Stride());
}

TRGBQuad Quad(uint8_t R, uint8_t G, uint8_t B) {
  // TRGBQuad holds blue, green, red and a reserved byte in that order, as the colour table stores
  // them.
  return TRGBQuad{B, G, R, 0};
}

// An 8-bit, 3 x 2 BMP stored bottom-up: top row indices 0 1 2, bottom row 2 1 0.
Bytes SmallPaletteBmp() {
  // Rows are listed in file order, so the bottom row comes first. Each 3-byte row is padded to 4
  // bytes.
  return MakeBmp(3, 2, 8, {Quad(255, 0, 0), Quad(0, 255, 0), Quad(0, 0, 255)},
                 {{2, 1, 0, 0}, {0, 1, 2, 0}});
}

// An unrelated TPersistent type, used only to make Assign fail in both directions.
class TThing : public TPersistent {};

TEST(Bitmap, ScanLineZeroIsTheTopRowAndRowsArePadded) {
  struct Case {
    TPixelFormat Format;
    int Width;
    int64_t Stride;
  };
  // Rows are padded to a multiple of 4 bytes. For example, 33 one-bit pixels need 5 bytes and take
  // 8, 3 four-bit pixels need 2 and take 4, and 3 24-bit pixels need 9 and take 12.
  const Case cases[] = {{pf1bit, 33, 8}, {pf4bit, 3, 4},   {pf8bit, 5, 8},   {pf15bit, 3, 8},
                        {pf16bit, 2, 4}, {pf24bit, 3, 12}, {pf32bit, 3, 12}, {pf24bit, 4, 12}};
  for (const Case& c : cases) {
    TBitmap bmp;
    bmp.SetPixelFormat(c.Format);
    bmp.SetSize(c.Width, 3);
    EXPECT_EQ(bmp.Stride(), c.Stride) << c.Format << " " << c.Width;
    // Row 1 follows row 0 by exactly one stride, so rows lie top-down in memory.
    EXPECT_EQ(bmp.ScanLine(1) - bmp.ScanLine(0), c.Stride);
    EXPECT_THROW(bmp.ScanLine(-1), EInvalidGraphicOperation);
    EXPECT_THROW(bmp.ScanLine(3), EInvalidGraphicOperation);
  }

  TBitmap bmp;  // 24-bit by default
  bmp.SetSize(2, 2);
  uint8_t* top = bmp.ScanLine(0);
  top[0] = 0x30, top[1] = 0x20, top[2] = 0x10;  // blue, green, red
  uint8_t* bottom = bmp.ScanLine(1);
  bottom[0] = 0xCC, bottom[1] = 0xBB, bottom[2] = 0xAA;
  // Pixel reads the stored blue, green and red bytes back as a colour with red 0x10, green 0x20
  // and blue 0x30.
  EXPECT_EQ(bmp.Pixel(0, 0), RGBColor(0x10, 0x20, 0x30));
  // The automatic transparent colour is the bottom-left pixel.
  EXPECT_EQ(bmp.TransparentColor(), RGBColor(0xAA, 0xBB, 0xCC));
  // Setting a colour switches the mode from automatic to fixed.
  bmp.SetTransparentColor(clWhite);
  EXPECT_EQ(bmp.TransparentMode(), tmFixed);
  EXPECT_EQ(bmp.TransparentColor(), clWhite);
}

TEST(Bitmap, SetSizeKeepsThePixelsThatStillFit) {
  TBitmap bmp;
  bmp.SetPixelFormat(pf8bit);
  bmp.SetSize(3, 3);
  bmp.ScanLine(1)[1] = 77;
  bmp.ScanLine(2)[2] = 88;
  // The width shrinks to 2, so the 88 in column 2 is cut off. The 77 at (1, 1) stays, and the new
  // row 3 starts at zero.
  bmp.SetSize(2, 4);
  EXPECT_EQ(bmp.ScanLine(1)[1], 77);
  EXPECT_EQ(bmp.ScanLine(3)[1], 0);
  // An 8-bit bitmap keeps a full 256-entry table across the resize.
  EXPECT_EQ(bmp.ColorTable().size(), 256u);
  // A refused resize leaves the size as it was.
  EXPECT_THROW(bmp.SetSize(-1, 2), EInvalidGraphic);
  EXPECT_EQ(bmp.Width(), 2);
}

TEST(Bitmap, ThirtyTwoToTwentyFourDropsAlphaAndKeepsStoredColours) {
  TBitmap bmp;
  bmp.SetPixelFormat(pf32bit);
  bmp.SetSize(2, 1);
  // The alphas are 0 and 128, yet neither pixel is blended. The colour bytes survive as stored.
  const uint8_t bgra[8] = {1, 2, 3, 0, 200, 150, 100, 128};  // transparent and half-transparent
  std::memcpy(bmp.ScanLine(0), bgra, 8);
  bmp.SetPixelFormat(pf24bit);
  EXPECT_EQ(bmp.PixelFormat(), pf24bit);
  // Two 24-bit pixels take 6 bytes, padded to 8.
  EXPECT_EQ(bmp.Stride(), 8);
  EXPECT_EQ(Row(bmp, 0), (Bytes{1, 2, 3, 200, 150, 100, 0, 0}));
}

TEST(Bitmap, PaletteFormatsConvertToTwentyFourThroughTheirTable) {
  struct Case {
    TPixelFormat Format;
    std::vector<TRGBQuad> Table;
    Bytes Stored;    // one row of 4 pixels
    Bytes Expected;  // blue, green, red per pixel
  };
  std::vector<TRGBQuad> sixteen(16, Quad(0, 0, 0));
  sixteen[3] = Quad(30, 31, 32);
  sixteen[10] = Quad(100, 101, 102);
  std::vector<TRGBQuad> many(256, Quad(0, 0, 0));
  many[200] = Quad(9, 8, 7);
  many[1] = Quad(1, 1, 1);
  // In the 1-bit case, 0xA0 is the bits 1 0 1 0. The first pixel therefore takes table entry 1
  // (blue), which is stored as 255 0 0, and the second takes entry 0 (red), stored as 0 0 255.
  const Case cases[] = {
      {pf1bit,
       {Quad(255, 0, 0), Quad(0, 0, 255)},
       {0xA0, 0, 0, 0},  // 1 0 1 0, high bit first
       {255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255}},
      {pf4bit,
       sixteen,
       {0x3A, 0xA3, 0, 0},  // 3 10 10 3, high half first
       {32, 31, 30, 102, 101, 100, 102, 101, 100, 32, 31, 30}},
      {pf8bit, many, {200, 1, 0, 200}, {7, 8, 9, 1, 1, 1, 0, 0, 0, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    TBitmap bmp;
    bmp.SetPixelFormat(c.Format);
    bmp.SetSize(4, 1);
    bmp.SetColorTable(c.Table);
    // Four pixels take exactly 4 bytes per row in each of these formats, so Stored fills the row.
    std::memcpy(bmp.ScanLine(0), c.Stored.data(), size_t(bmp.Stride()));
    bmp.SetPixelFormat(pf24bit);
    EXPECT_EQ(Row(bmp, 0), c.Expected) << c.Format;
    // After conversion to 24 bits, no table or palette remains.
    EXPECT_TRUE(bmp.ColorTable().empty());
    EXPECT_EQ(bmp.Palette(), nullptr);
  }
}

TEST(Bitmap, LoadsAnEightBitBottomUpBmpWithItsColourTable) {
  TBitmap bmp;
  Load(bmp, SmallPaletteBmp());
  EXPECT_EQ(bmp.PixelFormat(), pf8bit);
  EXPECT_EQ(bmp.HandleType(), bmDIB);
  EXPECT_EQ(bmp.Width(), 3);
  EXPECT_EQ(bmp.Height(), 2);
  // The file stored the bottom row first, yet ScanLine(0) returns the top row 0 1 2.
  EXPECT_EQ(Row(bmp, 0), (Bytes{0, 1, 2, 0}));
  EXPECT_EQ(Row(bmp, 1), (Bytes{2, 1, 0, 0}));
  ASSERT_EQ(bmp.ColorTable().size(), 3u);
  EXPECT_EQ(bmp.ColorTable()[2], Quad(0, 0, 255));
  EXPECT_EQ(bmp.Pixel(0, 0), RGBColor(255, 0, 0));
  HPALETTE pal = bmp.Palette();
  ASSERT_NE(pal, nullptr);
  ASSERT_EQ(pal->Entries.size(), 3u);
  EXPECT_EQ(pal->Entries[1], (TPaletteEntry{0, 255, 0, 0}));
}

TEST(Bitmap, LoadsATwentyFourBitTopDownBmpAndHonoursTheDataOffset) {
  TBitmap bmp;
  // A height of -2 marks a top-down file. The 6-byte gap moves the data offset to 60, so the
  // loader must seek to that offset rather than read on from the header.
  Load(bmp, MakeBmp(2, -2, 24, {}, {{1, 2, 3, 4, 5, 6, 0, 0}, {7, 8, 9, 10, 11, 12, 0, 0}}, 6));
  EXPECT_EQ(bmp.PixelFormat(), pf24bit);
  EXPECT_EQ(bmp.Height(), 2);
  EXPECT_EQ(Row(bmp, 0), (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));
  EXPECT_EQ(Row(bmp, 1), (Bytes{7, 8, 9, 10, 11, 12, 0, 0}));
  // Pixel 1 of row 0 is stored as 4 5 6 in blue, green, red order.
  EXPECT_EQ(bmp.Pixel(1, 0), RGBColor(6, 5, 4));
}

TEST(Bitmap, SaveAndLoadRoundTripEveryFormat) {
  // A fixed seed keeps the random pixels the same on every run.
  std::mt19937 rng(7);
  for (TPixelFormat format : {pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit}) {
    TBitmap bmp;
    bmp.SetPixelFormat(format);
    bmp.SetSize(13, 5);
    // Only the 4-bit format gets an explicit table. The other formats keep whatever table
    // SetPixelFormat and SetSize left them.
    if (format == pf4bit) bmp.SetColorTable(std::vector<TRGBQuad>(16, Quad(1, 2, 3)));
    // The padding bytes are filled too, so the round trip must carry them unchanged.
    for (int y = 0; y < bmp.Height(); ++y)
      for (int64_t i = 0; i < bmp.Stride(); ++i) bmp.ScanLine(y)[i] = uint8_t(rng());
    TMemoryStream stream;
    bmp.SaveToStream(stream);
    stream.SetPosition(0);
    TBitmap back;
    back.LoadFromStream(stream);
    EXPECT_EQ(back.PixelFormat(), format);
    EXPECT_EQ(back.Width(), 13);
    EXPECT_EQ(back.ColorTable(), bmp.ColorTable()) << format;
    for (int y = 0; y < bmp.Height(); ++y)
      EXPECT_EQ(Row(back, y), Row(bmp, y)) << format << " " << y;
    EXPECT_EQ(back.Pixel(12, 4), bmp.Pixel(12, 4)) << format;
  }
}

TEST(Bitmap, SavesAPaletteFormatWhoseTableWasEmptied) {
  TBitmap bmp;
  bmp.SetPixelFormat(pf8bit);
  bmp.SetSize(2, 2);
  bmp.ScanLine(0)[0] = 5;
  bmp.SetColorTable({});
  TMemoryStream stream;
  bmp.SaveToStream(stream);
  stream.SetPosition(0);
  TBitmap back;
  back.LoadFromStream(stream);
  EXPECT_EQ(Row(back, 0), Row(bmp, 0));
  // Index 5 has no table entry to give it a colour, and it reads back as black.
  EXPECT_EQ(back.Pixel(0, 0), clBlack);
}

TEST(Bitmap, AssignMakesAnIndependentCopy) {
  TBitmap src;
  Load(src, SmallPaletteBmp());
  src.SetTransparent(true);
  src.SetTransparentColor(RGBColor(0, 255, 0));
  TBitmap dst;
  dst.Assign(&src);
  EXPECT_EQ(dst.PixelFormat(), pf8bit);
  EXPECT_EQ(dst.Width(), 3);
  EXPECT_EQ(dst.ColorTable(), src.ColorTable());
  EXPECT_EQ(Row(dst, 1), Row(src, 1));
  EXPECT_TRUE(dst.Transparent());
  EXPECT_EQ(dst.TransparentColor(), RGBColor(0, 255, 0));
  // Changing the source's pixels and format afterwards must not reach the copy.
  src.ScanLine(0)[0] = 99;
  src.SetPixelFormat(pf24bit);
  EXPECT_EQ(dst.ScanLine(0)[0], 0);
  EXPECT_EQ(dst.PixelFormat(), pf8bit);

  // Assigning null empties the bitmap.
  dst.Assign(nullptr);
  EXPECT_TRUE(dst.Empty());
}

TEST(Bitmap, AssignBetweenUnrelatedClassesNamesBoth) {
  TBitmap bmp;
  TThing thing;
  try {
    bmp.Assign(&thing);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    // The message names the source's class first, then the target's.
    EXPECT_STREQ(e.what(), "Cannot assign a TThing to a TBitmap");
  }
  try {
    thing.Assign(&bmp);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TBitmap to a TThing");
  }
}

TEST(Bitmap, BadBmpsAreRejectedAndLeaveTheBitmapAsItWas) {
  const Bytes good = SmallPaletteBmp();
  struct Case {
    const char* What;
    std::function<void(Bytes&)> Spoil;
  };
  // Offsets 14 to 46 are in the 40-byte header: 14 is the header size, 18 width, 22 height, 26
  // planes, 28 bits, 30 compression and 46 colours used. Offset 10, in the file header, is the
  // data offset. Compression 1 is run-length and 3 is bitfields. 0x80000000 is the lowest 32-bit
  // height, whose negation does not fit, and 1 << 20 squared claims about a trillion pixels.
  const Case cases[] = {
      {"magic", [](Bytes& b) { b[1] = 'X'; }},
      {"core header", [](Bytes& b) { Put32(b, 14, 12); }},
      {"oversized header", [](Bytes& b) { Put32(b, 14, 4000); }},
      {"planes", [](Bytes& b) { Put16(b, 26, 2); }},
      {"run-length", [](Bytes& b) { Put32(b, 30, 1); }},
      {"bitfields on 8 bits", [](Bytes& b) { Put32(b, 30, 3); }},
      {"2 bits", [](Bytes& b) { Put16(b, 28, 2); }},
      {"table too large", [](Bytes& b) { Put32(b, 46, 300); }},
      {"negative width", [](Bytes& b) { Put32(b, 18, uint32_t(-3)); }},
      {"lowest height", [](Bytes& b) { Put32(b, 22, 0x80000000u); }},
      {"offset inside the header", [](Bytes& b) { Put32(b, 10, 20); }},
      {"offset beyond the end", [](Bytes& b) { Put32(b, 10, 5000); }},
      {"huge claimed size", [](Bytes& b) { Put32(b, 18, 1 << 20), Put32(b, 22, 1 << 20); }},
      {"beyond the largest size", [](Bytes& b) { Put32(b, 18, (1 << 20) + 1); }},
  };
  for (const Case& c : cases) {
    Bytes file = good;
    c.Spoil(file);
    TBitmap bmp;
    // A 1 x 1 24-bit bitmap, to show that a rejected load changes nothing.
    bmp.SetSize(1, 1);
    EXPECT_THROW(Load(bmp, file), EInvalidGraphic) << c.What;
    EXPECT_EQ(bmp.Width(), 1) << c.What;
    EXPECT_EQ(bmp.PixelFormat(), pf24bit) << c.What;
  }
  try {
    TBitmap bmp;
    Load(bmp, Bytes{'B', 'M'});
    FAIL() << "a two-byte file was accepted";
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Bitmap image is not valid");
  }
}

TEST(Bitmap, EveryTruncationOfABmpIsRejected) {
  TBitmap src;
  src.SetPixelFormat(pf4bit);
  src.SetSize(5, 3);
  TMemoryStream stream;
  src.SaveToStream(stream);
  const Bytes& whole = stream.Bytes();
  // Every prefix, from the empty file to one byte short, must be refused.
  for (size_t n = 0; n < whole.size(); ++n) {
    TBitmap bmp;
    EXPECT_THROW(Load(bmp, Bytes(whole.begin(), whole.begin() + n)), EInvalidGraphic) << n;
  }
  TBitmap bmp;
  EXPECT_NO_THROW(Load(bmp, whole));
}

TEST(Bitmap, LoadsBitfieldsWithTheUsualMasksOnly) {
  auto withMasks = [](uint16_t Bits, uint32_t R, uint32_t G, uint32_t B) {
    // A 1 x 1 file whose only pixel is stored as the bytes 0x1F 0x00, padded to 4.
    Bytes file = MakeBmp(1, 1, Bits, {}, {{0x1F, 0x00, 0, 0}});
    // Compression 3 declares bitfields, whose three masks follow the header.
    Put32(file, 30, 3);
    Bytes masks(12);
    Put32(masks, 0, R), Put32(masks, 4, G), Put32(masks, 8, B);
    // The masks go right after the 40-byte header and before the pixels, so the data offset moves
    // 12 bytes, to 66.
    file.insert(file.begin() + 54, masks.begin(), masks.end());
    Put32(file, 10, 54 + 12);
    return file;
  };
  TBitmap bmp;
  Load(bmp, withMasks(16, 0xF800, 0x07E0, 0x001F));
  EXPECT_EQ(bmp.PixelFormat(), pf16bit);
  // Under the 5-6-5 masks, the stored 0x001F is full blue with no red or green.
  EXPECT_EQ(bmp.Pixel(0, 0), RGBColor(0, 0, 255));
  Load(bmp, withMasks(16, 0x7C00, 0x03E0, 0x001F));
  EXPECT_EQ(bmp.PixelFormat(), pf15bit);
  Load(bmp, withMasks(32, 0xFF0000, 0xFF00, 0xFF));
  EXPECT_EQ(bmp.PixelFormat(), pf32bit);
  // The 32-bit masks in reversed order are refused; only the usual ones load.
  EXPECT_THROW(Load(bmp, withMasks(32, 0xFF, 0xFF00, 0xFF0000)), EInvalidGraphic);
}

}  // namespace
