/*
 * Puts the GIF reader and compositor behind the frame-source interface. Load builds a fresh reader
 * charged to the current budget and lets it read the bytes. It then builds the compositor, sets it
 * up, plans its walk memory and composes frame 0. A failure at any step drops both modules and
 * keeps only a TFailure. Accessors test FCompositor, which is set only by a whole load, so FReader
 * is read only while both exist.
 */
#include "platform/gif_source.h"

#include <algorithm>
#include <limits>

#include "platform/system.h"

namespace {
const char* const kNoImage = "no image is loaded";
}  // namespace

// Negative limits are clamped to 0. A shared budget replaces the own one for every later load,
// while the own one still keeps its limit for a later return to it.
TGifFrameSource::TGifFrameSource(const TSourceLimits& Limits)
    : FMaxPixels(Limits.MaxPixels), FLoadFailure(FailureOfStatus(InvalidParameter, 0, kNoImage)) {
  FOwnBudget.SetLimit(std::max<int64_t>(Limits.MemoryBudget, 0));
  if (Limits.SharedBudget) FBudget = Limits.SharedBudget;
}

TGifFrameSource::~TGifFrameSource() {
  Clear();
}

void TGifFrameSource::Clear() {
  FCompositor.reset();  // it reads the reader's frames
  FReader.reset();
}

// ---------------------------------------------------------------------------------------------
// Loading

TFailure TGifFrameSource::LoadFile(const std::string& FileName) {
  return Load([&](TGifReader& Reader) { return Reader.LoadFile(FileName); });
}

TFailure TGifFrameSource::LoadMemory(const uint8_t* Data, size_t Size) {
  return Load([&](TGifReader& Reader) { return Reader.LoadMemory(Data, Size); });
}

TFailure TGifFrameSource::LoadBytes(std::vector<uint8_t>&& Bytes) {
  return Load([&](TGifReader& Reader) { return Reader.LoadMemory(std::move(Bytes)); });
}

// The read callbacks capture their arguments by reference, which is sound because they run before
// Load returns.
TFailure TGifFrameSource::Load(const std::function<TStatus(TGifReader&)>& Read) {
  Clear();
  FReader = std::make_unique<TGifReader>(*FBudget, FMaxPixels);
  TStatus s = Read(*FReader);
  // The cause is read even on success because SetUp and Compose write their causes into the same
  // string. The system error is kept only for a failed read.
  std::string cause = FReader->Cause();
  const int error = s == Ok ? 0 : FReader->Errno();
  if (s == Ok) {
    FCompositor = std::make_unique<TGifCompositor>(*FReader, *FBudget);
    // A failed SetUp reads as OutOfMemory and a frame 0 that cannot be drawn as GenericError.
    // Either one clears both modules, as a failed read does.
    if (!FCompositor->SetUp(cause)) {
      s = OutOfMemory;
    } else {
      FCompositor->PlanMemory(PlanRoom());
      if (!FCompositor->Compose(0, cause)) s = GenericError;
    }
  }
  if (s != Ok) Clear();
  FLoadStatus = s;
  FLoadFailure = FailureOfStatus(s, error, cause);
  return FLoadFailure;
}

// ---------------------------------------------------------------------------------------------
// The frames

std::vector<TFrameDuration> TGifFrameSource::Durations() const {
  std::vector<TFrameDuration> durations;
  durations.reserve(FrameCount());
  // Delay over 100 gives seconds: a Delay of 7 is 7/100 s. FrameCount() is 0 while nothing is
  // loaded, so FReader is never touched then.
  for (uint32_t i = 0; i < FrameCount(); ++i) durations.push_back({FReader->Frame(i).Delay, 100});
  return durations;
}

int32_t TGifFrameSource::LoopCount() const {
  return FCompositor ? FReader->LoopCount() : -1;
}

