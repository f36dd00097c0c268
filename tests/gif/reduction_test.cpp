/*
 * Checks ConvertToPaletteBitmap, which turns 24- and 32-bit bitmaps into 8-bit indexed ones whose
 * colour table is the octree palette padded with black to 256 entries. The reference path rebuilds
 * the result from MakeOctreePalette, a TSlowColorLookup and a ditherer driven column by column,
 * and nearest mode is held to a linear search. Other tests cover alpha, empty and rejected input,
 * custom palettes, fewer bits and independent frames on several threads.
 */
#include "gif/reduction.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "gif/octree.h"
#include "gif/palette_reference.h"

namespace {

struct RGB {
  uint8_t r, g, b;
};

// f is asked for each pixel in row order, top row first.
std::unique_ptr<TBitmap> Bitmap24(int w, int h, const std::function<RGB(int, int)>& f) {
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetPixelFormat(pf24bit);
  bmp->SetSize(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      RGB c = f(x, y);
      uint8_t* p = bmp->ScanLine(y) + 3 * x;
      p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }
  return bmp;
}

std::unique_ptr<TBitmap> PhotoLike(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  // The lambda draws from rng in pixel order, so a given seed always gives the same picture, with
  // noise in -12..12.
  return Bitmap24(w, h, [&](int x, int y) {
    auto n = [&] { return int(rng() % 25) - 12; };
    auto c = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
    return RGB{c(x * 255 / w + n()), c(y * 255 / h + n()), c(128 + (x - y) * 100 / (w + h) + n())};
  });
}

// Assign gives an independent bitmap, so steps that convert their input leave the caller's bitmap
// alone.
std::unique_ptr<TBitmap> Copy(TBitmap& b) {
  auto c = std::make_unique<TBitmap>();
  c->Assign(&b);
  return c;
}

// Quantizes to 8 bits with no caller palette.
std::unique_ptr<TBitmap> Reduce(TBitmap& source, TDitherMode mode = dmFloydSteinberg) {
  return ConvertToPaletteBitmap(&source, rmQuantize, mode, 8, nullptr);
}

// The octree palette of a bitmap, as the reduction makes it.
std::vector<TPaletteEntry> PaletteOf(TBitmap& source) {
  auto copy = Copy(source);
  TDIBReader reader(copy.get(), pf24bit);
  // The same arguments the reduction uses: 256 colours, 6 bits, no system colours.
  HPALETTE pal = MakeOctreePalette(reader, 256, 6, false);
  std::vector<TPaletteEntry> e(256);
  e.resize(GetPaletteEntries(pal, 0, 256, e.data()));
  DeleteObject(pal);
  return e;
}

void ExpectTablePaddedWithBlack(const TBitmap& b, const std::vector<TPaletteEntry>& palette) {
  // The table always has 256 entries, whatever the palette size.
  ASSERT_EQ(b.ColorTable().size(), 256u);
  for (size_t i = 0; i < 256; ++i) {
    TRGBQuad expected{0, 0, 0, 0};
    if (i < palette.size())
      expected = TRGBQuad{palette[i].peBlue, palette[i].peGreen, palette[i].peRed, 0};
    ASSERT_EQ(b.ColorTable()[i], expected) << i;
  }
}

TEST(Reduction, OnePixel) {
  auto src = Bitmap24(1, 1, [](int, int) { return RGB{12, 200, 99}; });
  auto outPtr = Reduce(*src);
  TBitmap& out = *outPtr;
  EXPECT_EQ(out.PixelFormat(), pf8bit);
  ASSERT_EQ(out.Width(), 1);
  ASSERT_EQ(out.Height(), 1);
  EXPECT_EQ(out.ScanLine(0)[0], 0);
  ExpectTablePaddedWithBlack(out, {TPaletteEntry{12, 200, 99, 0}});
}

TEST(Reduction, PrimariesMapBackToThemselves) {
  const RGB primaries[3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // x*3 adds nothing modulo 3, so each row is a single primary, cycling with y.
  auto src = Bitmap24(7, 5, [&](int x, int y) { return primaries[(x * 3 + y) % 3]; });
  auto outPtr = Reduce(*src);
  TBitmap& out = *outPtr;
  ExpectTablePaddedWithBlack(out, {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}});
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      ASSERT_LT(out.ScanLine(y)[x], 3);
      // Pixel on the indexed result reads the table colour, which must equal the source colour.
      EXPECT_EQ(out.Pixel(x, y), src->Pixel(x, y));
    }
}

