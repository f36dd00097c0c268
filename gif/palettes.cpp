#include "gif/palettes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Nearest-entry search over a palette: the colour cube is cut into 32 x 32 x 32 cells of 8 levels
// per channel. For each cell the entries that can be nearest to some colour inside it are found
// once (an entry whose smallest distance to the cell exceeds the smallest largest-distance of any
// entry can never win), so a query scans only that short list. Candidates keep palette order, so
// the strict comparison keeps the lowest index among equal distances, as a linear scan does.
class TNearestIndex {
 public:
  explicit TNearestIndex(const std::vector<TPaletteEntry>& Entries) : FEntries(Entries) {
    FStart.fill(kUnfilled);
  }

  uint32_t Find(uint8_t R, uint8_t G, uint8_t B) {
    uint32_t cell = (uint32_t(R >> 3) << 10) | (uint32_t(G >> 3) << 5) | uint32_t(B >> 3);
    if (FStart[cell] == kUnfilled) Fill(cell);
    const uint8_t* c = FCandidates.data() + FStart[cell];
    const uint8_t* end = FCandidates.data() + FStart[cell] + FCount[cell];
    uint32_t best = *c;
    int bestDist = Distance(FEntries[best], R, G, B);
    for (++c; c != end; ++c) {
      int d = Distance(FEntries[*c], R, G, B);
      if (d < bestDist) {
        bestDist = d;
        best = *c;
      }
    }
    return best;
  }

 private:
  static constexpr uint32_t kUnfilled = std::numeric_limits<uint32_t>::max();

  static int Distance(const TPaletteEntry& e, int R, int G, int B) {
    int dr = int(e.peRed) - R, dg = int(e.peGreen) - G, db = int(e.peBlue) - B;
    return dr * dr + dg * dg + db * db;
  }

  static int AxisMin(int v, int lo, int hi) {
    int d = v < lo ? lo - v : v > hi ? v - hi : 0;
    return d * d;
  }
  static int AxisMax(int v, int lo, int hi) {
    int d = std::max(std::abs(v - lo), std::abs(v - hi));
    return d * d;
  }

  void Fill(uint32_t cell) {
    int r0 = int((cell >> 10) & 31) << 3, g0 = int((cell >> 5) & 31) << 3, b0 = int(cell & 31) << 3;
    int r1 = r0 + 7, g1 = g0 + 7, b1 = b0 + 7;
    size_t n = FEntries.size();
    int minMax = std::numeric_limits<int>::max();
    FScratch.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const TPaletteEntry& e = FEntries[i];
      minMax = std::min(minMax, AxisMax(e.peRed, r0, r1) + AxisMax(e.peGreen, g0, g1) +
                                    AxisMax(e.peBlue, b0, b1));
      FScratch[i] = AxisMin(e.peRed, r0, r1) + AxisMin(e.peGreen, g0, g1) + AxisMin(e.peBlue, b0, b1);
    }
    FStart[cell] = uint32_t(FCandidates.size());
    for (size_t i = 0; i < n; ++i)
      if (FScratch[i] <= minMax) FCandidates.push_back(uint8_t(i));
    FCount[cell] = uint16_t(FCandidates.size() - FStart[cell]);
  }

  const std::vector<TPaletteEntry>& FEntries;
  std::array<uint32_t, 32 * 32 * 32> FStart;
  std::array<uint16_t, 32 * 32 * 32> FCount{};
  std::vector<uint8_t> FCandidates;
  std::vector<int> FScratch;
};

const TPaletteEntry kSystemColors[20] = {
    {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},
    {0, 0, 128, 0},     {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0},
    {192, 220, 192, 0}, {166, 202, 240, 0}, {255, 251, 240, 0}, {160, 160, 164, 0},
    {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},     {255, 255, 0, 0},
    {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0},
};

TPaletteObject* StockPalette() {
  // Built, search structure included, once and thread-safely; read-only afterwards.
  static TPaletteObject* stock = [] {
    auto* p = new TPaletteObject;
    p->Entries.assign(std::begin(kSystemColors), std::end(kSystemColors));
    auto index = std::make_shared<TNearestIndex>(p->Entries);
    for (int c = 0; c < 32 * 32 * 32; ++c)
      index->Find(uint8_t((c >> 10) << 3), uint8_t(((c >> 5) & 31) << 3), uint8_t((c & 31) << 3));
    p->NearestCache = index;
    return p;
  }();
  return stock;
}

}  // namespace

HPALETTE CreatePalette(const TMaxLogPalette& LogPalette) {
  if (LogPalette.palVersion != 0x300 || LogPalette.palNumEntries == 0 ||
      LogPalette.palNumEntries > 256)
    return nullptr;
  auto* p = new TPaletteObject;
  p->Entries.assign(LogPalette.palPalEntry, LogPalette.palPalEntry + LogPalette.palNumEntries);
  return p;
}

bool DeleteObject(HPALETTE Palette) {
  if (!Palette) return false;
  if (Palette != StockPalette()) delete Palette;
  return true;
}

int GetObject(HPALETTE Palette, int BufSize, void* Buffer) {
  if (!Palette) return 0;
  if (!Buffer) return 2;
  if (BufSize < 2) return 0;
  uint16_t count = uint16_t(Palette->Entries.size());
  std::memcpy(Buffer, &count, 2);
  return 2;
}

uint32_t GetPaletteEntries(HPALETTE Palette, uint32_t StartIndex, uint32_t Count,
                           TPaletteEntry* Entries) {
  if (!Palette) return 0;
  uint32_t n = uint32_t(Palette->Entries.size());
  if (!Entries) return n;
  if (StartIndex >= n) return 0;
  uint32_t copied = std::min(Count, n - StartIndex);
  std::copy_n(Palette->Entries.begin() + StartIndex, copied, Entries);
  return copied;
}

uint32_t GetNearestPaletteIndex(HPALETTE Palette, TColor Color) {
  if (!Palette || Palette->Entries.empty()) return CLR_INVALID;
  if (!Palette->NearestCache) Palette->NearestCache = std::make_shared<TNearestIndex>(Palette->Entries);
  return static_cast<TNearestIndex*>(Palette->NearestCache.get())
      ->Find(GetRValue(Color), GetGValue(Color), GetBValue(Color));
}

uint32_t GetDIBColorTable(HDC DC, uint32_t StartIndex, uint32_t Entries, TRGBQuad* Colors) {
  if (!DC || !Colors) return 0;
  const std::vector<TRGBQuad>& table = DC->ColorTable();
  if (StartIndex >= table.size()) return 0;
  uint32_t copied = std::min<uint32_t>(Entries, uint32_t(table.size()) - StartIndex);
  std::copy_n(table.begin() + StartIndex, copied, Colors);
  return copied;
}

HPALETTE GetStockObject(TStockObject Object) {
  return Object == DEFAULT_PALETTE ? StockPalette() : nullptr;
}
