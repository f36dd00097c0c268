// The faithful mode's planner: in output order, what each frame writes (its rectangle, disposal,
// the pixels it may leave to show through), keeping what the screen shows between frames.
//
// A frame draws the rectangle of pixels that differ from what the screen shows. A pixel can only
// turn transparent where the previous frame is cleared on disposal, and a frame planned in order
// cannot see the next one; so the screen is never left with an opaque pixel where the next frame
// may be transparent: a frame that shows one takes disposal 2 (clear to transparent) or 3
// (restore) over a rectangle that covers them all, the others disposal 1 (keep). Where those
// places are is told by the setup (TransparentPixels and ClearBounds), else every pixel counts as
// one when the source may be transparent. A quantized frame leaves pixels on screen that only
// approximate the source; the next frame of at most 256 colours draws them again, so that it is
// exact, while a frame of more colours leaves them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/faithful/color_set.h"
#include "app/core/faithful/frame_job.h"

struct TFaithfulSetup;
class TThreadPool;

namespace faithful {

class TPlanner {
 public:
  // Takes the setup's TransparentPixels and ClearBounds; the screen starts fully transparent.
  void Begin(const TEncodeSetup& Setup, TFaithfulSetup& Faithful);
  // Whether some composed frame may have a transparent pixel (after Begin).
  bool AnyClear() const { return FAnyClear; }
  // Every composed frame fits in 256 colours, so that none needs its colours counted (told after
  // Begin, before the first frame).
  void SetAllExact(bool AllExact);
  std::unique_ptr<TFaithfulJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex);
  // What the planner holds at most for such a setup.
  static int64_t StateBytes(const TEncodeSetup& Setup, const TFaithfulSetup& Faithful);

 private:
  // The rectangle of what differs from the screen, the one around opaque pixels the next frame
  // may need transparent, and whether what the screen showed there before was transparent.
  struct TChanges {
    TPixelRect Changed, Clear;
    bool Restorable = true;
  };
  // What a clearing frame's rectangle showed before it, and how many of the frame's pixels
  // restoring it or clearing it would leave in place.
  struct TBefore {
    std::vector<uint32_t> Pixels;
    std::vector<uint8_t> Approx;
    size_t KeptByRestore = 0, KeptByClear = 0;
  };

  // The steps of Plan. CountColors: whether the frame fits in 256 colours (it updates FPrevious
  // and FHistogram). TakeRect copies the job's rectangle into it and onto FBase.
  // MarkApproximations keeps FApprox; ChooseDisposal picks restore or clear for a clearing frame.
  bool CountColors(const TComposedFrame& Frame);
  TChanges FindChanges(const TComposedFrame& Frame, uint32_t OutputIndex) const;
  // The part of the screen where Frame may differ from a copy of the frame before it that is
  // stale in Stale: what the frame changed (as told) and Stale, on the screen.
  TPixelRect Scope(const TComposedFrame& Frame, const TPixelRect& Stale) const;
  TBefore TakeRect(const TComposedFrame& Frame, TFaithfulJob& Job, bool ExactFrame);
  void MarkApproximations(const TPixelRect& Rect, bool ExactFrame);
  void ChooseDisposal(TFaithfulJob& Job, bool Restorable, const TBefore& Before);
  void Fill(std::vector<uint8_t>& Mask, const TPixelRect& R, uint8_t Value) const;
  // Into how many bands on the pool a comparison of so many pixels goes (1: none).
  uint32_t Bands(uint64_t Pixels) const;
  void Count(uint32_t Color, int Delta);

  TThreadPool* FPool = nullptr;  // where large frames are compared in bands
  uint32_t FWidth = 0, FHeight = 0;
  int32_t FLoopCount = -1;
  bool FAllExact = false;
  uint16_t FPreviousDelay = 0;  // of the frame planned last

  // Where a composed frame can be transparent (empty: nowhere), what the screen shows before the
  // next frame (the composed colours; 0 transparent), the pixels it shows only approximately and
  // their bounding box.
  std::vector<uint8_t> FMayClear;
  bool FAnyClear = false;
  std::vector<TPixelRect> FBounds;
  std::vector<uint32_t> FBase;
  // Where FBase may differ from the frame planned last (all of it before the first frame): what
  // that frame's disposal did.
  TPixelRect FBaseStale;
  std::vector<uint8_t> FApprox;
  TPixelRect FApproxRect;
  // Kept only when a frame may exceed 256 colours: the previous composed frame and how many of
  // its pixels have each colour.
  std::vector<uint32_t> FPrevious;
  TPixelRect FPreviousStale;  // where FPrevious is not the frame planned last
  TColorCount FHistogram;
};

}  // namespace faithful
