// How long each output frame shows: a GIF's delays in centiseconds, scaled as browsers play them,
// and the durations of the other formats, which keep their source's terms.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/frame_source.h"

// A duration in a GIF's centiseconds, to the nearest (at most 65535); a GIF source's delays as
// they are.
uint16_t Centiseconds(const TFrameDuration& Duration);

// A GIF delay scaled by Speed as browsers play it: under 2 centiseconds as 10, and never faster
// than 2 (Raised counts those that would be).
uint32_t ScaledDelay(uint32_t Delay, double Speed, uint32_t& Raised);

// The durations of the output frames that show the source frames Order, each divided by Speed
// (to the nearest unit of its denominator; 1 leaves them exactly as written).
std::vector<TFrameDuration> OutputDurations(const std::vector<TFrameDuration>& Source,
                                            const std::vector<uint32_t>& Order, double Speed);
