#include "gif/palettes.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "gif/palette_reference.h"

namespace {

using palettereference::LinearNearest;

HPALETTE MakePalette(const std::vector<TPaletteEntry>& entries) {
  TMaxLogPalette lp;
  lp.palNumEntries = uint16_t(entries.size());
  std::copy(entries.begin(), entries.end(), lp.palPalEntry);
  return CreatePalette(lp);
}

TEST(Palettes, CreateKeepsEntriesInOrderAndReportsCount) {
  std::vector<TPaletteEntry> e = {{1, 2, 3, 4}, {250, 0, 7, 0}, {9, 9, 9, 0}};
  HPALETTE p = MakePalette(e);
  ASSERT_NE(p, nullptr);
  uint16_t count = 0;
  EXPECT_EQ(GetObject(p, 2, &count), 2);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(GetPaletteEntries(p, 0, 256, nullptr), 3u);
  TPaletteEntry out[256];
  ASSERT_EQ(GetPaletteEntries(p, 0, 256, out), 3u);
  EXPECT_EQ(out[0], e[0]);
  EXPECT_EQ(out[1], e[1]);
  EXPECT_EQ(out[2], e[2]);
  EXPECT_EQ(GetPaletteEntries(p, 1, 1, out), 1u);
  EXPECT_EQ(out[0], e[1]);
  EXPECT_TRUE(DeleteObject(p));
}

TEST(Palettes, CreateRejectsBadHeaders) {
  TMaxLogPalette lp;
  lp.palNumEntries = 0;
  EXPECT_EQ(CreatePalette(lp), nullptr);
  lp.palNumEntries = 257;
  EXPECT_EQ(CreatePalette(lp), nullptr);
  lp.palNumEntries = 1;
  lp.palVersion = 0x200;
  EXPECT_EQ(CreatePalette(lp), nullptr);
  EXPECT_FALSE(DeleteObject(nullptr));
}

TEST(Palettes, NearestIsExactWithLowestIndexOnTies) {
  std::vector<TPaletteEntry> e = {{10, 10, 10, 0}, {20, 20, 20, 0}, {10, 10, 10, 0}, {0, 0, 0, 0}};
  HPALETTE p = MakePalette(e);
  EXPECT_EQ(GetNearestPaletteIndex(p, RGBColor(10, 10, 10)), 0u);  // entry itself, first copy
  EXPECT_EQ(GetNearestPaletteIndex(p, RGBColor(15, 15, 15)), 0u);  // equidistant to 0 and 1
  EXPECT_EQ(GetNearestPaletteIndex(p, RGBColor(16, 15, 15)), 1u);
  EXPECT_EQ(GetNearestPaletteIndex(p, RGBColor(1, 0, 0)), 3u);
  DeleteObject(p);
  EXPECT_EQ(GetNearestPaletteIndex(nullptr, 0), CLR_INVALID);
}

TEST(Palettes, NearestMatchesLinearScanOnRandomPalettes) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    int n = 1 + int(rng() % 256);
    std::vector<TPaletteEntry> e(n);
    // Some rounds use a coarse grid so that ties between entries are frequent.
    int step = round % 3 == 0 ? 32 : 1;
    for (auto& x : e)
      x = {uint8_t(rng() % 256 / step * step), uint8_t(rng() % 256 / step * step),
           uint8_t(rng() % 256 / step * step), 0};
    HPALETTE p = MakePalette(e);
    for (int q = 0; q < 20000; ++q) {
      TColor c = rng() & 0xFFFFFF;
      ASSERT_EQ(GetNearestPaletteIndex(p, c), LinearNearest(e, c)) << "round " << round;
    }
    DeleteObject(p);
  }
}

// The vector search against the plain one it stands for: every palette size (lists of every
// length modulo four, so every tail of a group), random and coarse-grid entries (ties), repeated
// entries, random queries; the index and the colour given back must agree.
TEST(Palettes, NearestFastSearchEqualsPlainForEveryPaletteSize) {
  std::mt19937 rng(77);
  for (int n = 1; n <= 256; ++n) {
    const int step = n % 3 == 0 ? 32 : n % 3 == 1 ? 1 : 64;
    std::vector<TPaletteEntry> e(static_cast<size_t>(n));
    for (auto& x : e)
      x = {uint8_t(rng() % 256 / step * step), uint8_t(rng() % 256 / step * step),
           uint8_t(rng() % 256 / step * step), 0};
    TNearestIndex fast(e), plain(e);
    for (int q = 0; q < 1500; ++q) {
      const uint32_t c = rng();
      const uint8_t r = uint8_t(c), g = uint8_t(c >> 8), b = uint8_t(c >> 16);
      uint8_t fr = 1, fg = 2, fb = 3, pr = 4, pg = 5, pb = 6;
      const uint32_t got = fast.Find(r, g, b, fr, fg, fb);
      ASSERT_EQ(got, plain.FindPlain(r, g, b, pr, pg, pb)) << n << " entries, query " << c;
      ASSERT_EQ(got, LinearNearest(e, RGBColor(r, g, b))) << n << " entries, query " << c;
      ASSERT_EQ((std::array{fr, fg, fb}), (std::array{pr, pg, pb})) << n << " entries";
    }
  }
}

