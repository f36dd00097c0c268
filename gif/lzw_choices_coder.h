// The coder with choices over a way of measuring how far a string reaches: the one definition
// behind CompressWithChoices (gif/lzw_choices.cpp, the fast way) and the plain coder the tests
// hold it to (tests/reference/, the plain way). Nothing else includes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gif/lzw.h"

namespace lzwchoices {

// The string table of the coder with choices. For pixels of at most 4 bits, a dense table of
// each code's extensions (a lookup is one read); else open addressing over 8192 slots, each the
// key (prefix shl 8 or pixel, plus one) shl 12 or its code, 0 for an empty slot.
class TChoiceTable {
 public:
  explicit TChoiceTable(uint32_t Bits) : FDenseBits(Bits <= 4 ? Bits : 0) {
    if (FDenseBits) FChild.resize(size_t(4096) << FDenseBits);
  }
  void Clear() {
    if (FDenseBits) {
      std::fill(FChild.begin(), FChild.end(), uint16_t(0));
      return;
    }
    std::memset(FSlots, 0, sizeof FSlots);
    std::memset(FLast, 0, sizeof FLast);
  }
  int32_t Lookup(uint32_t Prefix, uint32_t Pixel) {
    if (FDenseBits) {
      // 0: none (codes start above the end-of-information code).
      const uint16_t code = FChild[Dense(Prefix, Pixel)];
      return code ? int32_t(code) : -1;
    }
    // In runs the same extension of a string is asked for again and again: the last one found
    // for each prefix is kept in front of the hash.
    const uint32_t last = FLast[Prefix];
    if ((last >> 12) == Pixel + 1) return int32_t(last & 0xFFF);
    const uint32_t key = ((Prefix << 8) | Pixel) + 1;
    for (uint32_t s = Slot(key);; s = (s + 1) & (kSlots - 1)) {
      const uint32_t v = FSlots[s];
      if ((v >> 12) == key) {
        FLast[Prefix] = (Pixel + 1) << 12 | (v & 0xFFF);
        return int32_t(v & 0xFFF);
      }
      if (v == 0) return -1;
    }
  }
  void Insert(uint32_t Prefix, uint32_t Pixel, uint16_t Code) {
    if (FDenseBits) {
      FChild[Dense(Prefix, Pixel)] = Code;
      return;
    }
    const uint32_t key = ((Prefix << 8) | Pixel) + 1;
    uint32_t s = Slot(key);
    while (FSlots[s] != 0) s = (s + 1) & (kSlots - 1);
    FSlots[s] = key << 12 | Code;
  }

 private:
  static constexpr uint32_t kSlots = 8192;  // at most half full
  static uint32_t Slot(uint32_t Key) { return (Key * 2654435761u) >> 19; }
  // Pixels lie below 2^Bits; the mask only keeps a wrong one inside the table.
  size_t Dense(uint32_t Prefix, uint32_t Pixel) const {
    return (size_t(Prefix & 0xFFF) << FDenseBits) | (Pixel & ((1u << FDenseBits) - 1));
  }
  const uint32_t FDenseBits;
  std::vector<uint16_t> FChild;
  uint32_t FSlots[kSlots];
  uint32_t FLast[4096];  // (pixel + 1) shl 12 or code; 0: none
};

// Codes packed least significant bit first, cut into sub-blocks at the end.
class TCodeWriter {
 public:
  void Put(uint32_t Code, uint32_t Width) {
    FBucket |= uint64_t(Code) << FBits;
    FBits += Width;
    FTotal += Width;
    while (FBits >= 8) {
      FBytes.push_back(uint8_t(FBucket));
      FBucket >>= 8;
      FBits -= 8;
    }
  }
  uint64_t Total() const { return FTotal; }
  size_t Bytes() const { return FBytes.size(); }
  std::vector<uint8_t> Section(uint8_t BitsPerPixel) {
    if (FBits > 0) FBytes.push_back(uint8_t(FBucket));
    FBits = 0;
    std::vector<uint8_t> out;
    out.reserve(FBytes.size() + FBytes.size() / 255 + 3);
    out.push_back(BitsPerPixel);
    for (size_t at = 0; at < FBytes.size(); at += 255) {
      const size_t n = std::min<size_t>(255, FBytes.size() - at);
      out.push_back(uint8_t(n));
      out.insert(out.end(), FBytes.begin() + ptrdiff_t(at), FBytes.begin() + ptrdiff_t(at + n));
    }
    out.push_back(0);
    return out;
  }

 private:
  std::vector<uint8_t> FBytes;
  uint64_t FBucket = 0;
  uint32_t FBits = 0;
  uint64_t FTotal = 0;
};

// How far ahead a choice looks: past that, both choices count as equally good.
constexpr size_t kReach = 12;

// Where a string may grow with either of two codes, the coder takes the one whose string matches
// further: the greedy walk from each (the alternative first, as the coder tries it) to the first
// pixel that extends neither, kReach pixels at most. A way of measuring that builds on this step
// of the walk and offers Further, Unbeaten, TableCleared, Added and Taken (see the fast way).
class TReachStep {
 public:
  TReachStep(TChoiceTable& Table, const uint8_t* Pixels, const uint8_t* Alternative, size_t Count)
      : FTable(Table), FPixels(Pixels), FAlternative(Alternative), FCount(Count) {}

