// What every stage of the faithful mode shares about colours: pixels as 0xAARRGGBB words (the
// BGRA bytes read little-endian, a transparent pixel 0), the 256 colours a frame may keep exactly,
// a small set of a frame's distinct colours, and the count of each colour on a whole screen.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace faithful {

constexpr int kMaxColors = 256;

inline uint32_t LoadPixel(const uint8_t* P) {
  uint32_t v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

// The distinct opaque colours of a frame, up to kMaxColors, with an index for each: open
// addressing over twice the capacity (0 is the empty key; opaque colours never are 0).
class TColorSet {
 public:
  // False once the colour would be the 257th.
  bool Add(uint32_t C) { return AddAt(C) >= 0; }
  // Add, answering the colour's slot (-1: the 257th colour).
  int AddAt(uint32_t C) {
    size_t i = Slot(C);
    if (FKeys[i] == C) {
      ++FUses[i];
      return int(i);
    }
    if (FCount == kMaxColors) return -1;
    FKeys[i] = C;
    FUses[i] = 1;
    ++FCount;
    return int(i);
  }
  void SetIndex(uint32_t C, uint8_t Index) { FValues[Slot(C)] = Index; }
  uint8_t IndexOf(uint32_t C) const { return FValues[Slot(C)]; }
  uint8_t IndexAtSlot(size_t Slot) const { return FValues[Slot]; }
  int Count() const { return FCount; }
  std::vector<uint32_t> Sorted() const {
    std::vector<uint32_t> colors;
    for (uint32_t k : FKeys)
      if (k) colors.push_back(k);
    std::sort(colors.begin(), colors.end());
    return colors;
  }
  // The colours, the most often added first.
  std::vector<uint32_t> ByUse() const {
    std::vector<std::pair<uint32_t, uint32_t>> uses;
    for (size_t i = 0; i < kSlots; ++i)
      if (FKeys[i]) uses.push_back({FUses[i], FKeys[i]});
    std::sort(uses.begin(), uses.end(), [](const auto& A, const auto& B) {
      return A.first != B.first ? A.first > B.first : A.second < B.second;
    });
    std::vector<uint32_t> colors;
    for (const auto& u : uses) colors.push_back(u.second);
    return colors;
  }

 private:
  static constexpr size_t kSlots = 1024;
  size_t Slot(uint32_t C) const {
    size_t i = (C * 0x9E3779B1u) >> 22;
    while (FKeys[i] != 0 && FKeys[i] != C) i = (i + 1) & (kSlots - 1);
    return i;
  }
  std::array<uint32_t, kSlots> FKeys{};
  std::array<uint8_t, kSlots> FValues{};
  std::array<uint32_t, kSlots> FUses{};
  int FCount = 0;
};

// How many pixels have each colour, for a screen whose pixels change one at a time: open
// addressing with linear probing over a power of two of slots, grown at half full, deletion by
// moving later entries of the probe run back (so no slot is ever a tombstone). Any 32-bit colour
// but kNone may be counted.
class TColorCount {
 public:
  static constexpr uint32_t kNone = 1;  // alpha 0 with colour bits set: never a composed pixel

  TColorCount() { Clear(); }
  void Clear() {
    FKeys.assign(kInitialSlots, kNone);
    FCounts.assign(kInitialSlots, 0);
    FShift = 32 - kInitialBits;
    FSize = 0;
  }
  size_t Size() const { return FSize; }
  void Add(uint32_t C) {
    size_t i = Slot(C);
    while (FKeys[i] != C && FKeys[i] != kNone) i = Next(i);
    if (FKeys[i] == C) {
      ++FCounts[i];
      return;
    }
    FKeys[i] = C;
    FCounts[i] = 1;
    if (++FSize * 2 > FKeys.size()) Grow();
  }
  // C must have been added more often than removed.
  void Remove(uint32_t C) {
    size_t i = Slot(C);
    while (FKeys[i] != C) i = Next(i);
    if (--FCounts[i] != 0) return;
    --FSize;
    // Later entries of the run that may not sit at or after their home slot's distance move back.
    for (size_t j = Next(i);; j = Next(j)) {
      if (FKeys[j] == kNone) break;
      const size_t home = Slot(FKeys[j]);
      // Whether home lies cyclically in (i, j]: then the entry stays.
      if (i <= j ? (i < home && home <= j) : (i < home || home <= j)) continue;
      FKeys[i] = FKeys[j];
      FCounts[i] = FCounts[j];
      i = j;
    }
    FKeys[i] = kNone;
    FCounts[i] = 0;
  }
  // The count of C (0 when absent).
  uint32_t CountOf(uint32_t C) const {
    for (size_t i = Slot(C);; i = Next(i)) {
      if (FKeys[i] == C) return FCounts[i];
      if (FKeys[i] == kNone) return 0;
    }
  }

 private:
  static constexpr int kInitialBits = 10;
  static constexpr size_t kInitialSlots = size_t(1) << kInitialBits;
  size_t Slot(uint32_t C) const { return (C * 0x9E3779B1u) >> FShift; }
  size_t Next(size_t I) const { return (I + 1) & (FKeys.size() - 1); }
  void Grow() {
    std::vector<uint32_t> keys(FKeys.size() * 2, kNone), counts(FKeys.size() * 2, 0);
    keys.swap(FKeys);
    counts.swap(FCounts);
    --FShift;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] == kNone) continue;
      size_t i = Slot(keys[k]);
      while (FKeys[i] != kNone) i = Next(i);
      FKeys[i] = keys[k];
      FCounts[i] = counts[k];
    }
  }
  std::vector<uint32_t> FKeys, FCounts;
  int FShift = 0;
  size_t FSize = 0;
};

}  // namespace faithful
