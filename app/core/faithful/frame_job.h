// The work the planner hands to the frame writer for one output frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/frame_encoder.h"
#include "gif/gif_types.h"

namespace faithful {

struct TFaithfulJob : TFrameJob {
  uint32_t Left = 0, Top = 0, Width = 0, Height = 0;
  uint16_t Delay = 0;
  TDisposalMethod Disposal = dmNoDisposal;
  int32_t Loops = -1;  // the looping extension this frame carries, or -1
  // The delay a decoder assumes for this frame when it has no graphic control extension: some
  // reset it to 0, others carry the previous frame's over; only a delay both agree on may go
  // without one.
  uint16_t AssumedDelay = 0;
  std::vector<uint32_t> Pixels;  // the rectangle, rows top to bottom
  // 1 where the pixel is on screen already and may be left to show through; empty: none is.
  std::vector<uint8_t> Unchanged;
  // Some of those show approximations of a quantized frame: drawing them again would change what
  // is displayed where the picture stands still (crawling dither noise), so they must show through.
  bool KeepsApproximations = false;
  // The frame has a transparent index even when none of its pixels is transparent.
  bool DeclaresTransparency = false;
  // The frame changes nothing on screen (its rectangle is one pixel that shows what is there).
  bool DrawsNothing = false;
  // Written as nothing: a frame merged into the one before it.
  bool Skip = false;
  // The frame written after this one, in the same job.
  std::unique_ptr<TFaithfulJob> Then;
};

}  // namespace faithful
