#include "app/core/faithful/global_table.h"

#include <algorithm>

#include "app/core/faithful/color_set.h"
#include "app/core/faithful/faithful_maker.h"
#include "gif/gif_model.h"

namespace faithful {

namespace {

// The source's colours in their order (the most used first, when the setup knows), once each.
std::vector<uint32_t> Distinct(const std::vector<uint32_t>& Colors) {
  std::vector<uint32_t> colors, seen;
  for (uint32_t c : Colors) {
    const auto at = std::lower_bound(seen.begin(), seen.end(), c);
    if (at != seen.end() && *at == c) continue;
    seen.insert(at, c);
    colors.push_back(c);
  }
  return colors;
}

}  // namespace

int TGlobalTable::IndexOf(uint32_t C) const {
  const auto at =
      std::lower_bound(ByColor.begin(), ByColor.end(), std::pair<uint32_t, uint8_t>{C, 0});
  return at != ByColor.end() && at->first == C ? int(at->second) : -1;
}

TGlobalTable ChooseGlobalTable(const TFaithfulSetup& Setup, bool AnyClear) {
  TGlobalTable table;
  std::vector<uint32_t> colors = Distinct(Setup.SourceColors);
  const size_t needed = colors.size() + (AnyClear ? 1 : 0);
  table.AllExact = !colors.empty() && needed <= kMaxColors;
  // Too many colours for one table: the first frame's then, which its neighbours likely share.
  if (colors.empty() || colors.size() > kMaxColors) colors = Setup.FirstColors;
  if (colors.empty() || colors.size() > kMaxColors) return table;
  // The colours most frames draw first: a frame that draws with the first entries only codes in
  // fewer bits. A frame takes the first entry it does not draw as its transparent index, so a
  // transparent slot comes last, for the frames that draw every colour. It is taken where a
  // transparent source needs it, where it does not widen the table (unchanged pixels can then
  // show through), and where frames that draw every colour leave enough pixels to show through
  // (about eight per byte saved) that it pays for a table twice the size, or for local tables of
  // their own otherwise.
  table.Colors = colors;
  for (size_t i = 0; i < colors.size(); ++i) table.ByColor.push_back({colors[i], uint8_t(i)});
  std::sort(table.ByColor.begin(), table.ByColor.end());
  const int bits = TGIFColorMap::BitsPerPixelOfCount(int(colors.size()));
  const bool free = TGIFColorMap::BitsPerPixelOfCount(int(colors.size()) + 1) == bits;
  const bool pays = colors == Setup.SourceColors && Setup.UnchangedDrawingAll >= uint64_t(24)
                                                                                     << bits;
  if (colors.size() < kMaxColors && (AnyClear || free || pays)) table.Colors.push_back(0);
  return table;
}

}  // namespace faithful
