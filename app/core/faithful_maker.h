// The faithful mode's maker (TEncoderMaker): the source's table colours and, when a composed frame
// may be transparent, one forward walk of the source that learns where frames turn transparent,
// which decides the disposals (ComposedTransparency in faithful_encoder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/core/frame_encoder.h"

// Setup: the screen, frame count and loop count filled in; the maker adds the source's colours.
// SourceFrames and OutputFrames: how many frames the source has and the output shows.
std::unique_ptr<TEncoderMaker> MakeFaithfulEncoderMaker(TGPImage& Source, TEncodeSetup& Setup,
                                                        uint32_t SourceFrames, size_t OutputFrames);
