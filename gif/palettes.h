// Palette functions of the platform's graphics interface, as the encoder relies on them: logical
// palettes of up to 256 entries, their entries, the nearest entry to a colour, bitmap colour
// tables and the stock default palette.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/graphics.h"

#pragma pack(push, 1)
// A logical palette header followed by room for 256 entries; palNumEntries says how many count.
struct TMaxLogPalette {
  uint16_t palVersion = 0x300;
  uint16_t palNumEntries = 0;
  TPaletteEntry palPalEntry[256] = {};
};
#pragma pack(pop)

constexpr uint32_t CLR_INVALID = 0xFFFFFFFF;
enum TStockObject { DEFAULT_PALETTE = 15 };

// A new palette holding exactly the first palNumEntries entries in order; nullptr when the
// version is not 0x300 or the count is outside 1..256. The caller deletes it with DeleteObject.
HPALETTE CreatePalette(const TMaxLogPalette& LogPalette);

// Releases a palette made by CreatePalette. Stock objects are left alone. False for nullptr.
bool DeleteObject(HPALETTE Palette);

// For a palette: stores its entry count (16 bits) in Buffer when BufSize is at least 2 and returns
// the bytes stored; 0 for nullptr.
int GetObject(HPALETTE Palette, int BufSize, void* Buffer);

// Copies up to Count entries from StartIndex (red, green, blue, flags) and returns how many were
// copied. Without a buffer returns the palette's entry count.
uint32_t GetPaletteEntries(HPALETTE Palette, uint32_t StartIndex, uint32_t Count,
                           TPaletteEntry* Entries);

// The search structure behind GetNearestPaletteIndex: the colour cube is cut into 32 x 32 x 32
// cells of 8 levels per channel. For each cell the entries that can be nearest to some colour
// inside it are found once, on the first query there (an entry whose smallest distance to the cell
// exceeds the smallest largest-distance of any entry can never win), so a query scans only that
// short list. A cell's list is drawn from that of its block of 2 x 2 x 2 cells, and a block's from
// that of its super-block of 2 x 2 x 2 blocks, found the same way from the whole palette: an entry
// that can win somewhere in a box can win somewhere in the box around it, so nothing is lost and
// a cell costs a few dozen tests instead of one per entry. Lists keep
// palette order and a query takes the smallest (distance, index) pair: the lowest index among
// equal distances, as a linear scan gives.
class TNearestIndex {
 public:
  explicit TNearestIndex(const std::vector<TPaletteEntry>& Entries);

  uint32_t Find(uint8_t R, uint8_t G, uint8_t B) {
    uint8_t r, g, b;
    return Find(R, G, B, r, g, b);
  }
  // The same, also giving the entry's colour. With SSE2, four candidates a step (the keys in
  // FindPlain's order, so the answer is the same); FindPlain is the reference tests hold it to.
  uint32_t Find(uint8_t R, uint8_t G, uint8_t B, uint8_t& EntryR, uint8_t& EntryG,
                uint8_t& EntryB) {
#if defined(__SSE2__)
    const uint32_t cell = CellOf(R, G, B);
    if (FCells[cell] == kUnfilled) FillCell(cell);
    const TCandidate* c = FCellCandidates.data() + (FCells[cell] >> 9);
    const int32_t count = int32_t(FCells[cell] & 511);
    const __m128i zero = _mm_setzero_si128();
    const __m128i query = _mm_setr_epi16(R, G, B, 0, R, G, B, 0);
    const __m128i colourLanes = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    const __m128i lane = _mm_setr_epi32(1, 2, 3, 4);
    const __m128i never = _mm_set1_epi32(std::numeric_limits<int32_t>::max());
    __m128i best = never;
    // Key: distance << 8 | index (below 2^26, so signed comparisons serve). The list is padded,
    // so a group may read up to three entries past its end; their lanes are set to never.
    for (int32_t i = 0; i < count; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
      __m128i lo = _mm_and_si128(_mm_sub_epi16(_mm_unpacklo_epi8(v, zero), query), colourLanes);
      __m128i hi = _mm_and_si128(_mm_sub_epi16(_mm_unpackhi_epi8(v, zero), query), colourLanes);
      lo = _mm_madd_epi16(lo, lo);  // red² + green², blue² of candidates 0 and 1
      hi = _mm_madd_epi16(hi, hi);
      const __m128 l = _mm_castsi128_ps(lo), h = _mm_castsi128_ps(hi);
      const __m128i distance =
          _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0))),
                        _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1))));
      __m128i key = _mm_or_si128(_mm_slli_epi32(distance, 8), _mm_srli_epi32(v, 24));
      key =
          _mm_or_si128(key, _mm_and_si128(_mm_cmpgt_epi32(lane, _mm_set1_epi32(count - i)), never));
      best = Smaller(best, key);
    }
    best = Smaller(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(1, 0, 3, 2)));
    best = Smaller(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(2, 3, 0, 1)));
    const uint32_t index = uint32_t(_mm_cvtsi128_si32(best)) & 0xFF;
    const uint32_t colour = FColours[index];
    EntryR = uint8_t(colour);
    EntryG = uint8_t(colour >> 8);
    EntryB = uint8_t(colour >> 16);
    return index;
#else
    return FindPlain(R, G, B, EntryR, EntryG, EntryB);
