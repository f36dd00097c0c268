#include "platform/replay_walk.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

// What a frame's composition counts at least, in pixels (as the readers' work limits count).
constexpr uint64_t kFrameWorkFloor = 16384;
// What the walk keeps per frame besides its plan: the changed box and whether it is known.
constexpr int64_t kBoxBytes = int64_t(sizeof(TPixelRect)) + 1;

// Compositions that walk an interval of L frames backwards from its end, replaying from its start
// and keeping K frames a replay: the replays end at L - 1, L - 1 - K, ...
uint64_t IntervalCompositions(uint64_t L, uint64_t K) {
  if (L == 0) return 0;
  if (K == 0) return L * (L + 1) / 2;
  const uint64_t m = (L + K - 1) / K;
  return m * L - K * m * (m - 1) / 2;
}

}  // namespace

TReplayWalk::TReplayWalk(std::unique_ptr<IFrameSource> Inner, TMemoryBudget& Budget, bool Shared)
    : FInner(std::move(Inner)),
      FState(dynamic_cast<IForwardState*>(FInner.get())),
      FBudget(Budget),
      FShared(Shared),
      FFrames(FInner->FrameCount()),
      FFrameBytes(size_t(FInner->Width()) * FInner->Height() * 4),
      FCharge(Budget),
      FKeepCurrent(Budget) {
  if (FState && FState->StateBytes() == 0) FState = nullptr;
  // The boxes are small; without room for them a jump changes the whole screen.
  if (FCharge.TrySet(kBoxBytes * int64_t(FFrames))) {
    try {
      FBoxes.resize(FFrames);
      FBoxKnown.resize(FFrames, false);
    } catch (const std::bad_alloc&) {
      FBoxes.clear();
      FBoxKnown.clear();
      FCharge.Clear();
    }
  }
  PlanWalkMemory();
}

TReplayWalk::~TReplayWalk() = default;

// ---------------------------------------------------------------------------------------------
// The plan

int64_t TReplayWalk::Room() const {
  const int64_t ours = FCharge.Bytes() - int64_t(FBoxes.size()) * kBoxBytes;
  const int64_t room = std::max<int64_t>(0, FBudget.Available() + ours);
  return FShared ? std::min(room, FBudget.Limit() / 4) : room;
}

uint64_t TReplayWalk::WalkCompositions(const TPlan& Plan) const {
  const uint64_t n = FFrames;
  if (n == 0) return 0;
  const uint64_t c = Plan.Interval ? Plan.Interval : n;
  return (n / c) * IntervalCompositions(c, Plan.Segment) +
         IntervalCompositions(n % c, Plan.Segment);
}

TReplayWalk::TPlan TReplayWalk::BestPlan(int64_t Room) const {
  const uint64_t n = FFrames, f = std::max<uint64_t>(FFrameBytes, 1);
  const uint64_t room = uint64_t(std::max<int64_t>(Room, 0));
  if (n == 0) return {};
  if (n <= room / f) return {uint32_t(n), 0, int64_t(n * f)};
  // A segment of one frame saves nothing: the replay's last frame is the inner's current one.
  auto segment = [](uint64_t K) { return K == 1 ? 0 : K; };
  const uint64_t alone = segment(room / f);
  TPlan best{uint32_t(alone), 0, int64_t(alone * f)};
  uint64_t bestCost = WalkCompositions(best);
  if (!FState) return best;
  const uint64_t s = FState->StateBytes();
  for (uint64_t c = 1; c < n; ++c) {
    const uint64_t checkpoints = (n - 1) / c;
    if (checkpoints > room / s) continue;
    const uint64_t k = segment(std::min(c, (room - checkpoints * s) / f));
    const TPlan plan{uint32_t(k), uint32_t(c), int64_t(k * f + checkpoints * s)};
    const uint64_t cost = WalkCompositions(plan);
    if (cost < bestCost || (cost == bestCost && plan.Bytes < best.Bytes)) {
      best = plan;
      bestCost = cost;
    }
  }
  return best;
}

