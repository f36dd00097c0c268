// Mapping of true-colour pixels to palette indices: the plain nearest-colour engine and
// Floyd-Steinberg error diffusion on serpentine rows, with errors held in sixteenths of a colour
// step and limited by a transfer table before they are applied.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gif/row_access.h"

// Error transfer table, indexed -255..255 (stored with an offset of 255).
using TErrorLimit = std::array<int32_t, 511>;

// Floyd-Steinberg's transfer of an error of size E >= 0: small errors pass unchanged, middling
// ones are halved beyond 16, large ones are capped at 32.
constexpr int32_t TransferLimit(int32_t E) {
  return E < 16 ? E : E < 48 ? 16 + (E - 16) / 2 : 32;
}

class TDitherEngine : public TObject {
 public:
  // Lookup is not owned.
  TDitherEngine(int AWidth, TColorLookup* Lookup);

  // Start of image: left to right from column 0.
  virtual void Reset();
  // Index of the palette colour for the pixel at Column (R, G, B receive that colour); then
  // Column moves one step in Direction.
  virtual uint8_t Dither(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                         uint8_t& B);
  // End of row: reverses the direction and moves to the first pixel of the next row in it.
  virtual void NextLine();

  int Direction() const { return FDirection; }
  int Column() const { return FColumn; }
  int Width() const { return FWidth; }
  int32_t Limit(int Error) const { return ErrorLimit[size_t(Error + 255)]; }

 protected:
  void NextColumn() { FColumn += FDirection; }

  int32_t FDirection = 0;
  int32_t FColumn = 0;
  TColorLookup* FLookup;
  int32_t FWidth;
  TErrorLimit ErrorLimit;
};

class TFloydSteinbergDitherer : public TDitherEngine {
 public:
  TFloydSteinbergDitherer(int AWidth, TColorLookup* Lookup);

  void Reset() override;
  uint8_t Dither(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                 uint8_t& B) override {
    return DitherWith([this](uint8_t r, uint8_t g, uint8_t b, uint8_t& R, uint8_t& G,
                             uint8_t& B) { return FLookup->Lookup(r, g, b, R, G, B); },
                      Red, Green, Blue, R, G, B);
  }
  void NextLine() override;

  // Dither with the palette lookup given as a callable, so that a loop which knows the concrete
  // lookup runs without dispatch per pixel. Lookup must answer as the engine's lookup does.
  template <class TLookupFn>
  uint8_t DitherWith(TLookupFn&& Lookup, uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R,
                     uint8_t& G, uint8_t& B) {
    int32_t red = Adjust(CurrentErrorR, *ErrorR, Red);
    int32_t green = Adjust(CurrentErrorG, *ErrorG, Green);
    int32_t blue = Adjust(CurrentErrorB, *ErrorB, Blue);
    uint8_t index = Lookup(uint8_t(red), uint8_t(green), uint8_t(blue), R, G, B);
    NextColumn();
    Spread(red - R, CurrentErrorR, ErrorR, BelowErrorR, BelowPrevErrorR);
    Spread(green - G, CurrentErrorG, ErrorG, BelowErrorG, BelowPrevErrorG);
    Spread(blue - B, CurrentErrorB, ErrorB, BelowErrorB, BelowPrevErrorB);
    ErrorR += FDirection;
    ErrorG += FDirection;
    ErrorB += FDirection;
    return index;
  }

  // The rest of the current row at once, exactly as Dither called for each pixel from Column
  // while it stays inside the row (Column ends outside it). Src is the row's first pixel (blue,
  // green, red, then PixelBytes - 3 bytes that are not read) and Dst its first index; the state
  // lives in registers for the row.
  template <int PixelBytes = 3, class TLookupFn>
  void DitherRow(TLookupFn&& Lookup, const uint8_t* Src, uint8_t* Dst) {
    const int32_t dir = FDirection, width = FWidth;
    const int8_t* limitOfSum = kLimitOfSum.data() + kLimitOfSumOffset;
    int32_t col = FColumn;
    int32_t *er = ErrorR, *eg = ErrorG, *eb = ErrorB;
    int32_t cr = CurrentErrorR, cg = CurrentErrorG, cb = CurrentErrorB;
    int32_t br = BelowErrorR, bg = BelowErrorG, bb = BelowErrorB;
    int32_t pr = BelowPrevErrorR, pg = BelowPrevErrorG, pb = BelowPrevErrorB;
    // The colour (blue | green << 8 | red << 16) the lookup last gave back exactly, and its index.
    // A pixel of that colour that no error moves (the carried and stored sums round to zero) is
    // its own adjusted colour, so it takes that index with a zero error, which changes nothing but
    // the carry, to zero. Flat areas of palette colours thus cost one comparison a pixel.
    uint32_t exactColor = 1u << 24;  // none yet
    uint8_t exactIndex = 0;
    for (; col >= 0 && col < width; col += dir) {
      const uint8_t* s = Src + PixelBytes * col;
      uint32_t color;
      if constexpr (PixelBytes == 4) {
        std::memcpy(&color, s, 4);
        color &= 0xFFFFFF;
      } else {
        color = uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16;
      }
      if (color == exactColor && Unmoved(cr + *er) && Unmoved(cg + *eg) && Unmoved(cb + *eb)) {
        Dst[col] = exactIndex;
        cr = cg = cb = 0;
        er += dir;
        eg += dir;
        eb += dir;
        continue;
      }
      const int32_t sr = *er, sg = *eg, sb = *eb;
      int32_t red = std::clamp(limitOfSum[cr + sr] + int32_t(color >> 16), 0, 255);
      int32_t green = std::clamp(limitOfSum[cg + sg] + int32_t(color >> 8 & 0xFF), 0, 255);
      int32_t blue = std::clamp(limitOfSum[cb + sb] + int32_t(color & 0xFF), 0, 255);
      uint8_t R = uint8_t(red), G = uint8_t(green), B = uint8_t(blue);
      const uint8_t index = Lookup(uint8_t(red), uint8_t(green), uint8_t(blue), R, G, B);
      Dst[col] = index;
      const int32_t errorR = red - R, errorG = green - G, errorB = blue - B;
      const bool exact = (errorR | errorG | errorB) == 0;
      const uint32_t adjusted = uint32_t(blue) | uint32_t(green) << 8 | uint32_t(red) << 16;
      exactColor = exact ? adjusted : exactColor;
      exactIndex = exact ? index : exactIndex;
      SpreadSelect(errorR, cr, er, sr, br, pr);
      SpreadSelect(errorG, cg, eg, sg, bg, pg);
      SpreadSelect(errorB, cb, eb, sb, bb, pb);
      er += dir;
      eg += dir;
      eb += dir;
    }
    FColumn = col;
    ErrorR = er, ErrorG = eg, ErrorB = eb;
    CurrentErrorR = cr, CurrentErrorG = cg, CurrentErrorB = cb;
    BelowErrorR = br, BelowErrorG = bg, BelowErrorB = bb;
    BelowPrevErrorR = pr, BelowPrevErrorG = pg, BelowPrevErrorB = pb;
  }

