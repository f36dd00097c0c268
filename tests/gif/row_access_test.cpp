/*
 * Tests the row-level image access types against the bitmap and palette API. TDIBWriter takes a
 * target bitmap, a pixel format, a size and an optional palette. It builds its header, colour
 * table and pixel buffer only on the first Scanline call and hands out bottom-up row pointers. It
 * puts its image into the bitmap when UpdateBitmap is called, or when it goes out of scope
 * normally after a row was asked. TDIBReader converts a bitmap to the asked format once and
 * returns its rows top-down. TSlowColorLookup is compared with a linear nearest-colour reference,
 * including which index wins a tie.
 */
#include "gif/row_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "gif/palette_reference.h"

namespace {

// Copies the entries in order into a logical palette and creates a palette handle from it; each
// caller releases the handle with DeleteObject when it is done.
HPALETTE MakePalette(const std::vector<TPaletteEntry>& entries) {
  TMaxLogPalette lp;
  lp.palNumEntries = uint16_t(entries.size());
  std::copy(entries.begin(), entries.end(), lp.palPalEntry);
  return CreatePalette(lp);
}

// DIBInfo is used here as a byte pointer, so memcpy copies the header into a properly typed struct
// instead of reading it through a cast pointer. The copy stays valid after the writer is gone.
TBitmapInfoHeader HeaderOf(const TDIBWriter& w) {
  TBitmapInfoHeader h;
  std::memcpy(&h, w.DIBInfo(), sizeof h);
  return h;
}

const TRGBQuad* TableOf(const TDIBWriter& w) {
  // The colour table starts right after the header, whose biSize of 40 is checked below.
  return reinterpret_cast<const TRGBQuad*>(w.DIBInfo() + 40);
}

TEST(DIBWriter, RejectsFormatsAndSizes) {
  TBitmap bmp;
  // Only 8 and 24 bits per pixel are accepted, so each format listed here must make the
  // constructor throw before any row is asked.
  for (TPixelFormat f : {pfDevice, pf1bit, pf4bit, pf15bit, pf16bit, pf32bit, pfCustom}) {
    try {
      TDIBWriter w(&bmp, f, 4, 4, nullptr);
      ADD_FAILURE() << "format " << f << " accepted";
    } catch (const GIFException& e) {
      EXPECT_STREQ(e.what(), "Unsupported PixelFormat");
    }
  }
  // A width or height of zero or below is refused with its own message, even when the format is
  // supported.
  for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {0, 0}, {-3, 5}, {5, -1}}) {
    try {
      TDIBWriter writer(&bmp, pf8bit, w, h, nullptr);
      ADD_FAILURE() << w << "x" << h << " accepted";
    } catch (const GIFException& e) {
      EXPECT_STREQ(e.what(), "Invalid image dimensions");
    }
  }
}

TEST(DIBWriter, EightBitLayoutWithThreeColourPalette) {
  HPALETTE pal = MakePalette({{255, 0, 0, 0}, {1, 2, 3, 0}, {40, 50, 60, 7}});
  TBitmap bmp;
  TDIBWriter w(&bmp, pf8bit, 5, 10, pal);
  EXPECT_EQ(w.DIBInfo(), nullptr);  // nothing built before the first row
  uint8_t* row0 = w.Scanline(0);
  ASSERT_NE(w.DIBInfo(), nullptr);
  TBitmapInfoHeader h = HeaderOf(w);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 5);
  EXPECT_EQ(h.biHeight, 10);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 8);
  EXPECT_EQ(h.biCompression, 0u);
  EXPECT_EQ(h.biSizeImage, 0u);
  EXPECT_EQ(h.biXPelsPerMeter, 0);
  EXPECT_EQ(h.biYPelsPerMeter, 0);
  // biClrUsed is 256 whatever the palette size, while biClrImportant is the number of entries
  // given, 3 here.
  EXPECT_EQ(h.biClrUsed, 256u);
  EXPECT_EQ(h.biClrImportant, 3u);
  // 1064 is the 40-byte header plus 256 table entries of 4 bytes each.
  EXPECT_EQ(w.DIBInfoSize(), 1064u);
  // A row of 5 one-byte pixels is rounded up to a multiple of 4 bytes, giving 8, so 10 rows take 8
  // × 10 = 80 bytes.
  EXPECT_EQ(w.Stride(), 8);
  EXPECT_EQ(w.DIBBitsSize(), 80u);

  const TRGBQuad* table = TableOf(w);
  // Palette entries are red, green, blue and flags, while table entries are blue, green, red and a
  // reserved byte, so {255,0,0} becomes {0,0,255,0}.
  EXPECT_EQ(table[0], (TRGBQuad{0, 0, 255, 0}));
  EXPECT_EQ(table[1], (TRGBQuad{3, 2, 1, 0}));
  EXPECT_EQ(table[2], (TRGBQuad{60, 50, 40, 0}));  // flags do not reach the reserved byte
  for (int i = 3; i < 256; ++i) EXPECT_EQ(table[i], (TRGBQuad{0, 0, 0, 0})) << i;

  // Bottom-up: row 0 is the last stored row, row 9 the first.
  EXPECT_EQ(row0, w.DIBBits() + 9 * 8);
  EXPECT_EQ(w.Scanline(9), w.DIBBits());
  // Row 4 is 9 − 4 = 5 stored rows from the start.
  EXPECT_EQ(w.Scanline(4), w.DIBBits() + 5 * 8);
  DeleteObject(pal);
}

