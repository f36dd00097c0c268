// The memory of the backward walk: what the compositor (gif_compositor.h) keeps so that a walk
// from the last frame to the first composes each frame about once, the plan that sizes it within
// the room a budget gives, and the estimate of what a walk will compose under that plan.
//
// - Steps: step t turns frame t - 1 as displayed into frame t (the disposal of t - 1, then the
//   drawing of t). What a step changes is known once it has been drawn from frame t - 1: the
//   pixels whose value differs, in spans of a row (runs of changed pixels, gaps of up to two
//   unchanged ones joined in). Until then a step counts what its rectangles could change at most.
//   A screen recording's frames cover the screen but change a few glyphs: the spans, not the
//   rectangles, are what the walk keeps.
// - Undo log: while a jump forward records, each step leaves an entry with the old values of the
//   pixels it changes; popping the newest entry turns the canvas back into the frame before.
//   When the log does not fit its room it keeps its newest entries.
// - Checkpoints: the canvas before every K-th frame, stored as a jump passes it; an earlier frame
//   beyond the log is recomposed from the nearest one (or from a frame that draws the whole canvas
//   opaque), recording that stretch's log on the way.
// - Plan: the whole log when it fits the room (one composition a frame), else checkpoints and a
//   log in the room, charged to the budget whole when planned. A file whose steps are not known
//   yet is measured first, by the jump to its last frame with the whole room for its log: the log
//   is kept when every step fitted, and planned anew from the measured steps when not.
// - Estimate: what a walk from the last frame to the first composes under the plan, found by
//   playing the walk's rules over the steps' sizes (see Compositions).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/gif_reader.h"
#include "platform/memory_budget.h"

class TBackwardWalk : public TRowWatch {
 public:
  // Log words a rectangle of Width x Height pixels can take at most: each row's spans, their
  // pixels and a header of two words (offset and length) each.
  static uint64_t BoundWords(uint32_t Width, uint32_t Height) {
    return (uint64_t(Width) + 2) * Height;
  }
  // What one entry of the log holds besides its words.
  static constexpr int64_t kEntryBytes = 32;
  // What the walk holds per frame besides its plan (the size of every step).
  static constexpr int64_t kFrameBytes = 8;

  // Holds the size of every step and a canvas row; the budget charges them to the compositor.
  TBackwardWalk(uint32_t Frames, uint32_t Width, uint32_t Height, TMemoryBudget& Budget);
  ~TBackwardWalk() override;
  TBackwardWalk(const TBackwardWalk&) = delete;
  TBackwardWalk& operator=(const TBackwardWalk&) = delete;

  // Steps: the words of step T's entry, measured or (until then) the bound set for it.
  void SetBound(uint32_t T, uint64_t Words) { FSteps[T] = Words; }
  uint64_t StepWords(uint32_t T) const { return FSteps[T] & ~kKnown; }
  bool Known(uint32_t T) const { return (FSteps[T] & kKnown) != 0; }
  bool AllKnown() const;

  // Drops the checkpoints and the log and plans them anew in at most Room bytes of what the
  // budget has left, from the steps as known now.
  void Plan(int64_t Room);
  // For the measuring jump: no checkpoints, and the whole room for a log that records every step.
  void PlanMeasuring(int64_t Room);
  // While measuring: whether to go on. It stops once the log has lost a step (the whole log does
  // not fit) and the steps measured change more than a quarter of what their rectangles bound:
  // the bounds then tell about as much, and a file the walk must refuse is refused at once.
  bool MeasuringPaysOff() const { return !FLost || FMeasuredWords * 4 <= FMeasuredBound; }
  // After the measuring jump to frame Last: keeps the log, charged for what it holds, when it
  // holds every step up to Last; else plans anew in Room from the measured steps.
  void EndMeasuring(uint32_t Last, int64_t Room);
  // The log holds every step of a backward walk: no checkpoints, no frame looked for to start at.
  bool WholeLog() const { return FWholeLog; }
  uint32_t CheckpointInterval() const { return FCheckpointInterval; }

  // What a walk from the last frame to the first composes under the plan, in frames. Start(J):
  // frame J draws the whole canvas opaque, or is worth trying as one.
  uint64_t Compositions(const std::function<bool(uint32_t)>& Start) const;
  // Bytes of the log that holds every step: the room that walks back at a composition a frame.
  uint64_t WholeLogBytes() const;

