// Identical consecutive output frames merged into one whose delay is the sum of theirs, wherever
// every decoder then plays the file the same. A frame is held back until the next one is planned:
// a next frame that changes nothing after a frame that keeps its pixels on disposal shows the same
// picture, and joins it when the delays allow.
#pragma once

#include <cstdint>
#include <memory>

#include "app/core/faithful/frame_job.h"

namespace faithful {

// Whether a frame of delay A (centiseconds) followed by an identical one of delay B plays the
// same as one frame of A + B: browsers show delays of 0 and 1 as 10, so a merge that adds such a
// delay, or makes one of them count, changes how long the picture stands.
bool MergeKeepsTime(uint32_t A, uint32_t B);

class TFrameMerger {
 public:
  // FrameCount: how many frames will be taken; the last one takes the held frame with it.
  void Begin(uint32_t FrameCount);
  // The next planned frame in; what to encode in its place out: the frame held before it (a
  // skipped job for the first frame, or where the new one joined the held one), and with the
  // last frame also the frame still held (as its Then).
  std::unique_ptr<TFaithfulJob> Take(std::unique_ptr<TFaithfulJob> Job);

 private:
  static std::unique_ptr<TFaithfulJob> Skipped(uint32_t OutputIndex);

  uint32_t FFrameCount = 0, FTaken = 0;
  std::unique_ptr<TFaithfulJob> FHeld;
};

}  // namespace faithful