// The cache in front of the search answers as the search does, entry colour included, on a hit,
// on a first query and after a colour that shares its slot took the slot over.
TEST(Palettes, NearestCacheAnswersAsTheSearch) {
  std::mt19937 rng(5);
  struct TCase {
    const char* Name;
    int Entries, Distinct, Queries;
  };
  const TCase cases[] = {
      {"few colours asked often", 256, 50, 20000},
      {"more colours than slots", 256, 60000, 200000},
      {"one entry", 1, 5000, 20000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TPaletteEntry> e(size_t(c.Entries));
    for (auto& x : e) x = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
    TNearestIndex index(e), plain(e);
    TNearestCache cache(index);
    std::vector<uint32_t> asked(size_t(c.Distinct));
    for (auto& a : asked) a = rng() & 0xFFFFFF;
    for (int q = 0; q < c.Queries; ++q) {
      const uint32_t a = asked[rng() % asked.size()];
      const uint8_t r = uint8_t(a), g = uint8_t(a >> 8), b = uint8_t(a >> 16);
      uint8_t cr = 1, cg = 2, cb = 3, pr = 4, pg = 5, pb = 6;
      ASSERT_EQ(cache.Find(r, g, b, cr, cg, cb), plain.FindPlain(r, g, b, pr, pg, pb)) << a;
      ASSERT_EQ((std::array{cr, cg, cb}), (std::array{pr, pg, pb})) << a;
    }
  }
}

TEST(Palettes, NearestMatchesLinearScanOnEveryCellEdge) {
  // The lookup works on cells of 8 levels grouped in blocks of 32; colours on their edges are
  // where a wrongly pruned candidate would show.
  std::mt19937 rng(99);
  std::vector<TPaletteEntry> e(256);
  for (auto& x : e) x = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
  HPALETTE p = MakePalette(e);
  std::vector<int> levels;
  for (int v = 0; v < 256; v += 8) levels.insert(levels.end(), {v, v + 7});
  for (int r : levels)
    for (int g : levels)
      for (int b : levels) {
        TColor c = RGBColor(uint8_t(r), uint8_t(g), uint8_t(b));
        ASSERT_EQ(GetNearestPaletteIndex(p, c), LinearNearest(e, c)) << r << "," << g << "," << b;
      }
  DeleteObject(p);
}

TEST(Palettes, StockPaletteHasTheTwentySystemColours) {
  HPALETTE p = GetStockObject(DEFAULT_PALETTE);
  ASSERT_NE(p, nullptr);
  TPaletteEntry out[256];
  ASSERT_EQ(GetPaletteEntries(p, 0, 256, out), 20u);
  EXPECT_EQ(out[0], (TPaletteEntry{0, 0, 0, 0}));
  EXPECT_EQ(out[8], (TPaletteEntry{192, 220, 192, 0}));
  EXPECT_EQ(out[19], (TPaletteEntry{255, 255, 255, 0}));
  EXPECT_EQ(GetNearestPaletteIndex(p, RGBColor(250, 250, 250)), 19u);
  EXPECT_TRUE(DeleteObject(p));  // stock objects survive deletion
  EXPECT_EQ(GetPaletteEntries(GetStockObject(DEFAULT_PALETTE), 0, 256, nullptr), 20u);
}

TEST(Palettes, DIBColorTableOfPaletteBitmaps) {
  TBitmap bmp;
  bmp.SetPixelFormat(pf8bit);
  bmp.SetSize(2, 2);
  std::vector<TRGBQuad> table = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  bmp.SetColorTable(table);
  TRGBQuad out[256];
  ASSERT_EQ(GetDIBColorTable(bmp.CanvasHandle(), 0, 256, out), 3u);
  EXPECT_EQ(out[2], table[2]);
  TBitmap rgb;
  rgb.SetSize(2, 2);
  EXPECT_EQ(GetDIBColorTable(rgb.CanvasHandle(), 0, 256, out), 0u);
}

}  // namespace
