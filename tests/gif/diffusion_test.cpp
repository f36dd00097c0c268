#include "gif/diffusion.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "gif/palettes.h"
#include "gif/row_access.h"

namespace {

// Maps a grey (all three components equal) to the nearest of a few grey levels, and records the
// adjusted values it is asked for, which show the errors the ditherer applied.
class TGreyLookup : public TColorLookup {
 public:
  explicit TGreyLookup(std::vector<int> Levels)
      : TColorLookup(nullptr), FLevels(std::move(Levels)) {
    FColors = int(FLevels.size());
  }
  uint8_t Lookup(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                 uint8_t& B) override {
    EXPECT_EQ(Red, Green);
    EXPECT_EQ(Red, Blue);
    Asked.push_back(Red);
    size_t best = 0;
    for (size_t i = 1; i < FLevels.size(); ++i)
      if (std::abs(FLevels[i] - Red) < std::abs(FLevels[best] - Red)) best = i;
    R = G = B = uint8_t(FLevels[best]);
    return uint8_t(best);
  }
  std::vector<uint8_t> Asked;

 private:
  std::vector<int> FLevels;
};

// Drives the ditherer as the reduction does over rows of greys; returns the indices by column.
std::vector<std::vector<int>> DriveRows(TDitherEngine& d,
                                        const std::vector<std::vector<int>>& rows) {
  std::vector<std::vector<int>> out;
  d.Reset();
  for (const auto& row : rows) {
    std::vector<int> indices(row.size(), -1);
    int calls = 0;
    while (d.Column() >= 0 && d.Column() < d.Width()) {
      int x = d.Column();
      uint8_t v = uint8_t(row[size_t(x)]), R, G, B;
      indices[size_t(x)] = d.Dither(v, v, v, R, G, B);
      ++calls;
    }
    EXPECT_EQ(calls, d.Width());
    d.NextLine();
    out.push_back(indices);
  }
  return out;
}

TEST(FloydSteinberg, TransferTable) {
  TGreyLookup lookup({0, 255});
  TFloydSteinbergDitherer fs(4, &lookup);
  std::vector<std::pair<int, int>> table = {{0, 0},   {1, 1},   {15, 15}, {16, 16}, {17, 16},
                                            {18, 17}, {46, 31}, {47, 31}, {48, 32}, {255, 32}};
  for (auto [e, v] : table) {
    EXPECT_EQ(fs.Limit(e), v) << e;
    EXPECT_EQ(fs.Limit(-e), -v) << -e;
  }
  TDitherEngine plain(4, &lookup);
  for (int e : {-255, -48, -1, 0, 1, 17, 255}) EXPECT_EQ(plain.Limit(e), e);
}

TEST(FloydSteinberg, BlackAndWhiteExample) {
  TMaxLogPalette lp;
  lp.palNumEntries = 2;
  lp.palPalEntry[0] = {0, 0, 0, 0};
  lp.palPalEntry[1] = {255, 255, 255, 0};
  HPALETTE pal = CreatePalette(lp);
  TSlowColorLookup lookup(pal);
  TFloydSteinbergDitherer fs(4, &lookup);
  std::vector<std::vector<int>> rows(4, std::vector<int>(4, 100));
  std::vector<std::vector<int>> expected = {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  EXPECT_EQ(DriveRows(fs, rows), expected);
  EXPECT_EQ(DriveRows(fs, rows), expected);  // Reset starts afresh
  DeleteObject(pal);

  TGreyLookup grey({0, 255});
  TFloydSteinbergDitherer again(4, &grey);
  DriveRows(again, {{100, 100, 100, 100}});
  EXPECT_EQ(grey.Asked[1], 130);  // 700 sixteenths carried, 44 after rounding, limited to 30
}

TEST(FloydSteinberg, ExactMatchLeavesEntryAndRunningSumsAlone) {
  // Row 0: 10 -> 0 (error 10), then 96 + 4 = 100 exactly (no error), then 120 -> 100 (error 20).
  // The exact pixel does not shift the running sums, so the entries left for the row below are
  // 5*10 + 3*20 = 110 under column 2 and 10 + 5*20 = 110 past the end. Row 1 runs right to left.
  TGreyLookup lookup({0, 100, 200});
  TFloydSteinbergDitherer fs(3, &lookup);
  DriveRows(fs, {{10, 96, 120}, {100, 100, 100}});
  EXPECT_EQ(lookup.Asked, (std::vector<uint8_t>{10, 100, 120, 100, 107, 110}));
}

TEST(FloydSteinberg, AdjustedValuesAreClampedAndRoundedTowardZero) {
  struct Case {
    std::vector<std::vector<int>> rows;
    std::vector<uint8_t> asked;
  };
  std::vector<Case> cases = {
      // 700 sixteenths push 250 to 280, clamped to 255: white, no error. Black's 5/16 of 100
      // reaches the row below as 500 sixteenths, 31 after rounding, limited to 23.
      {{{100, 250}, {0, 0}}, {100, 255, 0, 23}},
      // 200 -> 255 carries -385 sixteenths: -377 / 16 rounds toward zero to -23, limited to -19.
      {{{200, 100}}, {200, 81}},
      {{{200, 5}}, {200, 0}},
  };
  for (const Case& c : cases) {
    TGreyLookup lookup({0, 255});
    TFloydSteinbergDitherer fs(int(c.rows[0].size()), &lookup);
    DriveRows(fs, c.rows);
    EXPECT_EQ(lookup.Asked, c.asked);
  }
}

TEST(DitherEngine, SerpentineColumnsAndWidthOne) {
  TGreyLookup lookup({0, 255});
  TFloydSteinbergDitherer fs(3, &lookup);
  EXPECT_EQ(fs.Direction(), 0);
  fs.Reset();
  EXPECT_EQ(fs.Direction(), 1);
  EXPECT_EQ(fs.Column(), 0);
  std::vector<int> columns;
  for (int row = 0; row < 3; ++row) {
    while (fs.Column() >= 0 && fs.Column() < fs.Width()) {
      columns.push_back(fs.Column());
      uint8_t R, G, B;
      fs.Dither(50, 50, 50, R, G, B);
    }
    fs.NextLine();
    EXPECT_EQ(fs.Column(), fs.Direction() == 1 ? 0 : 2);
  }
  EXPECT_EQ(columns, (std::vector<int>{0, 1, 2, 2, 1, 0, 0, 1, 2}));

  TGreyLookup one({0, 255});
  TFloydSteinbergDitherer narrow(1, &one);
  auto rows = DriveRows(narrow, {{200}, {200}, {200}, {100}});
  EXPECT_EQ(rows, (std::vector<std::vector<int>>{{1}, {1}, {1}, {0}}));
  EXPECT_EQ(one.Asked.size(), 4u);
}

TEST(DitherEngine, NearestSpreadsNothing) {
  TGreyLookup lookup({0, 100, 200});
  TDitherEngine nearest(3, &lookup);
  auto rows = DriveRows(nearest, {{40, 60, 160}, {149, 151, 255}});
  EXPECT_EQ(rows, (std::vector<std::vector<int>>{{0, 1, 2}, {1, 2, 2}}));
  EXPECT_EQ(lookup.Asked, (std::vector<uint8_t>{40, 60, 160, 255, 151, 149}));
}

// A row at once (with its shortcut for flat areas of palette colours and its spreading without
// branches) against the ditherer asked pixel by pixel, over frames that take each road: flat
// palette colours, runs of palette colours after moved pixels, noise, colours the palette lacks.
TEST(FloydSteinberg, RowAtOnceMatchesPixelByPixel) {
  std::mt19937 rng(11);
  std::vector<TPaletteEntry> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back({uint8_t(rng() & 0xF0), uint8_t(rng() & 0xF0), uint8_t(rng() & 0xF0), 0});
  TMaxLogPalette lp;
  lp.palNumEntries = uint16_t(entries.size());
  std::copy(entries.begin(), entries.end(), lp.palPalEntry);
  HPALETTE pal = CreatePalette(lp);
  auto entry = [&](size_t i) {
    const TPaletteEntry& e = entries[i % entries.size()];
    return uint32_t(e.peRed) << 16 | uint32_t(e.peGreen) << 8 | e.peBlue;
  };
  struct TCase {
    const char* Name;
    int Width, Height;
    std::function<uint32_t(int, int)> Rgb;
  };
  const std::vector<TCase> cases = {
      {"flat palette colours", 37, 9, [&](int x, int y) { return entry(size_t(x / 8 + y / 3)); }},
      {"palette runs after a moved pixel", 45, 12,
       [&](int x, int y) { return (x * 7 + y) % 11 == 0 ? 0x123456u : entry(size_t(y)); }},
      {"noise", 31, 17, [&](int, int) { return uint32_t(rng()) & 0xFFFFFF; }},
      {"near palette colours", 29, 13,
       [&](int x, int y) { return entry(size_t(x / 5)) + uint32_t((x + y) % 3) * 0x010101u; }},
      {"one column", 1, 20, [&](int, int y) { return y % 4 ? entry(3) : 0x7F7F7Fu; }},
  };
  TSlowColorLookup lookup(pal);
  auto nearest = [&lookup](uint8_t r, uint8_t g, uint8_t b, uint8_t& R, uint8_t& G, uint8_t& B) {
    return lookup.LookupColor(r, g, b, R, G, B);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> bgra(size_t(c.Width) * c.Height * 4), bgr(size_t(c.Width) * c.Height * 3);
    for (int y = 0; y < c.Height; ++y)
      for (int x = 0; x < c.Width; ++x) {
        const uint32_t v = c.Rgb(x, y);
        const size_t i = size_t(y) * c.Width + x;
        for (int k = 0; k < 3; ++k) bgra[4 * i + k] = bgr[3 * i + k] = uint8_t(v >> (8 * k));
        bgra[4 * i + 3] = 0xA5;  // never read
      }
    std::vector<uint8_t> want(bgr.size() / 3), rows4(want.size()), rows3(want.size());
    TFloydSteinbergDitherer one(c.Width, &lookup), four(c.Width, &lookup), three(c.Width, &lookup);
    one.Reset(), four.Reset(), three.Reset();
    for (int y = 0; y < c.Height; ++y) {
      while (one.Column() >= 0 && one.Column() < c.Width) {
        const size_t i = size_t(y) * c.Width + size_t(one.Column());
        uint8_t R, G, B;
        want[i] = one.Dither(bgr[3 * i + 2], bgr[3 * i + 1], bgr[3 * i], R, G, B);
      }
      one.NextLine();
      four.DitherRow<4>(nearest, bgra.data() + size_t(y) * c.Width * 4,
                        rows4.data() + size_t(y) * c.Width);
      four.NextLine();
      three.DitherRow(nearest, bgr.data() + size_t(y) * c.Width * 3,
                      rows3.data() + size_t(y) * c.Width);
      three.NextLine();
    }
    EXPECT_EQ(rows4, want);
    EXPECT_EQ(rows3, want);
  }
  DeleteObject(pal);
}

}  // namespace
