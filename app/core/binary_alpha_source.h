// A source seen as a GIF can show it: every pixel opaque or clear. An APNG's or a WebP's frames
// may be partly transparent; reversed into a GIF, a pixel of alpha 128 or more becomes opaque in
// its own colour and any other clear, the rule other converters follow. Everything else is the
// wrapped source's.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/frame_source.h"

class TBinaryAlphaSource : public IFrameSource {
 public:
  // Inner is kept by reference and must outlive this object.
  explicit TBinaryAlphaSource(IFrameSource& Inner) : FInner(Inner) {}

  const TAnimationFacts& Facts() const override { return FInner.Facts(); }
  uint32_t FrameCount() const override { return FInner.FrameCount(); }
  uint32_t Width() const override { return FInner.Width(); }
  uint32_t Height() const override { return FInner.Height(); }
  std::vector<TFrameDuration> Durations() const override { return FInner.Durations(); }
  int32_t LoopCount() const override { return FInner.LoopCount(); }
  TFailure Select(uint32_t Index) override;
  const uint8_t* FrameBits() const override { return FHasFrame ? FBits.data() : nullptr; }
  // The same box as the inner source's: equal pixels stay equal under the rule.
  TPixelRect ChangedArea() const override { return FInner.ChangedArea(); }
  std::vector<uint32_t> TableColors(size_t Limit, bool& MayBeTransparent) const override {
    return FInner.TableColors(Limit, MayBeTransparent);
  }
  int64_t MemoryBudget() const override { return FInner.MemoryBudget(); }
  void DropWalkMemory() override { FInner.DropWalkMemory(); }
  void PlanWalkMemory() override { FInner.PlanWalkMemory(); }
  void PrepareBackwardWalk() override { FInner.PrepareBackwardWalk(); }
  uint64_t BackwardWalkPixels() const override { return FInner.BackwardWalkPixels(); }
  int64_t BudgetForWholeWalk() const override { return FInner.BudgetForWholeWalk(); }

  // The bytes this object holds beside the inner source (one screen).
  static int64_t HeldBytes(uint32_t Width, uint32_t Height) { return int64_t(Width) * Height * 4; }

 private:
  IFrameSource& FInner;
  std::vector<uint8_t> FBits;
  bool FHasFrame = false;
  bool FHasEverFrame = false;  // FBits holds a whole frame: later ones convert what changed
};
