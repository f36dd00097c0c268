/*
 * Emulates a small set of Windows palette calls over TPaletteObject: creating, deleting and
 * querying palettes, and finding a palette's nearest colour. Nearest lookups go through a
 * TNearestIndex that NearestIndexOf builds on first use and keeps in the palette's NearestCache.
 * The index splits the colour cube, 8 levels per cell and axis, into 32x32x32 cells, blocks of
 * 2x2x2 cells and super blocks of 4x4x4 cells, and fills each one's candidate list on demand by
 * narrowing its parent's list. The stock palette is built once, with Find asked for every cell
 * beforehand, and DeleteObject never frees it.
 */
#include "gif/palettes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// The entries of the stock palette that GetStockObject(DEFAULT_PALETTE) returns.
const TPaletteEntry kSystemColors[20] = {
    {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},
    {0, 0, 128, 0},     {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0},
    {192, 220, 192, 0}, {166, 202, 240, 0}, {255, 251, 240, 0}, {160, 160, 164, 0},
    {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},     {255, 255, 0, 0},
    {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0},
};

// The stock palette once it exists: DeleteObject compares with it without building it (and its
// search structure, 32768 cells) in a process that never asks for it.
std::atomic<TPaletteObject*> gStockPalette{nullptr};

TPaletteObject* StockPalette() {
  // Built, search structure included, once and thread-safely; read-only afterwards.
  static TPaletteObject* stock = [] {
    auto* p = new TPaletteObject;
    p->Entries.assign(std::begin(kSystemColors), std::end(kSystemColors));
    auto index = std::make_shared<TNearestIndex>(p->Entries);
    // c holds red in bits 10..14, green in 5..9 and blue in 0..4; shifting each by 3 gives the
    // cell's lowest colour, so every one of the 32768 cells is asked once before the palette is
    // shared.
    for (int c = 0; c < 32 * 32 * 32; ++c)
      index->Find(uint8_t((c >> 10) << 3), uint8_t(((c >> 5) & 31) << 3), uint8_t((c & 31) << 3));
    p->NearestCache = index;
    // Published with release so that DeleteObject's acquire load sees the finished object and
    // skips deleting it.
    gStockPalette.store(p, std::memory_order_release);
    return p;
  }();
  return stock;
}

}  // namespace

TNearestIndex::TNearestIndex(const std::vector<TPaletteEntry>& Entries) {
  FCells.fill(kUnfilled);
  FBlocks.fill(kUnfilled);
  FSuperBlocks.fill(kUnfilled);
  // A repeated colour can never win over its first occurrence, so it is left out: a palette of
  // many equal entries keeps short lists.
  std::array<uint32_t, 1024> seen{};  // colour + 1, open addressing
  FAll.reserve(Entries.size());
  // The list starts with kPadding spare entries; FillCell removes them before appending a cell's
  // list and puts them back after, so they always sit at the end.
  FCellCandidates.resize(kPadding);
  for (size_t i = 0; i < Entries.size() && i < FColours.size(); ++i) {
    const TPaletteEntry& e = Entries[i];
    FColours[i] = uint32_t(e.peRed) | uint32_t(e.peGreen) << 8 | uint32_t(e.peBlue) << 16;
    // The key is the colour plus one, so 0 can mark an empty slot, black included; the shift by 22
    // takes the top 10 bits of the hash, one of 1024 slots.
    uint32_t key = ((uint32_t(e.peRed) << 16) | (uint32_t(e.peGreen) << 8) | e.peBlue) + 1;
    size_t slot = (key * 2654435761u) >> 22;
    while (seen[slot] != 0 && seen[slot] != key) slot = (slot + 1) & 1023;
    if (seen[slot] == key) continue;
    seen[slot] = key;
    FAll.push_back(TCandidate{e.peRed, e.peGreen, e.peBlue, uint8_t(i)});
  }
}

namespace {

// Squared distances along one axis from v to the nearest and to the farthest level of lo..hi.
inline int AxisMin(int v, int lo, int hi) {
  int d = std::max(std::max(lo - v, v - hi), 0);
  return d * d;
}

inline int AxisMax(int v, int lo, int hi) {
  int d = std::max(v - lo, hi - v);
  return d * d;
}

}  // namespace

