#include "app/core/faithful/frame_merge.h"

namespace faithful {

namespace {

uint32_t PlayedDelay(uint32_t Delay) {
  return Delay < 2 ? 10 : Delay;
}

}  // namespace

bool MergeKeepsTime(uint32_t A, uint32_t B) {
  return A + B <= 65535 && PlayedDelay(A) + PlayedDelay(B) == PlayedDelay(A + B);
}

void TFrameMerger::Begin(uint32_t FrameCount) {
  FFrameCount = FrameCount;
  FTaken = 0;
  FHeld.reset();
}

std::unique_ptr<TFaithfulJob> TFrameMerger::Skipped(uint32_t OutputIndex) {
  auto job = std::make_unique<TFaithfulJob>();
  job->OutputIndex = OutputIndex;
  job->Skip = true;
  return job;
}

std::unique_ptr<TFaithfulJob> TFrameMerger::Take(std::unique_ptr<TFaithfulJob> Job) {
  // Frames past the count told are written as they come.
  if (FTaken >= FFrameCount) return Job;
  ++FTaken;
  std::unique_ptr<TFaithfulJob> out;
  // With the held frame kept on screen, a frame that changes nothing shows its picture.
  if (FHeld && Job->DrawsNothing && FHeld->Disposal == dmNoDisposal &&
      MergeKeepsTime(FHeld->Delay, Job->Delay)) {
    FHeld->Delay = uint16_t(FHeld->Delay + Job->Delay);
    out = Skipped(Job->OutputIndex);
  } else {
    // The delay a decoder that carries delays over assumes is the one written before.
    if (FHeld) Job->AssumedDelay = FHeld->Delay;
    out = FHeld ? std::move(FHeld) : Skipped(Job->OutputIndex);
    FHeld = std::move(Job);
  }
  if (FTaken == FFrameCount) {
    out->MemoryBytes += FHeld->MemoryBytes;
    out->Then = std::move(FHeld);
  }
  return out;
}

}  // namespace faithful