  // Checkpoints: the canvas before frame J (J > 0).
  void StoreCheckpoint(uint32_t J, const uint32_t* Canvas);
  void RestoreCheckpoint(uint32_t J, uint32_t* Canvas) const;
  // The latest checkpoint at or before Index (0 when none: the empty canvas before frame 0).
  uint32_t CheckpointAtOrBefore(uint32_t Index) const;

  // Log. The first step a jump to frame K records, when its first step with an entry is First:
  // the newest steps that fit the room and the entry limit (every step while measuring).
  int64_t RecordFrom(int64_t First, int64_t K) const;
  bool Empty() const { return FApplied == 0; }
  uint32_t NewestFrame() const { return FUndo[FApplied - 1].Frame; }
  uint32_t OldestFrame() const { return FUndo.front().Frame; }
  void ClearLog();
  // A step with the canvas at frame T - 1: Record keeps its entry, else it is only measured (when
  // not known yet). The disposal's rows, then the drawing's (as TRowWatch), then EndStep.
  void BeginStep(uint32_t T, bool Record);
  // New null: the row is cleared to transparent.
  void DisposalRow(uint64_t Offset, const uint32_t* Old, const uint32_t* New, uint32_t N) {
    Diff(Offset, Old, New, N);
  }
  void EndDisposal() { FDrawAt = FTop; }
  void Before(uint64_t Offset, const uint32_t* Pixels, uint32_t N) override;
  void After(uint64_t Offset, const uint32_t* Pixels, uint32_t N) override;
  void EndStep();
  // Undoes the newest entry on Canvas: the canvas shows the frame before it. The entry swaps its
  // pixels with the canvas, so that it can be done again (Redo) until the next step is recorded.
  void Pop(uint32_t* Canvas);
  // Whether the entry popped last is the step to frame T; Redo does it again on Canvas.
  bool CanRedo(uint32_t T) const { return FApplied < FUndo.size() && FUndo[FApplied].Frame == T; }
  void Redo(uint32_t* Canvas);

  // Bytes held as far as touched; and what the checkpoints and the log have taken from the budget.
  int64_t MemoryInUse() const;
  int64_t Charged() const { return FCheckpointCharge.Bytes() + FUndoCharge.Bytes(); }

 private:
  struct TArena;
  struct TUndo {
    uint32_t Frame;
    uint64_t Offset, DrawAt, End;  // words: the disposal's spans, then the drawing's
  };
  static constexpr uint64_t kKnown = uint64_t(1) << 63;

  void Drop();
  // Forgets the popped entries before the log changes.
  void DropRedo();
  void Diff(uint64_t Offset, const uint32_t* Old, const uint32_t* New, uint32_t N);
  void MakeRoom(uint64_t Words);
  uint64_t ChunkWords(uint32_t Interval) const;
  void Charge(uint64_t Checkpoints, uint64_t LogWords, size_t Entries);
  uint64_t Capacity() const;
  int64_t Spare(int64_t Room) const;

  const uint32_t FFrames;
  const uint64_t FCanvas;  // pixels
  TBudgetAccount FCheckpointCharge, FUndoCharge;
  std::vector<uint64_t> FSteps;

  uint32_t FCheckpointInterval = 1;
  uint32_t FCheckpointLimit = 0;
  std::unique_ptr<TArena> FCheckpointArena;
  std::map<uint32_t, uint32_t> FCheckpoints;  // frame j -> slot holding the canvas before j

  bool FWholeLog = true;
  bool FMeasuring = false;
  bool FLost = false;  // the log has dropped a step since it was planned
  uint64_t FMeasuredWords = 0, FMeasuredBound = 0;
  std::unique_ptr<TArena> FUndoArena;
  uint64_t FLogWords = 0;  // the log's room, in words
  // Oldest first; the last one applied turns the canvas into the frame before. Entries past
  // FApplied were popped and can be done again.
  std::vector<TUndo> FUndo;
  size_t FApplied = 0;
  uint64_t FTop = 0;  // words in use
  size_t FEntryLimit = 0;

  // The step in progress.
  uint32_t FStep = 0;
  bool FStepping = false, FRecording = false, FOverflow = false;
  uint64_t FStepStart = 0, FDrawAt = 0, FCount = 0;
  std::vector<uint32_t> FRowBefore;  // the canvas row a drawing is about to change
};
