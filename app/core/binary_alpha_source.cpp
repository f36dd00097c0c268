/*
 * Select has the wrapped source select a frame, then copies its BGRA pixels into FBits: alpha 128
 * or more keeps the colour with alpha 255, and anything lower becomes four zero bytes.
 */
#include "app/core/binary_alpha_source.h"

#include <cstring>

TFailure TBinaryAlphaSource::Select(uint32_t Index) {
  // Cleared first, so a failed inner Select leaves FrameBits null.
  FHasFrame = false;
  if (TFailure failure = FInner.Select(Index)) return failure;
  const uint8_t* in = FInner.FrameBits();
  const size_t bytes = size_t(Width()) * Height() * 4;
  FBits.resize(bytes);
  if (in) {
    const TPixelRect changed = ChangedArea();
    // The first frame, or a changed box reaching past the screen, converts everything; later
    // frames reuse FBits outside the box.
    const bool whole = !FHasEverFrame || changed.Right > Width() || changed.Bottom > Height();
    const TPixelRect area = whole ? TPixelRect{0, 0, Width(), Height()} : changed;
    for (uint32_t y = area.Top; y < area.Bottom; ++y) {
      const size_t row = (size_t(y) * Width() + area.Left) * 4;
      const uint8_t* from = in + row;
      uint8_t* to = FBits.data() + row;
      for (uint32_t x = area.Left; x < area.Right; ++x, from += 4, to += 4) {
        if (from[3] >= 128) {
          std::memcpy(to, from, 3);
          to[3] = 255;
        } else {
          std::memset(to, 0, 4);
        }
      }
    }
  }
  FHasFrame = in != nullptr;
  FHasEverFrame |= FHasFrame;
  return {};
}
