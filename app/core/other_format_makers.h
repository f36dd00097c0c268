// The makers (frame_encoder.h) of the outputs in the other formats than GIF: animated WebP and
// APNG, each playing its source backwards exactly (WebP lossless where the source is, or a GIF;
// else lossy within 40 dB a frame).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/frame_encoder.h"
#include "platform/frame_source.h"

// The maker of Output for the frames Order of Source, every duration divided by Speed; null in a
// build that writes GIFs only.
std::unique_ptr<TEncoderMaker> MakeOtherFormatMaker(TAnimationFormat Output, IFrameSource& Source,
                                                    const std::vector<uint32_t>& Order,
                                                    double Speed);
