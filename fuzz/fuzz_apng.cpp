// Any bytes as an APNG file: read within a small memory budget, walked from the last frame to the
// first through the replay walk and then in an order the input picks. A failure must come with a
// cause; a success must give pixels, transparent ones all 0, and stay within the budget.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/apng_reader.h"
#include "platform/replay_walk.h"

namespace {
constexpr int64_t kBudget = int64_t(8) << 20;
constexpr uint64_t kWorkLimit = uint64_t(1) << 24;
// Large inputs add no new structure, only time.
constexpr size_t kMaxInput = size_t(1) << 18;

void Require(bool Condition) {
  if (!Condition) std::abort();
}

void CheckFrame(const TReplayWalk& Walk, const TMemoryBudget& Budget, const TFailure& Failure) {
  Require(Budget.InUse() <= Budget.Limit());
  if (Failure) {
    Require(!Failure.Cause.empty());
    return;
  }
  const uint8_t* bits = Walk.FrameBits();
  Require(bits != nullptr);
  const size_t pixels = size_t(Walk.Width()) * Walk.Height();
  for (size_t p = 0; p < pixels; ++p)
    if (bits[4 * p + 3] == 0) Require((bits[4 * p] | bits[4 * p + 1] | bits[4 * p + 2]) == 0);
  const TPixelRect box = Walk.ChangedArea();
  Require(box.Empty() || (box.Right <= Walk.Width() && box.Bottom <= Walk.Height()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  TMemoryBudget budget(kBudget);
  TApngReader::TLimits limits;
  limits.SharedBudget = &budget;
  limits.MaxPixels = kWorkLimit;
  auto reader = std::make_unique<TApngReader>(limits);
  const bool animated = IsAnimatedPng(Data, Size);
  if (TFailure failure = reader->LoadMemory(Data, Size)) {
    Require(!failure.Cause.empty());
    Require(reader->FrameCount() == 0 && reader->MemoryInUse() == 0);
    Require(budget.InUse() == 0);
    return 0;
  }
  Require(animated);
  const uint32_t n = reader->FrameCount();
  Require(n > 0 && reader->Width() > 0 && reader->Height() > 0);
  Require(reader->Durations().size() == n);
  TReplayWalk walk(std::move(reader), budget, true);
  walk.PrepareBackwardWalk();
  for (uint32_t k = n; k-- > 0;) CheckFrame(walk, budget, walk.Select(k));
  for (size_t i = 0; i < Size && i < 16; ++i) CheckFrame(walk, budget, walk.Select(Data[i] % n));
  return 0;
}
