// The rectangle of pixels, in a header of its own that needs nothing else, so that the
// compositor of platform/ shares it with the encoders.
#pragma once

#include <cstdint>

// A rectangle of a canvas's pixels: Left and Top inclusive, Right and Bottom exclusive; empty
// when it holds no pixel. The one rectangle of the compositor and the faithful encoder.
struct TPixelRect {
  uint32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  uint32_t Width() const { return Right > Left ? Right - Left : 0; }
  uint32_t Height() const { return Bottom > Top ? Bottom - Top : 0; }
  uint64_t Area() const { return uint64_t(Width()) * Height(); }
  bool Empty() const { return Right <= Left || Bottom <= Top; }
  // Grows to cover R as well (an empty rectangle adds nothing).
  void Join(const TPixelRect& R) {
    if (R.Empty()) return;
    if (Empty()) {
      *this = R;
      return;
    }
    Left = Left < R.Left ? Left : R.Left;
    Top = Top < R.Top ? Top : R.Top;
    Right = Right > R.Right ? Right : R.Right;
    Bottom = Bottom > R.Bottom ? Bottom : R.Bottom;
  }
  bool operator==(const TPixelRect&) const = default;
};
