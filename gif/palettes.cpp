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
// entry can never win), so a query scans only that short list. Cells are filled on first use from
// the candidates of their enclosing block of 4 x 4 x 4 cells, found the same way from the whole
// palette: whatever can be nearest inside a cell can be nearest inside its block, so the short
// block list suffices and a palette made for one frame is cheap to set up. Candidates keep palette
// order, so the strict comparison keeps the lowest index among equal distances, as a linear scan
// does.
class TNearestIndex {
 public:
  explicit TNearestIndex(const std::vector<TPaletteEntry>& Entries) {
    for (const TPaletteEntry& e : Entries) {
      FRed.push_back(e.peRed);
      FGreen.push_back(e.peGreen);
      FBlue.push_back(e.peBlue);
    }
    for (size_t i = 0; i < Entries.size(); ++i) FAll.push_back(uint8_t(i));
    FStart.fill(kUnfilled);
    FBlockStart.fill(kUnfilled);
  }

  uint32_t Find(uint8_t R, uint8_t G, uint8_t B) {
    uint32_t cell = (uint32_t(R >> 3) << 10) | (uint32_t(G >> 3) << 5) | uint32_t(B >> 3);
    if (FStart[cell] == kUnfilled) Fill(cell);
    const uint8_t* c = FCandidates.data() + FStart[cell];
    const uint8_t* end = c + FCount[cell];
    uint32_t best = *c;
    int bestDist = Distance(best, R, G, B);
    for (++c; c != end; ++c) {
      int d = Distance(*c, R, G, B);
      if (d < bestDist) {
        bestDist = d;
        best = *c;
      }
    }
    return best;
  }

 private:
  static constexpr uint32_t kUnfilled = std::numeric_limits<uint32_t>::max();

  int Distance(uint32_t i, int R, int G, int B) const {
    int dr = FRed[i] - R, dg = FGreen[i] - G, db = FBlue[i] - B;
    return dr * dr + dg * dg + db * db;
  }

  // Squared distance along one axis from v to the nearest and to the farthest level of lo..hi.
  // Written without branches: which side v lies on is unpredictable.
  static int AxisMin(int v, int lo, int hi) {
    int d = std::max(lo - v, 0) + std::max(v - hi, 0);
    return d * d;
  }
  static int AxisMax(int v, int lo, int hi) {
    int d = std::max(v - lo, hi - v);
    return d * d;
  }

  // Appends to Out the entries of From that can be nearest to a colour of the box whose lowest
  // corner is (R0, G0, B0) and whose sides span Size levels.
  void Select(const uint8_t* From, size_t Count, int R0, int G0, int B0, int Size,
              std::vector<uint8_t>& Out) {
    int R1 = R0 + Size - 1, G1 = G0 + Size - 1, B1 = B0 + Size - 1;
    FScratch.resize(Count);
    int minMax = std::numeric_limits<int>::max();
    for (size_t k = 0; k < Count; ++k) {
      int r = FRed[From[k]], g = FGreen[From[k]], b = FBlue[From[k]];
      minMax = std::min(minMax, AxisMax(r, R0, R1) + AxisMax(g, G0, G1) + AxisMax(b, B0, B1));
      FScratch[k] = AxisMin(r, R0, R1) + AxisMin(g, G0, G1) + AxisMin(b, B0, B1);
    }
    size_t base = Out.size(), kept = 0;
    Out.resize(base + Count);
    uint8_t* out = Out.data() + base;
    for (size_t k = 0; k < Count; ++k) {
      out[kept] = From[k];
      kept += FScratch[k] <= minMax;
    }
    Out.resize(base + kept);
  }

  void Fill(uint32_t cell) {
    int r = int(cell >> 10), g = int((cell >> 5) & 31), b = int(cell & 31);
    uint32_t block = (uint32_t(r >> 2) << 6) | (uint32_t(g >> 2) << 3) | uint32_t(b >> 2);
    if (FBlockStart[block] == kUnfilled) {
      FBlockStart[block] = uint32_t(FBlockCandidates.size());
      Select(FAll.data(), FAll.size(), (r >> 2) << 5, (g >> 2) << 5, (b >> 2) << 5, 32,
             FBlockCandidates);
      FBlockCount[block] = uint16_t(FBlockCandidates.size() - FBlockStart[block]);
    }
    FStart[cell] = uint32_t(FCandidates.size());
    Select(FBlockCandidates.data() + FBlockStart[block], FBlockCount[block], r << 3, g << 3, b << 3,
           8, FCandidates);
    FCount[cell] = uint16_t(FCandidates.size() - FStart[cell]);
  }

  std::vector<int> FRed, FGreen, FBlue;
  std::vector<uint8_t> FAll;
  std::array<uint32_t, 32 * 32 * 32> FStart;
  std::array<uint16_t, 32 * 32 * 32> FCount{};
  std::vector<uint8_t> FCandidates;
  std::array<uint32_t, 8 * 8 * 8> FBlockStart;
  std::array<uint16_t, 8 * 8 * 8> FBlockCount{};
  std::vector<uint8_t> FBlockCandidates;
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
  if (!Palette->NearestCache)
    Palette->NearestCache = std::make_shared<TNearestIndex>(Palette->Entries);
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