 protected:
  // The code that extends the string of Code with pixel J (the alternative first), or -1.
  int32_t Step(uint32_t Code, size_t J) {
    int32_t next = FTable.Lookup(Code, FAlternative[J]);
    if (next < 0 && FAlternative[J] != FPixels[J]) next = FTable.Lookup(Code, FPixels[J]);
    return next;
  }

  TChoiceTable& FTable;
  const uint8_t *FPixels, *FAlternative;
  size_t FCount;
};

// The coder with choices (CompressWithChoices's contract) on TReach's way of measuring a
// string's reach. Kept whole: one pass over the pixels whose table, coder and choice share their
// state in the loop.
template <class TReach>
std::vector<uint8_t> CodeWithChoices(uint8_t BitsPerPixel, const uint8_t* Pixels,
                                     const uint8_t* Alternative, size_t Count, bool KeepFullTable,
                                     size_t GiveUpAbove, bool GiveUpByPace) {
  const uint8_t bits = std::clamp<uint8_t>(BitsPerPixel, 2, 8);
  const uint32_t clearCode = 1u << bits, eofCode = clearCode + 1;
  // Not value-initialised: the first clear empties it.
  std::unique_ptr<TChoiceTable> table(new TChoiceTable(bits));
  TReach reach(*table, Pixels, Alternative, Count);
  TCodeWriter out;
  uint32_t freeEntry = clearCode + 2;
  auto clear = [&] {
    out.Put(clearCode, CodeWidthFor(freeEntry));
    table->Clear();
    reach.TableCleared();
    freeEntry = clearCode + 2;
  };
  clear();
  if (Count == 0) {
    out.Put(eofCode, CodeWidthFor(freeEntry));
    return out.Section(bits);
  }

  // With a full table kept: how the table did from its clear to the moment it filled (bits per
  // pixel), and the stretch being measured since.
  constexpr uint32_t kWindowCodes = 512;
  double average = 0;
  uint64_t sinceClearBits = 0, windowStartBits = 0;
  size_t clearedAt = 0, windowStart = 0;
  uint32_t windowCodes = 0;
  bool full = false;

  // Where a string may start with either index, the one that matches further wins (ties go to
  // the alternative, the transparent index, whose stretches form runs).
  auto first = [&](size_t I) -> uint32_t {
    if (!Alternative || Alternative[I] == Pixels[I]) return Pixels[I];
    const uint32_t c = reach.Further(I, Pixels[I], Alternative[I]) ? Pixels[I] : Alternative[I];
    reach.Taken(I, c);
    return c;
  };
  uint32_t prefix = first(0);
  size_t nextCheck = GiveUpByPace && GiveUpAbove != SIZE_MAX ? Count / 4 : SIZE_MAX;
  for (size_t i = 1; i < Count; ++i) {
    const uint32_t c = Pixels[i];
    int32_t code = Alternative ? table->Lookup(prefix, Alternative[i]) : table->Lookup(prefix, c);
    if (Alternative && Alternative[i] != c && (code < 0 || !reach.Unbeaten(i, uint32_t(code)))) {
      // Both may extend the string: the one that matches further.
      const int32_t other = table->Lookup(prefix, c);
      if (code < 0 || (other >= 0 && reach.Further(i, uint32_t(other), uint32_t(code))))
        code = other;
      if (code >= 0) reach.Taken(i, uint32_t(code));
    }
    if (code >= 0) {
      prefix = uint32_t(code);
      continue;
    }
    const uint32_t start = first(i);
    out.Put(prefix, CodeWidthFor(freeEntry));
    // The section holds at least its code size byte, these bytes and its terminator.
    if (out.Bytes() + 2 > GiveUpAbove) return {};
    if (i >= nextCheck) {
      // Over a fifth above GiveUpAbove's share for the pixels coded so far.
      if (double(out.Bytes()) > double(GiveUpAbove) * double(i) / double(Count) * 1.2) return {};
      nextCheck += std::max<size_t>(1, Count / 8);
    }
    if (freeEntry <= uint32_t(LargestCode)) {
      table->Insert(prefix, start, uint16_t(freeEntry));
      reach.Added(prefix);
      ++freeEntry;
    } else if (!KeepFullTable) {
      clear();
    } else {
      if (!full) {
        full = true;
        average = double(out.Total() - sinceClearBits) / double(i - clearedAt);
        windowStart = i;
        windowStartBits = out.Total();
        windowCodes = 0;
      } else if (++windowCodes == kWindowCodes) {
        const double recent = double(out.Total() - windowStartBits) / double(i - windowStart);
        if (recent > average) {
          clear();
          full = false;
          sinceClearBits = out.Total();
          clearedAt = i;
        }
        windowStart = i;
        windowStartBits = out.Total();
        windowCodes = 0;
      }
    }
    prefix = start;
  }
  out.Put(prefix, CodeWidthFor(freeEntry));
  out.Put(eofCode, std::min<uint32_t>(12, CodeWidthFor(freeEntry + 1)));
  std::vector<uint8_t> section = out.Section(bits);
  if (section.size() > GiveUpAbove) return {};
  return section;
}

}  // namespace lzwchoices