#endif
  }

  // Entry Index's colour: red | green << 8 | blue << 16 (0 past the palette).
  uint32_t ColourOf(uint32_t Index) const {
    return FColours[Index & 0xFF];
  }

  // One candidate a step: the smallest (distance, index) key, carrying the entry's colour.
  uint32_t FindPlain(uint8_t R, uint8_t G, uint8_t B, uint8_t& EntryR, uint8_t& EntryG,
                     uint8_t& EntryB) {
    const uint32_t cell = CellOf(R, G, B);
    if (FCells[cell] == kUnfilled) FillCell(cell);
    const TCandidate* c = FCellCandidates.data() + (FCells[cell] >> 9);
    const TCandidate* end = c + (FCells[cell] & 511);
    // Distance above the candidate's index and colour: the smallest key is the nearest entry with
    // the lowest index, and carries its colour.
    uint64_t best = std::numeric_limits<uint64_t>::max();
    for (; c != end; ++c) {
      int dr = int(c->R) - R, dg = int(c->G) - G, db = int(c->B) - B;
      uint64_t key = (uint64_t(uint32_t(dr * dr + dg * dg + db * db)) << 32) |
                     (uint32_t(c->Index) << 24) | (uint32_t(c->B) << 16) | (uint32_t(c->G) << 8) |
                     c->R;
      best = std::min(best, key);
    }
    EntryR = uint8_t(best);
    EntryG = uint8_t(best >> 8);
    EntryB = uint8_t(best >> 16);
    return uint8_t(best >> 24);
  }

 private:
  struct TCandidate {
    uint8_t R, G, B, Index;
  };
  static constexpr uint32_t kUnfilled = std::numeric_limits<uint32_t>::max();
  // Entries after a list that a group of four may read past its end.
  static constexpr size_t kPadding = 3;

  static uint32_t CellOf(uint8_t R, uint8_t G, uint8_t B) {
    return (uint32_t(R >> 3) << 10) | (uint32_t(G >> 3) << 5) | uint32_t(B >> 3);
  }
#if defined(__SSE2__)
  static __m128i Smaller(__m128i A, __m128i B) {
    const __m128i less = _mm_cmplt_epi32(B, A);
    return _mm_or_si128(_mm_and_si128(less, B), _mm_andnot_si128(less, A));
  }
#endif

  static void Prune(const TCandidate* First, const TCandidate* Last, int R0, int G0, int B0,
                    int Size, std::vector<TCandidate>& Out);
  void FillCell(uint32_t Cell);

  std::vector<TCandidate> FAll;
  std::vector<TCandidate> FSuperCandidates;
  std::vector<TCandidate> FBlockCandidates;
  std::vector<TCandidate> FCellCandidates;  // followed by kPadding entries
  // Each index's colour: red | green << 8 | blue << 16.
  std::array<uint32_t, 256> FColours{};
  // Per cell and per block: first candidate << 9 | candidate count, or kUnfilled.
  std::array<uint32_t, 32 * 32 * 32> FCells;
  std::array<uint32_t, 16 * 16 * 16> FBlocks;
  std::array<uint32_t, 8 * 8 * 8> FSuperBlocks;
};

// TNearestIndex::Find behind a direct-mapped table of the colours last asked, for one pass over an
// image: real pictures ask for the same colours again and again, and a hit costs a comparison
// where a search costs a cell's candidates. The answers are Find's, exactly.
class TNearestCache {
 public:
  explicit TNearestCache(TNearestIndex& Index)
      : FIndex(Index), FKeys(kSlots, kEmpty), FIndices(kSlots, 0) {}

  uint32_t Find(uint8_t R, uint8_t G, uint8_t B, uint8_t& EntryR, uint8_t& EntryG,
                uint8_t& EntryB) {
    const uint32_t key = uint32_t(R) | uint32_t(G) << 8 | uint32_t(B) << 16;
    const uint32_t slot = (key * 0x9E3779B1u) >> (32 - kBits);
    uint32_t index;
    if (FKeys[slot] == key) {
      index = FIndices[slot];
      const uint32_t colour = FIndex.ColourOf(index);
      EntryR = uint8_t(colour);
      EntryG = uint8_t(colour >> 8);
      EntryB = uint8_t(colour >> 16);
    } else {
      index = FIndex.Find(R, G, B, EntryR, EntryG, EntryB);
      FKeys[slot] = key;
      FIndices[slot] = uint8_t(index);
    }
    return index;
  }

 private:
  static constexpr int kBits = 12;
  static constexpr size_t kSlots = size_t(1) << kBits;
  static constexpr uint32_t kEmpty = 1u << 24;  // no colour's key
  TNearestIndex& FIndex;
  std::vector<uint32_t> FKeys;
  std::vector<uint8_t> FIndices;
};

// The palette's search structure, built on its first use and kept with the palette; nullptr for a
// missing or empty palette. For callers that query one palette per pixel.
TNearestIndex* NearestIndexOf(HPALETTE Palette);

// Index of the entry nearest to Color: smallest squared distance in red-green-blue, the lowest
// index among equal distances. CLR_INVALID for a missing or empty palette. Builds a per-palette
// search structure on first use, so repeated queries cost a few comparisons.
uint32_t GetNearestPaletteIndex(HPALETTE Palette, TColor Color);

// The colour-table entries (blue, green, red, reserved) of the bitmap selected in DC, from
// StartIndex, at most Entries of them; returns how many were copied (0 for a true-colour bitmap).
uint32_t GetDIBColorTable(HDC DC, uint32_t StartIndex, uint32_t Entries, TRGBQuad* Colors);

// The stock default palette: the 20 fixed system colours. Shared and read-only; never deleted.
HPALETTE GetStockObject(TStockObject Object);