TEST(Reduction, ThirtyTwoBitSourceLosesAlphaAndKeepsStoredColours) {
  TBitmap src;
  src.SetPixelFormat(pf32bit);
  src.SetSize(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = src.ScanLine(y) + 4 * x;
      bool clear = (x + y) % 2;
      // Clear pixels are black with alpha 0, the others magenta with alpha 255.
      p[0] = clear ? 0 : 255, p[1] = 0, p[2] = clear ? 0 : 255, p[3] = clear ? 0 : 255;
    }
  auto outPtr = Reduce(src);
  TBitmap& out = *outPtr;
  // The reduction converts its source to 24 bits in place.
  EXPECT_EQ(src.PixelFormat(), pf24bit);
  ExpectTablePaddedWithBlack(out, {{0, 0, 0, 0}, {255, 0, 255, 0}});
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out.ScanLine(y)[x], (x + y) % 2 ? 0 : 1);
}

// The reduction as described step by step, through the virtual calls only.
std::vector<uint8_t> ReferenceIndices(TBitmap& source, TDitherMode mode) {
  auto copy = Copy(source);
  TDIBReader reader(copy.get(), pf24bit);
  HPALETTE pal = MakeOctreePalette(reader, 256, 6, false);
  // The lookup answers nearest-colour queries against the octree palette, and the ditherer reads
  // it through a pointer.
  TSlowColorLookup lookup(pal);
  std::unique_ptr<TDitherEngine> d = CreateDitherer(mode, copy->Width(), &lookup);
  int w = copy->Width(), h = copy->Height();
  std::vector<uint8_t> out(size_t(w * h));
  d->Reset();
  for (int y = 0; y < h; ++y) {
    // The ditherer chooses the column order itself and the loop runs until Column leaves 0..w-1,
    // so a pass in either direction is handled.
    while (d->Column() >= 0 && d->Column() < w) {
      int x = d->Column();
      const uint8_t* p = reader.Scanline(y) + 3 * x;
      uint8_t R, G, B;
      // The bytes are blue, green, red, so they are passed reversed, and the colour given back in
      // R, G, B is not needed here.
      out[size_t(y * w + x)] = d->Dither(p[2], p[1], p[0], R, G, B);
    }
    // Each row ends with NextLine, and Reset before the first row starts from a clean state.
    d->NextLine();
  }
  DeleteObject(pal);
  return out;
}

std::vector<uint8_t> IndicesOf(const TBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y)
    out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + b.Width());
  return out;
}

TEST(Reduction, MatchesTheStepByStepAlgorithm) {
  // Sizes include a single-column image and ones larger than any small run.
  for (auto [w, h] : {std::pair{3, 4}, {1, 9}, {61, 37}, {160, 90}}) {
    auto src = PhotoLike(w, h, unsigned(w * h));
    for (TDitherMode mode : {dmFloydSteinberg, dmNearest}) {
      std::vector<uint8_t> expected = ReferenceIndices(*src, mode);
      auto outPtr = Reduce(*src, mode);
      TBitmap& out = *outPtr;
      ASSERT_EQ(out.Width(), w);
      ASSERT_EQ(out.Height(), h);
      EXPECT_EQ(IndicesOf(out), expected) << w << "x" << h << " mode " << mode;
      ExpectTablePaddedWithBlack(out, PaletteOf(*src));
    }
  }
}

// Each pixel its nearest entry, through the cache and the repeat of the colour before: a noisy
// picture (more colours than the cache holds), flat areas with edges, and a narrow one.
TEST(Reduction, NearestIndicesAreThoseOfALinearSearch) {
  struct TCase {
    const char* Name;
    std::unique_ptr<TBitmap> Source;
    // The minimum palette size must be reached before any index is compared.
    size_t AtLeastEntries;  // the palette is rich enough to tell a wrong index
  };
  std::mt19937 rng(3);
  TCase cases[] = {
      {"photograph", PhotoLike(120, 80, 9), 100},
      {"noise",
       Bitmap24(200, 150,
                [&](int, int) {
                  return RGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
                }),
       200},
      {"flat areas",
       Bitmap24(90, 70,
                [](int x, int y) {
                  // Blocks of 10 by 7 give flat areas, while blue cycles through 0, 100 and 200.
                  return RGB{uint8_t(x / 10 * 25), uint8_t(y / 7 * 20), uint8_t((x + y) % 3 * 100)};
                }),
       100},
      {"one column",
       Bitmap24(1, 40,
                [](int, int y) {
                  return RGB{uint8_t(y * 6), 0, 9};
                }),
       20},
  };
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBitmap& src = *c.Source;
    std::vector<TPaletteEntry> pal = PaletteOf(src);
    ASSERT_GE(pal.size(), c.AtLeastEntries);
    auto outPtr = Reduce(src, dmNearest);
    TBitmap& out = *outPtr;
    for (int y = 0; y < src.Height(); ++y)
      for (int x = 0; x < src.Width(); ++x) {
        TColor col = src.Pixel(x, y);
        ASSERT_EQ(out.ScanLine(y)[x], palettereference::LinearNearest(pal, col)) << x << "," << y;
      }
  }
}