TFailure TGifFrameSource::Select(uint32_t Index) {
  if (!FCompositor) return FLoadFailure;
  // The message numbers frames from 1: Index 5 of a 3-frame image reads "frame 6 does not exist
  // (the image has 3 frames)".
  TFailure failure{TFailureKind::Damaged, 0, {}, {}, {}, {}};
  if (Index >= FReader->FrameCount()) {
    failure.Cause = Format("frame %u does not exist (the image has %u frames)", Index + 1,
                           unsigned(FReader->FrameCount()));
    return failure;
  }
  if (!FCompositor->Compose(Index, failure.Cause)) return failure;
  return {};
}

const uint8_t* TGifFrameSource::FrameBits() const {
  return FCompositor ? reinterpret_cast<const uint8_t*>(FCompositor->Pixels()) : nullptr;
}

TPixelRect TGifFrameSource::ChangedArea() const {
  return FCompositor ? FCompositor->Changed() : TPixelRect{};
}

std::vector<uint32_t> TGifFrameSource::TableColors(size_t Limit, bool& MayBeTransparent) const {
  MayBeTransparent = false;
  if (!FCompositor) return {};
  std::vector<uint32_t> colors = FReader->TableColors(Limit, MayBeTransparent);
  // The index cannot tell where a frame's data ends; the first frame was decoded at load.
  if (FCompositor->FirstFrameShort()) MayBeTransparent = true;
  return colors;
}

// ---------------------------------------------------------------------------------------------
// Memory

int64_t TGifFrameSource::MemoryInUse() const {
  return (FReader ? FReader->MemoryInUse() : 0) + (FCompositor ? FCompositor->MemoryInUse() : 0);
}

// What the checkpoints and the undo log may take: what is left of the source's own budget, and no
// more than a quarter of a shared one, which other files and frames in flight need as well.
int64_t TGifFrameSource::PlanRoom() const {
  // Of a shared budget limited to 1 GiB, the walk may plan 256 MiB. The own budget's limit bounds
  // it without a cap here.
  return FBudget == &FOwnBudget ? std::numeric_limits<int64_t>::max() : FBudget->Limit() / 4;
}

void TGifFrameSource::SetMemoryBudget(int64_t Bytes) {
  // Leaving a shared budget drops the image, so the re-plan below runs only for an image loaded
  // under the own budget.
  if (FBudget != &FOwnBudget) UseMemoryBudget(nullptr);
  FOwnBudget.SetLimit(std::max<int64_t>(Bytes, 0));
  if (FCompositor) FCompositor->PlanMemory(PlanRoom());  // the current frame stays in the canvas
}

void TGifFrameSource::UseMemoryBudget(TMemoryBudget* Shared) {
  // Clear runs before the pointer moves, so every module charging the old budget is freed while
  // that budget still holds its charge.
  Clear();
  FLoadStatus = InvalidParameter;
  FLoadFailure = FailureOfStatus(InvalidParameter, 0, kNoImage);
  FBudget = Shared ? Shared : &FOwnBudget;
}

void TGifFrameSource::DropWalkMemory() {
  if (FCompositor) FCompositor->PlanMemory(0);
}

void TGifFrameSource::PlanWalkMemory() {
  if (FCompositor) FCompositor->PlanMemory(PlanRoom());
}

void TGifFrameSource::PrepareBackwardWalk() {
  if (FCompositor) FCompositor->PrepareBackwardWalk(PlanRoom());
}

uint64_t TGifFrameSource::BackwardWalkPixels() const {
  return FCompositor ? FCompositor->BackwardWalkPixels() : 0;
}

int64_t TGifFrameSource::BudgetForWholeWalk() const {
  if (!FCompositor) return FBudget->Limit();
  // With whole = 100 MB and others = 50 MB, the own budget needs 150 MB and a shared one max(150,
  // 400) = 400 MB.
  const int64_t others = FBudget->InUse() - FCompositor->WalkCharged();
  const int64_t whole = int64_t(FCompositor->WholeWalkBytes());
  // PlanRoom: a shared budget gives the walk at most a quarter.
  return std::max(others + whole, FBudget == &FOwnBudget ? 0 : 4 * whole);
}
