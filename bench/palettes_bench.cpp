// Nearest palette entry: the cached lookup of GetNearestPaletteIndex against a plain linear scan
// with the same rule (smallest squared distance, lowest index among equals).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gif/palettes.h"

namespace {

constexpr size_t kColors = 1 << 16;

std::vector<TPaletteEntry> RandomEntries(uint32_t Seed) {
  std::mt19937 rng(Seed);
  std::vector<TPaletteEntry> entries(256);
  for (TPaletteEntry& e : entries)
    e = TPaletteEntry{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
  return entries;
}

std::vector<TColor> RandomColors(uint32_t Seed) {
  std::mt19937 rng(Seed);
  std::vector<TColor> colors(kColors);
  for (TColor& c : colors) c = rng() & 0xFFFFFF;
  return colors;
}

HPALETTE MakePalette(const std::vector<TPaletteEntry>& Entries) {
  TMaxLogPalette lp;
  lp.palNumEntries = uint16_t(Entries.size());
  std::copy(Entries.begin(), Entries.end(), lp.palPalEntry);
  return CreatePalette(lp);
}

uint32_t LinearNearest(const std::vector<TPaletteEntry>& Entries, TColor Color) {
  int r = GetRValue(Color), g = GetGValue(Color), b = GetBValue(Color);
  uint32_t best = 0;
  int bestDist = 1 << 30;
  for (uint32_t i = 0; i < Entries.size(); ++i) {
    int dr = Entries[i].peRed - r, dg = Entries[i].peGreen - g, db = Entries[i].peBlue - b;
    int d = dr * dr + dg * dg + db * db;
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

// One palette for the whole run: the steady state once its search structure is built.
void BM_NearestCached(benchmark::State& state) {
  std::vector<TPaletteEntry> entries = RandomEntries(1);
  std::vector<TColor> colors = RandomColors(2);
  HPALETTE pal = MakePalette(entries);
  for (TColor c : colors) benchmark::DoNotOptimize(GetNearestPaletteIndex(pal, c));  // warm up
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetNearestPaletteIndex(pal, colors[i]));
    i = (i + 1) & (kColors - 1);
  }
  state.SetItemsProcessed(state.iterations());
  DeleteObject(pal);
}
BENCHMARK(BM_NearestCached);

void BM_NearestLinear(benchmark::State& state) {
  std::vector<TPaletteEntry> entries = RandomEntries(1);
  std::vector<TColor> colors = RandomColors(2);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(LinearNearest(entries, colors[i]));
    i = (i + 1) & (kColors - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NearestLinear);

// A new palette for every 256 x 256 frame of random colours, as each frame gets its own palette:
// the build cost is included, and random colours touch every cell (the worst case).
void BM_NearestCachedFreshPalettePerFrame(benchmark::State& state) {
  std::vector<TPaletteEntry> entries = RandomEntries(3);
  std::vector<TColor> colors = RandomColors(4);
  for (auto _ : state) {
    HPALETTE pal = MakePalette(entries);
    for (TColor c : colors) benchmark::DoNotOptimize(GetNearestPaletteIndex(pal, c));
    DeleteObject(pal);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kColors));
}
BENCHMARK(BM_NearestCachedFreshPalettePerFrame)->Unit(benchmark::kMillisecond);

void BM_NearestLinearPerFrame(benchmark::State& state) {
  std::vector<TPaletteEntry> entries = RandomEntries(3);
  std::vector<TColor> colors = RandomColors(4);
  for (auto _ : state)
    for (TColor c : colors) benchmark::DoNotOptimize(LinearNearest(entries, c));
  state.SetItemsProcessed(state.iterations() * int64_t(kColors));
}
BENCHMARK(BM_NearestLinearPerFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