TEST(Reduction, NoneGivesATwentyFourBitCopyAndLeavesTheSourceAlone) {
  TBitmap src;
  src.SetPixelFormat(pf32bit);
  src.SetSize(2, 2);
  // Byte 4 of row 1 is the blue channel of pixel (1,1).
  src.ScanLine(1)[4] = 77;
  auto out = ConvertToPaletteBitmap(&src, rmNone, dmFloydSteinberg, 8, nullptr);
  EXPECT_EQ(src.PixelFormat(), pf32bit);
  EXPECT_EQ(out->PixelFormat(), pf24bit);
  // The copy keeps the stored colour: blue 77 and nothing else.
  EXPECT_EQ(out->Pixel(1, 1), RGBColor(0, 0, 77));
}

TEST(Reduction, ImagesWithoutPixelsGiveAnEmptyBitmap) {
  for (auto [w, h] : {std::pair{0, 0}, {5, 0}, {0, 3}}) {
    TBitmap src;
    src.SetSize(w, h);
    auto out = ConvertToPaletteBitmap(&src, rmQuantize, dmFloydSteinberg, 8, nullptr);
    // A zero width, a zero height, or both must give an empty bitmap rather than a failure.
    EXPECT_TRUE(out->Empty());
  }
}

TEST(Reduction, ModesNotBuiltAreRejectedBeforeTouchingTheSource) {
  struct Case {
    TColorReduction reduction;
    TDitherMode dither;
    int bits;
    const char* message;
  };
  std::vector<Case> cases = {
      {rmWindows20, dmFloydSteinberg, 8, "Unsupported color reduction mode"},
      {rmNetscape, dmNearest, 8, "Unsupported color reduction mode"},
      {rmQuantize, dmStucki, 8, "Unsupported dither mode"},
      {rmQuantize, dmBurkes, 8, "Unsupported dither mode"},
      {rmQuantize, dmFloydSteinberg, 9, "Invalid number of reduction bits"},
      {rmPalette, dmFloydSteinberg, 8, "Missing, invalid or empty palette"},
  };
  // Each case must throw GIFException with its message, and the source is still 32-bit afterwards,
  // so the check comes before any conversion.
  for (const Case& c : cases) {
    TBitmap src;
    src.SetPixelFormat(pf32bit);
    src.SetSize(3, 3);
    try {
      ConvertToPaletteBitmap(&src, c.reduction, c.dither, c.bits, nullptr);
      ADD_FAILURE() << c.message;
    } catch (const GIFException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(src.PixelFormat(), pf32bit) << c.message;
  }
  // The factories return null, not an object, for a mode they do not build.
  EXPECT_EQ(CreateDitherer(dmSierra, 4, nullptr), nullptr);
  EXPECT_EQ(CreateColorLookup(nullptr, rmWindows256), nullptr);
}

TEST(Reduction, CustomPaletteAndFewerReductionBits) {
  TMaxLogPalette lp;
  lp.palNumEntries = 2;
  lp.palPalEntry[0] = {0, 0, 0, 0};
  lp.palPalEntry[1] = {255, 255, 255, 0};
  HPALETTE custom = CreatePalette(lp);
  auto src = PhotoLike(20, 10, 4);
  // rmPalette maps onto the caller's two-entry palette, and the table is padded with black.
  auto out = ConvertToPaletteBitmap(src.get(), rmPalette, dmFloydSteinberg, 8, custom);
  ExpectTablePaddedWithBlack(*out, {{0, 0, 0, 0}, {255, 255, 255, 0}});
  EXPECT_EQ(GetPaletteEntries(custom, 0, 256, nullptr), 2u);  // still the caller's
  DeleteObject(custom);

  // With 3 bits, every index must stay below 2^3 = 8.
  auto small = ConvertToPaletteBitmap(src.get(), rmQuantize, dmFloydSteinberg, 3, nullptr);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) EXPECT_LT(small->ScanLine(y)[x], 8);
}

TEST(Reduction, DefaultLookupIsTheSlowLookup) {
  TMaxLogPalette lp;
  lp.palNumEntries = 1;
  HPALETTE pal = CreatePalette(lp);
  auto lookup = CreateColorLookup(pal, rmQuantize);
  EXPECT_NE(dynamic_cast<TSlowColorLookup*>(lookup.get()), nullptr);
  EXPECT_EQ(lookup->Colors(), 1);
  DeleteObject(pal);
}

TEST(Reduction, ThreadsReduceTheirOwnFramesIndependently) {
  std::vector<std::unique_ptr<TBitmap>> sources;
  std::vector<std::vector<uint8_t>> expected;
  // The expected indices come from copies reduced one after another, before any thread starts.
  for (unsigned i = 0; i < 4; ++i) {
    sources.push_back(PhotoLike(90, 50, 100 + i));
    auto copy = Copy(*sources.back());
    expected.push_back(IndicesOf(*Reduce(*copy)));
  }
  std::vector<std::vector<uint8_t>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = IndicesOf(*Reduce(*sources[i])); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, expected);
}

}  // namespace