void TReplayWalk::ReleaseMemory() {
  // The current frame stays: a copy when it lies in a slot.
  if (FBits && !FSlots.empty() && FBits >= FSlots.data() && FBits < FSlots.data() + FSlots.size()) {
    FKeepCurrent.TrySet(int64_t(FFrameBytes));  // kept even when refused: one frame
    try {
      FCurrentCopy.assign(FBits, FBits + FFrameBytes);
      FBits = FCurrentCopy.data();
    } catch (const std::bad_alloc&) {
      FBits = nullptr;
      FSelected = -1;
    }
  }
  FSlots = std::vector<uint8_t>();
  FCheckpoints = std::vector<uint8_t>();
  FHaveCheckpoint = std::vector<bool>();
  FLow = 0;
  FHigh = -1;
  FSegment = FInterval = 0;
  FCharge.TrySet(int64_t(FBoxes.size()) * kBoxBytes);
}

void TReplayWalk::Apply(const TPlan& Plan) {
  ReleaseMemory();
  FPrepared = false;  // the checkpoints are gone: the estimate counts a walk forward again
  const int64_t base = FCharge.Bytes();
  if (Plan.Bytes <= 0 || !FCharge.TrySet(base + Plan.Bytes)) return;
  try {
    FSlots.resize(size_t(Plan.Segment) * FFrameBytes);
    if (Plan.Interval && FState) {
      const size_t count = (FFrames - 1) / Plan.Interval;
      FCheckpoints.resize(count * FState->StateBytes());
      FHaveCheckpoint.assign(count, false);
    }
  } catch (const std::bad_alloc&) {
    FSlots = std::vector<uint8_t>();
    FCheckpoints = std::vector<uint8_t>();
    FHaveCheckpoint = std::vector<bool>();
    FCharge.TrySet(base);
    return;
  }
  FSegment = Plan.Segment;
  FInterval = FCheckpoints.empty() ? 0 : Plan.Interval;
}

void TReplayWalk::DropWalkMemory() {
  Apply({});
}

void TReplayWalk::PlanWalkMemory() {
  ReleaseMemory();
  Apply(BestPlan(Room()));
}

uint64_t TReplayWalk::BackwardWalkPixels() const {
  const TPlan plan{FSegment, FInterval, 0};
  uint64_t frames = WalkCompositions(plan);
  if (FPrepared && FSelected == int64_t(FFrames) - 1) {
    // The replay that reached the last frame is done: its interval's first replay.
    const uint64_t c = FInterval ? FInterval : FFrames;
    const uint64_t last = FFrames % c ? FFrames % c : c;
    frames -= std::min(frames, last);
  } else {
    frames += FFrames;  // the walk forward that reaches the last frame first
  }
  const uint64_t pixels = std::max<uint64_t>(kFrameWorkFloor, FFrameBytes / 4);
  return frames > std::numeric_limits<uint64_t>::max() / pixels
             ? std::numeric_limits<uint64_t>::max()
             : frames * pixels;
}

int64_t TReplayWalk::BudgetForWholeWalk() const {
  const int64_t whole = int64_t(FFrames) * (int64_t(FFrameBytes) + kBoxBytes);
  const int64_t others = FBudget.InUse() - FCharge.Bytes() - FKeepCurrent.Bytes();
  return std::max(others + whole, FShared ? 4 * whole : 0);
}

// ---------------------------------------------------------------------------------------------
// Walking

uint8_t* TReplayWalk::SlotOf(uint32_t Index) {
  return FSlots.data() + size_t(Index % FSegment) * FFrameBytes;
}

bool TReplayWalk::Cached(uint32_t Index) const {
  return FSegment && int64_t(Index) >= FLow && int64_t(Index) <= FHigh;
}

// Keeps the frame the inner shows, Index, when it is one of the segment's frames up to Target.
void TReplayWalk::Keep(uint32_t Index, uint32_t Target) {
  if (!FSegment || uint64_t(Index) + FSegment <= Target) return;
  if (FHigh >= FLow && int64_t(Index) == FHigh + 1) {
    FHigh = Index;
    if (FHigh - FLow + 1 > int64_t(FSegment)) ++FLow;
  } else {
    FLow = FHigh = Index;
  }
  std::memcpy(SlotOf(Index), FInner->FrameBits(), FFrameBytes);
}

