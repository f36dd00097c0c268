// Colour reduction of photo-like true-colour frames: the whole reduction with the defaults, and
// its parts (octree palette; Floyd-Steinberg with the palette lookup; the lookup alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "gif/diffusion.h"
#include "gif/octree.h"
#include "gif/reduction.h"

namespace {

// Smooth gradients and soft blobs plus noise: thousands of distinct colours.
std::unique_ptr<TBitmap> PhotoLike(int w, int h) {
  // The fixed seed gives each benchmark the same image for a given size, so results can be
  // compared.
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetPixelFormat(pf24bit);
  bmp->SetSize(w, h);
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 6.0);
  // Rounds to the nearest integer and then limits to 0..255. For example, 263.4 becomes 255 and
  // -2.6 becomes 0.
  auto clamp = [](double v) { return uint8_t(std::clamp(int(std::lround(v)), 0, 255)); };
  for (int y = 0; y < h; ++y) {
    uint8_t* p = bmp->ScanLine(y);
    for (int x = 0; x < w; ++x, p += 3) {
      // u and v run from 0 up to just below 1 across the frame.
      double u = double(x) / w, v = double(y) / h;
      double blob = 60 * std::sin(6.0 * u) * std::cos(4.0 * v);
      // Index 2 is the byte the other benchmarks pass as red. At x=0, y=0 the blob term is 0, so
      // the pixel comes out near red 40, green 30, blue 200, plus noise.
      p[2] = clamp(40 + 180 * u + blob + noise(rng));
      p[1] = clamp(30 + 150 * v - blob / 2 + noise(rng));
      p[0] = clamp(200 - 120 * u * v + blob / 3 + noise(rng));
    }
  }
  return bmp;
}

HPALETTE PaletteOf(TBitmap& bmp) {
  TDIBReader reader(&bmp, pf24bit);
  return MakeOctreePalette(reader, 256, 6, false);
}

// A new handle with the same entries. Each handle gets its lookup structure built from scratch, as
// a new frame's palette would.
HPALETTE CopyOf(HPALETTE p) {
  TMaxLogPalette lp;
  lp.palNumEntries = uint16_t(GetPaletteEntries(p, 0, 256, lp.palPalEntry));
  return CreatePalette(lp);
}

// Called after the loop, because iterations() is only final then. At 480 x 270, each iteration
// counts 129600 pixels.
void SetPixels(benchmark::State& state, const TBitmap& bmp) {
  int64_t pixels = int64_t(bmp.Width()) * bmp.Height();
  state.SetItemsProcessed(state.iterations() * pixels);
  state.counters["Mpx/s"] =
      benchmark::Counter(double(state.iterations() * pixels) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Reduction(benchmark::State& state) {
  auto bmp = PhotoLike(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) {
    // Each iteration produces a new palette bitmap. Reading ScanLine(0) keeps the result in use.
    auto result = ConvertToPaletteBitmap(bmp.get(), rmQuantize, dmFloydSteinberg, 8, nullptr);
    benchmark::DoNotOptimize(result->ScanLine(0));
  }
  SetPixels(state, *bmp);
}

void BM_OctreePalette(benchmark::State& state) {
  auto bmp = PhotoLike(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) {
    HPALETTE p = PaletteOf(*bmp);
    benchmark::DoNotOptimize(p);
    DeleteObject(p);
  }
  SetPixels(state, *bmp);
}

// Floyd-Steinberg with the lookup, as the reduction runs them (a fresh palette each time, so the
// lookup's search structure is built anew as for every frame).
void BM_DitherAndLookup(benchmark::State& state) {
  auto bmp = PhotoLike(int(state.range(0)), int(state.range(1)));
  // The octree palette is built once, outside the timed loop. Only the copy, the lookup and the
  // dithering are timed.
  HPALETTE palette = PaletteOf(*bmp);
  int w = bmp->Width(), h = bmp->Height();
  std::vector<uint8_t> out(static_cast<size_t>(w));
  for (auto _ : state) {
    HPALETTE p = CopyOf(palette);
    TSlowColorLookup lookup(p);
    TFloydSteinbergDitherer fs(w, &lookup);
    auto fn = [&lookup](uint8_t r, uint8_t g, uint8_t b, uint8_t& R, uint8_t& G, uint8_t& B) {
      return lookup.LookupColor(r, g, b, R, G, B);
    };
    fs.Reset();
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = bmp->ScanLine(y);
      // The ditherer decides which column comes next. The row ends when Column() leaves 0..w-1,
      // and NextLine() then moves to the next row.
      while (fs.Column() >= 0 && fs.Column() < w) {
        int x = fs.Column();
        const uint8_t* s = src + 3 * x;
        uint8_t R = 0, G = 0, B = 0;
        // R, G and B receive the chosen palette colour, and the returned index is stored.
        out[size_t(x)] = fs.DitherWith(fn, s[2], s[1], s[0], R, G, B);
      }
      fs.NextLine();
    }
    benchmark::DoNotOptimize(out.data());
    DeleteObject(p);
  }
  DeleteObject(palette);
  SetPixels(state, *bmp);
}

// The lookup alone over the source pixels (fresh palette each time).
void BM_LookupOnly(benchmark::State& state) {
  auto bmp = PhotoLike(int(state.range(0)), int(state.range(1)));
  HPALETTE palette = PaletteOf(*bmp);
  int w = bmp->Width(), h = bmp->Height();
  for (auto _ : state) {
    HPALETTE p = CopyOf(palette);
    TSlowColorLookup lookup(p);
    // Adding up the indices keeps the lookups from being optimized away.
    unsigned sum = 0;
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = bmp->ScanLine(y);
      for (int x = 0; x < w; ++x, s += 3) {
        uint8_t R = 0, G = 0, B = 0;
        sum += lookup.LookupColor(s[2], s[1], s[0], R, G, B);
      }
    }
    benchmark::DoNotOptimize(sum);
    DeleteObject(p);
  }
  DeleteObject(palette);
  SetPixels(state, *bmp);
}

// Two frame sizes, passed to each benchmark as range(0) for the width and range(1) for the height.
#define SIZES Args({480, 270})->Args({1280, 720})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Reduction)->SIZES;
BENCHMARK(BM_OctreePalette)->SIZES;
BENCHMARK(BM_DitherAndLookup)->SIZES;
BENCHMARK(BM_LookupOnly)->SIZES;

}  // namespace

BENCHMARK_MAIN();
