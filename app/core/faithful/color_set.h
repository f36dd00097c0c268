// What every stage of the faithful mode shares about colours: pixels as 0xAARRGGBB words (the
// BGRA bytes read little-endian, a transparent pixel 0), the 256 colours a frame may keep exactly,
// and a small set of a frame's distinct colours.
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

}  // namespace faithful