TFailure TReplayWalk::StepInner(uint32_t Index) {
  const bool consecutive = Index > 0 && FInnerAt == int64_t(Index) - 1;
  if (TFailure f = FInner->Select(Index)) {
    FInnerAt = -1;
    FInnerShows = false;
    return f;
  }
  ++FCompositions;
  FInnerAt = Index;
  FInnerShows = true;
  if (consecutive && !FBoxes.empty()) {
    FBoxes[Index] = FInner->ChangedArea();
    FBoxKnown[Index] = true;
  }
  // The state before frame c x interval, saved as the replay passes the frame before it.
  if (FInterval && (uint64_t(Index) + 1) % FInterval == 0 && Index + 1 < FFrames) {
    const size_t slot = (Index + 1) / FInterval - 1;
    if (slot < FHaveCheckpoint.size() && !FHaveCheckpoint[slot]) {
      FState->SaveState(FCheckpoints.data() + slot * FState->StateBytes());
      FHaveCheckpoint[slot] = true;
    }
  }
  return {};
}

TPixelRect TReplayWalk::AreaBetween(int64_t From, uint32_t To) const {
  const TPixelRect whole{0, 0, FInner->Width(), FInner->Height()};
  if (From < 0) return whole;
  if (From == int64_t(To)) return {};
  const uint32_t lo = uint32_t(std::min<int64_t>(From, To)),
                 hi = uint32_t(std::max<int64_t>(From, To));
  if (FBoxes.empty()) return whole;
  TPixelRect box;
  for (uint32_t j = lo + 1; j <= hi; ++j) {
    if (!FBoxKnown[j]) return whole;
    box.Join(FBoxes[j]);
  }
  return box;
}

// Replays the inner up to frame Index from the nearest start: onward from where it is, the latest
// checkpoint at or before Index, or frame 0.
TFailure TReplayWalk::Replay(uint32_t Index) {
  int64_t start = 0;
  int64_t checkpoint = -1;
  if (FInterval) {
    for (int64_t slot = int64_t(Index / FInterval) - 1; slot >= 0; --slot)
      if (FHaveCheckpoint[size_t(slot)]) {
        checkpoint = slot;
        start = (slot + 1) * int64_t(FInterval);
        break;
      }
  }
  if (FInnerAt >= 0 && FInnerAt < int64_t(Index) && FInnerAt + 1 >= start) {
    start = FInnerAt + 1;
  } else if (checkpoint >= 0) {
    FState->RestoreState(FCheckpoints.data() + size_t(checkpoint) * FState->StateBytes());
    FInnerAt = start - 1;
    FInnerShows = false;
  }
  for (int64_t k = start; k <= int64_t(Index); ++k) {
    if (TFailure f = StepInner(uint32_t(k))) {
      FLow = 0;
      FHigh = -1;
      FBits = nullptr;
      FSelected = -1;
      return f;
    }
    Keep(uint32_t(k), Index);
  }
  return {};
}

TFailure TReplayWalk::Select(uint32_t Index) {
  if (Index >= FFrames)
    return TFailure{TFailureKind::Damaged,
                    0,
                    {},
                    {},
                    {},
                    "there is no frame " + std::to_string(uint64_t(Index) + 1)};
  const int64_t previous = FSelected;
  if (!Cached(Index) && !(FInnerShows && FInnerAt == int64_t(Index)))
    if (TFailure f = Replay(Index)) return f;
  FBits = Cached(Index) ? SlotOf(Index) : FInner->FrameBits();
  if (!FCurrentCopy.empty()) {
    FCurrentCopy = std::vector<uint8_t>();
    FKeepCurrent.Clear();
  }
  FChanged = AreaBetween(previous, Index);
  FSelected = Index;
  return {};
}

void TReplayWalk::PrepareBackwardWalk() {
  FPrepareFailure = {};
  if (FFrames == 0) return;
  // A checkpoint passed without being saved (a plan made since) is saved by replaying past it.
  if (FInterval)
    for (size_t slot = 0; slot < FHaveCheckpoint.size(); ++slot)
      if (!FHaveCheckpoint[slot]) {
        const int64_t before = int64_t(slot + 1) * FInterval - 1;  // the frame it is saved at
        if (FInnerAt >= before) {
          FInnerAt = -1;  // the inner is past it: replay from an earlier checkpoint or frame 0
          FInnerShows = false;
          if (TFailure f = Replay(uint32_t(before))) {
            FPrepareFailure = f;
            return;
          }
        }
        break;
      }
  FPrepareFailure = Select(FFrames - 1);
  FPrepared = !FPrepareFailure;
}