// A candidate can only be nearest to some point of the box if its smallest possible squared
// distance to the box is at most minMax, the smallest over all candidates of their largest squared
// distance. For the box 0..7 on each axis, (0,0,0) has a largest distance of 49 * 3 = 147, and
// (20,0,0) has a smallest distance of 13 * 13 = 169, so (20,0,0) is dropped.
void TNearestIndex::Prune(const TCandidate* First, const TCandidate* Last, int R0, int G0, int B0,
                          int Size, std::vector<TCandidate>& Out) {
  int R1 = R0 + Size - 1, G1 = G0 + Size - 1, B1 = B0 + Size - 1;
  int minMax = std::numeric_limits<int>::max();
  for (const TCandidate* c = First; c != Last; ++c)
    minMax =
        std::min(minMax, AxisMax(c->R, R0, R1) + AxisMax(c->G, G0, G1) + AxisMax(c->B, B0, B1));
  // Kept in order without a branch per candidate: each is written, and counted only if it stays.
  size_t base = Out.size();
  Out.resize(base + size_t(Last - First));
  TCandidate* out = Out.data() + base;
  size_t kept = 0;
  for (const TCandidate* c = First; c != Last; ++c) {
    out[kept] = *c;
    kept += AxisMin(c->R, R0, R1) + AxisMin(c->G, G0, G1) + AxisMin(c->B, B0, B1) <= minMax;
  }
  Out.resize(base + kept);
}

void TNearestIndex::FillCell(uint32_t Cell) {
  // For example, r = 3, g = 5, b = 6 gives block (1 << 8) | (2 << 4) | 3 = 291 and super block (1
  // << 3) | 1 = 9, and the cell's box starts at 24, 40, 48 and spans 8 levels.
  uint32_t r = Cell >> 10, g = (Cell >> 5) & 31, b = Cell & 31;
  uint32_t block = ((r >> 1) << 8) | ((g >> 1) << 4) | (b >> 1);
  if (FBlocks[block] == kUnfilled) {
    uint32_t super = ((r >> 2) << 6) | ((g >> 2) << 3) | (b >> 2);
    if (FSuperBlocks[super] == kUnfilled) {
      uint32_t at = uint32_t(FSuperCandidates.size());
      Prune(FAll.data(), FAll.data() + FAll.size(), int(r >> 2) << 5, int(g >> 2) << 5,
            int(b >> 2) << 5, 32, FSuperCandidates);
      // Each filled entry packs the list's offset shifted left by 9 with its length; a list holds
      // at most 256 candidates, which fits in the 9 bits.
      FSuperBlocks[super] = (at << 9) | uint32_t(FSuperCandidates.size() - at);
    }
    const TCandidate* first = FSuperCandidates.data() + (FSuperBlocks[super] >> 9);
    uint32_t at = uint32_t(FBlockCandidates.size());
    Prune(first, first + (FSuperBlocks[super] & 511), int(r >> 1) << 4, int(g >> 1) << 4,
          int(b >> 1) << 4, 16, FBlockCandidates);
    FBlocks[block] = (at << 9) | uint32_t(FBlockCandidates.size() - at);
  }
  const TCandidate* first = FBlockCandidates.data() + (FBlocks[block] >> 9);
  FCellCandidates.resize(FCellCandidates.size() - kPadding);
  uint32_t at = uint32_t(FCellCandidates.size());
  Prune(first, first + (FBlocks[block] & 511), int(r) << 3, int(g) << 3, int(b) << 3, 8,
        FCellCandidates);
  FCells[Cell] = (at << 9) | uint32_t(FCellCandidates.size() - at);
  FCellCandidates.resize(FCellCandidates.size() + kPadding);
}

TNearestIndex* NearestIndexOf(HPALETTE Palette) {
  // With no palette or no entries there is no index, and GetNearestPaletteIndex answers
  // CLR_INVALID.
  if (!Palette || Palette->Entries.empty()) return nullptr;
  if (!Palette->NearestCache)
    Palette->NearestCache = std::make_shared<TNearestIndex>(Palette->Entries);
  return static_cast<TNearestIndex*>(Palette->NearestCache.get());
}

HPALETTE CreatePalette(const TMaxLogPalette& LogPalette) {
  // A palette of 0 entries is refused, so a caller that passes no colours gets nullptr.
  if (LogPalette.palVersion != 0x300 || LogPalette.palNumEntries == 0 ||
      LogPalette.palNumEntries > 256)
    return nullptr;
  auto* p = new TPaletteObject;
  p->Entries.assign(LogPalette.palPalEntry, LogPalette.palPalEntry + LogPalette.palNumEntries);
  return p;
}

bool DeleteObject(HPALETTE Palette) {
  if (!Palette) return false;
  if (Palette != gStockPalette.load(std::memory_order_acquire)) delete Palette;
  return true;
}

int GetObject(HPALETTE Palette, int BufSize, void* Buffer) {
  if (!Palette) return 0;
  // With no buffer, 2 is returned: the size of the entry count that would be written.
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
  // With no output array, the palette's entry count is returned and nothing is copied.
  if (!Entries) return n;
  if (StartIndex >= n) return 0;
  uint32_t copied = std::min(Count, n - StartIndex);
  std::copy_n(Palette->Entries.begin() + StartIndex, copied, Entries);
  return copied;
}

uint32_t GetNearestPaletteIndex(HPALETTE Palette, TColor Color) {
  TNearestIndex* index = NearestIndexOf(Palette);
  return index ? index->Find(GetRValue(Color), GetGValue(Color), GetBValue(Color)) : CLR_INVALID;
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
