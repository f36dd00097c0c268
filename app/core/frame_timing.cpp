/*
 * Converts source durations into GIF centiseconds, scales GIF delays by a playback speed, and
 * lists the output durations by looking up each frame of the order.
 */
#include "app/core/frame_timing.h"

#include <algorithm>
#include <cmath>

uint16_t Centiseconds(const TFrameDuration& Duration) {
  // A zero denominator counts Num as centiseconds; otherwise it rounds to nearest, e.g. 1/30 s
  // gives (100 + 15) / 30 = 3.
  const uint64_t den = Duration.Den ? Duration.Den : 100;
  return uint16_t(std::min<uint64_t>((uint64_t(Duration.Num) * 100 + den / 2) / den, 65535));
}

uint32_t ScaledDelay(uint32_t Delay, double Speed, uint32_t& Raised) {
  if (Speed == 1) return Delay;
  // Delay 4 at Speed 3 gives round(1.33) = 1, so Raised goes up and the result is clamped to 2.
  const double scaled = std::round((Delay < 2 ? 10 : Delay) / Speed);
  Raised += scaled < 2;
  return uint32_t(std::clamp(scaled, 2.0, 65535.0));
}

std::vector<TFrameDuration> OutputDurations(const std::vector<TFrameDuration>& Source,
                                            const std::vector<uint32_t>& Order, double Speed) {
  std::vector<TFrameDuration> out;
  out.reserve(Order.size());
  for (uint32_t index : Order) {
    // An index past the source's list gets 0/1000.
    TFrameDuration d = index < Source.size() ? Source[index] : TFrameDuration{0, 1000};
    if (Speed != 1) d.Num = uint32_t(std::min(std::round(d.Num / Speed), 4294967295.0));
    out.push_back(d);
  }
  return out;
}
