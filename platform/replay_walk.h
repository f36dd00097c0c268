// Frames in any order from a source that only goes forward (a decoder whose Select(i) is cheap for
// the frame after the current one, or for frame 0 as a restart): the walk replays the source
// from the nearest saved state and keeps copies of the frames it passes, so that a walk from the
// last frame to the first composes each frame about twice in bounded memory.
//
// - Segments: a replay towards frame i keeps the K frames up to i (BGRA copies), so the K - 1
//   frames before i come from memory.
// - Checkpoints: a source that can save its state (IForwardState) is saved every C frames as a
//   replay passes them; a replay starts from the latest checkpoint at or before its frame, else
//   from frame 0. A source without saved states replays from frame 0: N^2 / (2K) compositions for
//   a walk backwards.
// - Plan: every frame kept when they fit the room; else the C and K that compose least in it
//   (about sqrt(N x state / frame) checkpoints apart with saved states). The room is what the
//   budget has left, of a shared budget at most a quarter of its limit (as for GIFs). With no
//   room at all the walk still works, composing the most.
// - Changed areas: a step forward of the source gives its own; the walk keeps each frame's box
//   against the frame before it, and a jump joins the boxes it crosses (the whole screen where
//   one is not known yet).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/frame_source.h"
#include "platform/memory_budget.h"

// A forward source that can save where it is and come back to it.
class IForwardState {
 public:
  virtual ~IForwardState() = default;
  // Bytes of one saved state (the same for every frame).
  virtual size_t StateBytes() const = 0;
  // Saves what composing the frames after the current one needs. Needs a current frame.
  virtual void SaveState(uint8_t* Buffer) const = 0;
  // Comes back to a state saved when frame J was current: Select(J + 1) is then cheap, its
  // ChangedArea is against frame J, and nothing is current until it (FrameBits null).
  virtual void RestoreState(const uint8_t* Buffer) = 0;
};

class TReplayWalk final : public IFrameSource {
 public:
  // Walks Inner, charging what it keeps to Budget (the budget Inner charges too). Shared: other
  // holders use Budget as well, so the walk takes at most a quarter of it.
  TReplayWalk(std::unique_ptr<IFrameSource> Inner, TMemoryBudget& Budget, bool Shared);
  ~TReplayWalk() override;
  TReplayWalk(const TReplayWalk&) = delete;
  TReplayWalk& operator=(const TReplayWalk&) = delete;

  const TAnimationFacts& Facts() const override { return FInner->Facts(); }
  uint32_t FrameCount() const override { return FFrames; }
  uint32_t Width() const override { return FInner->Width(); }
  uint32_t Height() const override { return FInner->Height(); }
  std::vector<TFrameDuration> Durations() const override { return FInner->Durations(); }
  int32_t LoopCount() const override { return FInner->LoopCount(); }
  std::vector<uint32_t> TableColors(size_t Limit, bool& MayBeTransparent) const override {
    return FInner->TableColors(Limit, MayBeTransparent);
  }

  TFailure Select(uint32_t Index) override;
  const uint8_t* FrameBits() const override { return FBits; }
  TPixelRect ChangedArea() const override { return FChanged; }

  int64_t MemoryBudget() const override { return FBudget.Limit(); }
  void DropWalkMemory() override;
  void PlanWalkMemory() override;
  void PrepareBackwardWalk() override;
  uint64_t BackwardWalkPixels() const override;
  int64_t BudgetForWholeWalk() const override;

  IFrameSource& Inner() { return *FInner; }
  // The plan: frames a segment keeps, frames between checkpoints (0: none), and what is charged.
  uint32_t SegmentFrames() const { return FSegment; }
  uint32_t CheckpointInterval() const { return FInterval; }
  int64_t Charged() const { return FCharge.Bytes(); }
  // Frames the inner source composed through the walk.
  uint64_t Compositions() const { return FCompositions; }
  // The failure of PrepareBackwardWalk, which cannot return one (none when it went well).
  const TFailure& PrepareFailure() const { return FPrepareFailure; }

 private:
  struct TPlan {
    uint32_t Segment = 0, Interval = 0;
    int64_t Bytes = 0;
  };
  TPlan BestPlan(int64_t Room) const;
  uint64_t WalkCompositions(const TPlan& Plan) const;
  int64_t Room() const;
  void Apply(const TPlan& Plan);
  void ReleaseMemory();
  TFailure StepInner(uint32_t Index);
  TFailure Replay(uint32_t Index);
  uint8_t* SlotOf(uint32_t Index);
  bool Cached(uint32_t Index) const;
  void Keep(uint32_t Index, uint32_t Target);
  TPixelRect AreaBetween(int64_t From, uint32_t To) const;

  std::unique_ptr<IFrameSource> FInner;
  IForwardState* FState;  // null when the inner cannot save its state
  TMemoryBudget& FBudget;
  const bool FShared;
  const uint32_t FFrames;
  const size_t FFrameBytes;
  TBudgetAccount FCharge;       // boxes, segment and checkpoints
  TBudgetAccount FKeepCurrent;  // the current frame's copy kept while the walk holds nothing

  std::vector<TPixelRect> FBoxes;  // frame j against frame j - 1
  std::vector<bool> FBoxKnown;

  uint32_t FSegment = 0, FInterval = 0;
  std::vector<uint8_t> FSlots;        // FSegment frames, frame j in slot j % FSegment
  int64_t FLow = 0, FHigh = -1;       // the frames the slots hold
  std::vector<uint8_t> FCheckpoints;  // the state before frame c*FInterval in slot c - 1
  std::vector<bool> FHaveCheckpoint;
  std::vector<uint8_t> FCurrentCopy;  // the current frame when the plan holds no slot for it

  int64_t FInnerAt = -1;     // the frame the inner shows (or was restored after); -1: none
  bool FInnerShows = false;  // FInnerAt is shown (not a restored state)
  int64_t FSelected = -1;
  const uint8_t* FBits = nullptr;
  TPixelRect FChanged;
  uint64_t FCompositions = 0;
  bool FPrepared = false;
  TFailure FPrepareFailure;
};