 private:
  // Limit((Sum + 8) / 16) for every sum of a carried and a stored error (each at most 9 x 255 in
  // size): one table read a component instead of a division and a read.
  static constexpr int kLimitOfSumOffset = 4096;
  static constexpr std::array<int8_t, 2 * kLimitOfSumOffset> kLimitOfSum = [] {
    std::array<int8_t, 2 * kLimitOfSumOffset> t{};
    for (int sum = -kLimitOfSumOffset; sum < kLimitOfSumOffset; ++sum) {
      const int q = (sum + 8) / 16;
      t[size_t(sum + kLimitOfSumOffset)] = int8_t(q < 0 ? -TransferLimit(-q) : TransferLimit(q));
    }
    return t;
  }();
  // Whether a carried plus stored error leaves a component as it is: (Sum + 8) / 16 is zero.
  static bool Unmoved(int32_t Sum) { return uint32_t(Sum + 23) < 31u; }
  // The component with the carried and stored errors applied (rounded sixteenths, limited),
  // clamped to 0..255.
  int32_t Adjust(int32_t Current, int32_t Stored, uint8_t Value) const {
    return std::clamp(Limit((Current + Stored + 8) / 16) + Value, 0, 255);
  }
  // 7/16 of the error goes to the next pixel of the row; 3/16, 5/16 and 1/16 to the row below,
  // through the entry at the cursor and the two running sums. A zero error leaves all but the
  // carry untouched.
  static void Spread(int32_t E, int32_t& Current, int32_t* Entry, int32_t& Below,
                     int32_t& BelowPrev) {
    Current = E;
    if (E == 0) return;
    *Entry = BelowPrev + 3 * E;
    BelowPrev = Below + 5 * E;
    Below = E;
    Current = 7 * E;
  }
  // Spread by conditional moves: in dithered photographs a zero error is common and comes
  // unpredictably, so a branch on it is often mispredicted. Stored: the entry's value before.
  static void SpreadSelect(int32_t E, int32_t& Current, int32_t* Entry, int32_t Stored,
                           int32_t& Below, int32_t& BelowPrev) {
#if defined(__x86_64__)
    int32_t entry = Stored;
    const int32_t newEntry = BelowPrev + 3 * E, newBelowPrev = Below + 5 * E;
    asm("testl %[e], %[e]\n\t"
        "cmovnel %[ne], %[entry]\n\t"
        "cmovnel %[nbp], %[bp]\n\t"
        "cmovnel %[e], %[below]"
        : [entry] "+r"(entry), [bp] "+r"(BelowPrev), [below] "+r"(Below)
        : [e] "r"(E), [ne] "r"(newEntry), [nbp] "r"(newBelowPrev)
        : "cc");
    Current = 7 * E;
    *Entry = entry;
#else
    (void)Stored;
    Spread(E, Current, Entry, Below, BelowPrev);
#endif
  }
  void ClearRunning();
  void HomeCursors();

  std::vector<int32_t> ErrorsR, ErrorsG, ErrorsB;
  int32_t* ErrorR = nullptr;
  int32_t* ErrorG = nullptr;
  int32_t* ErrorB = nullptr;
  int32_t CurrentErrorR = 0, CurrentErrorG = 0, CurrentErrorB = 0;
  int32_t BelowErrorR = 0, BelowErrorG = 0, BelowErrorB = 0;
  int32_t BelowPrevErrorR = 0, BelowPrevErrorG = 0, BelowPrevErrorB = 0;
};