TEST(DIBWriter, WithoutPaletteAllEntriesBlackAndTwentyFourBitLayout) {
  TBitmap bmp;
  {
    TDIBWriter w(&bmp, pf8bit, 3, 2, nullptr);
    w.Scanline(0);
    // Without a palette, biClrImportant is 0 and all 256 table entries are black.
    EXPECT_EQ(HeaderOf(w).biClrUsed, 256u);
    EXPECT_EQ(HeaderOf(w).biClrImportant, 0u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(TableOf(w)[i], (TRGBQuad{0, 0, 0, 0}));
  }
  TDIBWriter w(&bmp, pf24bit, 5, 3, nullptr);
  w.Scanline(2);
  TBitmapInfoHeader h = HeaderOf(w);
  // A 24-bit image has no colour table, so the info block is the header alone.
  EXPECT_EQ(w.DIBInfoSize(), 40u);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biClrUsed, 0u);
  EXPECT_EQ(h.biClrImportant, 0u);
  EXPECT_EQ(w.Stride(), 16);  // 15 bytes padded to 32 bits
  // A row of 5 pixels at 3 bytes each is 15 bytes, padded to 16, and 16 × 3 rows gives 48.
  EXPECT_EQ(w.DIBBitsSize(), 48u);
}

TEST(DIBWriter, RowsOutsideTheImageRaise) {
  TBitmap bmp;
  TDIBWriter w(&bmp, pf8bit, 4, 10, nullptr);
  // -1 is below the first row, 10 equals the height and so is one past the last row, and 1 << 30
  // is far past it.
  for (int row : {-1, 10, 1 << 30}) {
    try {
      w.Scanline(row);
      ADD_FAILURE() << row;
    } catch (const EInvalidGraphicOperation& e) {
      EXPECT_STREQ(e.what(), "Scan line index out of range");
    }
  }
}

