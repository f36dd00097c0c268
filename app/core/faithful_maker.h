// The faithful mode's maker (TEncoderMaker): the source's table colours and, when a composed frame
// may be transparent or the tables hold at most 256 colours, one forward walk of the source that
// learns where frames turn transparent, which decides the disposals, and which colours the frames
// draw, which decides the global table (ComposedTransparency in faithful_encoder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/frame_encoder.h"

// Setup: the screen, frame count and loop count filled in; the maker adds the source's colours.
// SourceFrames and OutputFrames: how many frames the source has and the output shows.
std::unique_ptr<TEncoderMaker> MakeFaithfulEncoderMaker(TGPImage& Source, TEncodeSetup& Setup,
                                                        uint32_t SourceFrames, size_t OutputFrames);

// Whether the maker walks the source forward once before the output's first frame: to learn where
// frames turn transparent, or which of the tables' colours the frames draw.
bool Walks(const TEncodeSetup& Setup);
// What the maker adds to Setup (from MakeFaithfulEncoderMaker) for the output that shows the source
// frames Order[0], Order[1], ...: where frames turn transparent and the colours they draw, by that
// walk; else the first output frame's colours.
void FaithfulSetup(TGPImage& Source, TEncodeSetup& Setup, const std::vector<uint32_t>& Order);
