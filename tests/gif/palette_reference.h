// The reference the nearest-colour structures are held to: a plain scan of the palette for the
// smallest squared red-green-blue distance, the lowest index among equal distances.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/graphics.h"

namespace palettereference {

inline uint32_t LinearNearest(const std::vector<TPaletteEntry>& Palette, TColor Color) {
  uint32_t best = 0;
  int bestDist = 1 << 30;
  for (uint32_t i = 0; i < Palette.size(); ++i) {
    int dr = Palette[i].peRed - GetRValue(Color), dg = Palette[i].peGreen - GetGValue(Color),
        db = Palette[i].peBlue - GetBValue(Color);
    int d = dr * dr + dg * dg + db * db;
    if (d < bestDist) bestDist = d, best = i;
  }
  return best;
}

}  // namespace palettereference