TEST(DIBWriter, FreeingHandsTheImageToTheBitmap) {
  HPALETTE pal = MakePalette({{10, 20, 30, 0}, {200, 100, 50, 0}});
  TBitmap bmp;
  bmp.SetSize(7, 7);  // a previous image, replaced whole
  {
    TDIBWriter w(&bmp, pf8bit, 3, 2, pal);
    uint8_t* top = w.Scanline(0);
    uint8_t* bottom = w.Scanline(1);
    // With this palette, index 0 is (10,20,30) and index 1 is (200,100,50).
    top[0] = 0, top[1] = 1, top[2] = 1;
    bottom[0] = 1, bottom[1] = 0, bottom[2] = 0;
    EXPECT_EQ(bmp.Width(), 7);  // complete only once the writer goes
  }
  EXPECT_EQ(bmp.PixelFormat(), pf8bit);
  EXPECT_EQ(bmp.HandleType(), bmDIB);
  ASSERT_EQ(bmp.Width(), 3);
  ASSERT_EQ(bmp.Height(), 2);
  ASSERT_EQ(bmp.ColorTable().size(), 256u);
  EXPECT_EQ(bmp.ColorTable()[0], (TRGBQuad{30, 20, 10, 0}));
  EXPECT_EQ(bmp.ColorTable()[1], (TRGBQuad{50, 100, 200, 0}));
  for (int i = 2; i < 256; ++i) EXPECT_EQ(bmp.ColorTable()[i], (TRGBQuad{0, 0, 0, 0}));
  // The writer stores rows bottom-up, but the bitmap's ScanLine(0) is still the row the writer
  // called row 0.
  EXPECT_EQ(std::vector<uint8_t>(bmp.ScanLine(0), bmp.ScanLine(0) + 3),
            (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(std::vector<uint8_t>(bmp.ScanLine(1), bmp.ScanLine(1) + 3),
            (std::vector<uint8_t>{1, 0, 0}));
  // Pixel(1,0) is index 1 in the top row, so it is palette colour (200,100,50).
  EXPECT_EQ(bmp.Pixel(1, 0), RGBColor(200, 100, 50));
  EXPECT_EQ(bmp.ScanLine(0)[3], 0);  // padding is reproducible
  EXPECT_EQ(bmp.ScanLine(1)[3], 0);
  DeleteObject(pal);

  TBitmap rgb;
  {
    TDIBWriter w(&rgb, pf24bit, 2, 2, nullptr);
    // 24-bit rows hold blue, green, red in that order, which the Pixel checks below show by
    // reading each triple back reversed.
    std::memcpy(w.Scanline(0), "\x01\x02\x03\x04\x05\x06", 6);
    std::memcpy(w.Scanline(1), "\x07\x08\x09\x0a\x0b\x0c", 6);
  }
  EXPECT_EQ(rgb.PixelFormat(), pf24bit);
  EXPECT_EQ(rgb.Pixel(0, 0), RGBColor(3, 2, 1));
  EXPECT_EQ(rgb.Pixel(1, 1), RGBColor(12, 11, 10));
}

TEST(DIBWriter, NoRowAskedOrAbandonedByAnExceptionLeavesTheBitmapAlone) {
  TBitmap bmp;
  bmp.SetSize(2, 2);
  bmp.ScanLine(0)[0] = 99;
  { TDIBWriter w(&bmp, pf8bit, 5, 5, nullptr); }
  // A row was written here, but the scope is left by an exception, and the bitmap must still keep
  // its earlier format, size and pixel.
  try {
    TDIBWriter w(&bmp, pf8bit, 5, 5, nullptr);
    w.Scanline(0)[0] = 1;
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(bmp.PixelFormat(), pf24bit);
  EXPECT_EQ(bmp.Width(), 2);
  EXPECT_EQ(bmp.ScanLine(0)[0], 99);
}

TEST(DIBWriter, UpdateBitmapReloadsEachTime) {
  TBitmap bmp;
  TDIBWriter w(&bmp, pf8bit, 1, 1, nullptr);
  w.UpdateBitmap();  // nothing built yet
  EXPECT_TRUE(bmp.Empty());
  w.Scanline(0)[0] = 5;
  // Each call copies the buffer as it is now, so a later write reaches the bitmap only through
  // another call.
  w.UpdateBitmap();
  EXPECT_EQ(bmp.ScanLine(0)[0], 5);
  w.Scanline(0)[0] = 6;
  w.UpdateBitmap();
  EXPECT_EQ(bmp.ScanLine(0)[0], 6);
}

TEST(DIBReader, ConvertsOnceAndRowsAreTopDown) {
  TBitmap bmp;
  bmp.SetPixelFormat(pf32bit);
  bmp.SetSize(2, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) {
      uint8_t* p = bmp.ScanLine(y) + 4 * x;
      // The first byte of each pixel is 10 × y + x, so after conversion every byte shows which row
      // and column it came from.
      p[0] = uint8_t(10 * y + x), p[1] = 100, p[2] = 200, p[3] = x ? 0 : 255;  // alpha 0 kept out
    }
  {
    TDIBReader r(&bmp, pf24bit);
    EXPECT_EQ(r.Bitmap(), &bmp);
    EXPECT_EQ(r.PixelFormat(), pf24bit);
    // The constructor converts the bitmap itself, so the new format is visible before any row is
    // read.
    EXPECT_EQ(bmp.PixelFormat(), pf24bit);
    for (int y = 0; y < 3; ++y) {
      const uint8_t* row = r.Scanline(y);
      // Rows are the bitmap's own memory, not a copy. row[3] is the second pixel's first byte
      // because a 24-bit pixel takes 3 bytes.
      EXPECT_EQ(row, bmp.ScanLine(y));
      EXPECT_EQ(row[0], 10 * y);
      EXPECT_EQ(row[3], 10 * y + 1);
      EXPECT_EQ(row[4], 100);
      EXPECT_EQ(row[5], 200);
    }
  }
  // The reader does not restore the earlier format when it goes.
  EXPECT_EQ(bmp.PixelFormat(), pf24bit);
}

uint32_t LinearNearest(const std::vector<TPaletteEntry>& p, int r, int g, int b) {
  return palettereference::LinearNearest(p, RGBColor(uint8_t(r), uint8_t(g), uint8_t(b)));
}

TEST(SlowColorLookup, EmptyPaletteHasNoColours) {
  // A null palette counts as zero colours.
  TSlowColorLookup none(nullptr);
  EXPECT_EQ(none.Colors(), 0);
}

TEST(SlowColorLookup, MatchesALinearSearchOnRandomPalettes) {
  // A fixed seed makes each failing case repeat on every run.
  std::mt19937 rng(7);
  for (int size : {1, 2, 3, 17, 255, 256}) {
    std::vector<TPaletteEntry> entries(size_t(size), TPaletteEntry{});
    for (auto& e : entries) {
      // Coarse values give many equal distances, so the tie rule is exercised.
      e = TPaletteEntry{uint8_t(rng() % 9 * 32), uint8_t(rng() % 9 * 32), uint8_t(rng() % 9 * 32),
                        0};
    }
    if (size > 3) entries[size_t(size) - 1] = entries[1];  // a duplicate: the lower index wins
    HPALETTE pal = MakePalette(entries);
    TSlowColorLookup lookup(pal);
    EXPECT_EQ(lookup.Colors(), size);
    for (int i = 0; i < 20000; ++i) {
      uint8_t r = uint8_t(rng()), g = uint8_t(rng()), b = uint8_t(rng());
      uint8_t R = 0, G = 0, B = 0;
      // Lookup returns the chosen index and writes that entry's colour to R, G and B, which the
      // checks below compare with the palette.
      uint8_t index = lookup.Lookup(r, g, b, R, G, B);
      uint32_t expected = LinearNearest(entries, r, g, b);
      ASSERT_EQ(index, expected) << "size " << size << " colour " << int(r) << "," << int(g) << ","
                                 << int(b);
      EXPECT_EQ(R, entries[index].peRed);
      EXPECT_EQ(G, entries[index].peGreen);
      EXPECT_EQ(B, entries[index].peBlue);
    }
    DeleteObject(pal);
  }
}

TEST(SlowColorLookup, RepeatedEntriesResolveToTheirFirstOccurrence) {
  // Index 0 is the first of many equal greys at 90, and indices 200 and 201 are the first and
  // second of two whites at 250.
  std::vector<TPaletteEntry> entries(256, TPaletteEntry{90, 90, 90, 0});
  entries[200] = TPaletteEntry{250, 250, 250, 0};
  entries[201] = TPaletteEntry{250, 250, 250, 0};
  HPALETTE pal = MakePalette(entries);
  TSlowColorLookup lookup(pal);
  // At v = 170 both 90 and 250 are 80 away in each channel, so index 0 is chosen. At 175, 250 is
  // nearer, and index 200 is chosen as the first of the two equal entries.
  for (int v = 0; v < 256; v += 5) {
    uint8_t R, G, B;
    uint8_t index = lookup.Lookup(uint8_t(v), uint8_t(v), uint8_t(v), R, G, B);
    EXPECT_EQ(index, LinearNearest(entries, v, v, v)) << v;
    EXPECT_EQ(index, v <= 170 ? 0 : 200) << v;  // 170 is halfway: the lower index
  }
  DeleteObject(pal);
}

}  // namespace
