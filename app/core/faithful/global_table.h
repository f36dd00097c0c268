// The faithful output's global colour table, decided from the setup alone before the first frame
// (so that the header can be streamed): the colours the frames draw, those most frames draw first,
// and a transparent slot after them where that pays.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct TFaithfulSetup;

namespace faithful {

struct TGlobalTable {
  // 0xFFRRGGBB in table order; a transparent slot is 0. Empty: no global table.
  std::vector<uint32_t> Colors;
  // Every composed frame fits in 256 colours: no frame can be quantized.
  bool AllExact = false;

  // The colour's index in the table, or -1.
  int IndexOf(uint32_t C) const;

  // Colour and index, by colour.
  std::vector<std::pair<uint32_t, uint8_t>> ByColor;
};

// AnyClear: some composed frame has a transparent pixel.
TGlobalTable ChooseGlobalTable(const TFaithfulSetup& Setup, bool AnyClear);

}  // namespace faithful
