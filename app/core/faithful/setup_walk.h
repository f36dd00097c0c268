// The faithful mode's setup walk: one forward walk of the source before the output's first frame,
// which learns where composed frames turn transparent (that decides the disposals) and which
// colours the frames draw and where (that decides the global table and its order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pixel_rect.h"

class IFrameSource;

// A set of positions in TComposedTransparency::Colors.
using TColorBits = std::array<uint64_t, 4>;

// Where the composed frames of Source are transparent, found by walking its frames forward once:
// Pixels as the setup's TransparentPixels; per step from source frame j to j + 1, the box around
// the pixels that turn opaque (Filled[j]) and those that turn transparent (Emptied[j]); Colors,
// the opaque colours the composed frames show, the most drawn first (a pixel counts each time it
// changes, as frames draw only what changed; a tighter SourceColors than the tables'), or empty
// when there are more than 256, and then LastColors, those of the last frame when they fit in 256
// (the setup's FirstColors of a reversal). With Colors, per step the colours frame j shows where
// frame j + 1 differs (Departing[j]) and those frame j + 1 shows there (Arriving[j]): what a
// frame drawn after the other draws; how many pixels differ (ChangedCount[j]) in what box
// (Changed[j]); and the colours of the first and the last frame (Ends). Leaves the last frame
// selected: a backward walk readied before (TGPImage::PrepareBackwardWalk) starts there, the way
// back recorded as the walk went. Empty when Source cannot give every frame.
struct TComposedTransparency {
  std::vector<uint8_t> Pixels;
  std::vector<TPixelRect> Filled, Emptied;
  std::vector<uint32_t> Colors, LastColors;
  std::vector<TColorBits> Departing, Arriving, Ends;
  std::vector<TPixelRect> Changed;
  std::vector<uint32_t> ChangedCount;
};
TComposedTransparency ComposedTransparency(IFrameSource& Source);
// The opaque colours of a composed frame of Count pixels, the most used first; empty when there
// are more than 256.
std::vector<uint32_t> FrameColors(const uint8_t* Bgra, size_t Count);

// What ComposedTransparency and ClearBounds hold at most for a screen of Width x Height, Frames
// source frames and OutputFrames output frames.
int64_t ComposedTransparencyBytes(uint32_t Width, uint32_t Height, uint32_t Frames,
                                  size_t OutputFrames);
// The setup's ClearBounds for the output that shows the source frames Order[0], Order[1], ...
// (consecutive entries one frame apart); empty when Transparency is.
std::vector<TPixelRect> ClearBounds(const TComposedTransparency& Transparency,
                                    const std::vector<uint32_t>& Order);
// The setup's SourceColors for that output: Transparency.Colors in the order whose first entries
// serve the most frames (a frame whose colours sit early in the table codes in fewer bits):
// those that the most output frames draw first, or the most used first where that leaves the
// frames fewer bits in all. LeftByAll: the setup's UnchangedDrawingAll.
std::vector<uint32_t> RankColors(const TComposedTransparency& Transparency,
                                 const std::vector<uint32_t>& Order, uint64_t& LeftByAll);
