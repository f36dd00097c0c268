#include "platform/gif_compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "platform/pixel_rect.h"
#include "platform/system.h"

namespace {

// The part of a frame's rectangle that lies on the canvas.
TPixelRect Clip(const TFrameRecord& F, uint32_t CanvasW, uint32_t CanvasH) {
  TPixelRect b;
  if (F.Left >= CanvasW || F.Top >= CanvasH) return b;
  b.Left = F.Left, b.Top = F.Top;
  b.Right = F.Left + std::min<uint32_t>(F.Width, CanvasW - F.Left);
  b.Bottom = F.Top + std::min<uint32_t>(F.Height, CanvasH - F.Top);
  return b;
}

}  // namespace

TGifCompositor::TGifCompositor(const TGifReader& Reader, TMemoryBudget& Budget)
    : FReader(Reader),
      FWidth(Reader.CanvasWidth()),
      FHeight(Reader.CanvasHeight()),
      FWorkingCharge(Budget) {}

TGifCompositor::~TGifCompositor() = default;

int64_t TGifCompositor::MemoryInUse() const {
  int64_t held = int64_t(FWork.capacity() * 4) + int64_t(FRestore.capacity() * 4) +
                 int64_t(FRow.capacity()) + int64_t(FKeyFrames.capacity());
  if (FWorkingCharge.Bytes()) held += TGifReader::kDecoderScratch;
  if (FWalk) held += FWalk->MemoryInUse();
  return held;
}

bool TGifCompositor::SetUp(std::string& Cause) {
  const uint64_t canvasPixels = uint64_t(FWidth) * FHeight;
  uint64_t restore = 0;
  for (uint32_t i = 0; i < FReader.FrameCount(); ++i) {
    const TFrameRecord& f = FReader.Frame(i);
    if (f.Disposal == 3) restore = std::max(restore, Clip(f, FWidth, FHeight).Area());
  }
  const uint32_t widest = FReader.WidestFrame();
  const uint64_t n = FReader.FrameCount();
  const uint64_t working = (canvasPixels + restore + FWidth) * 4 + widest +
                           TGifReader::kDecoderScratch + n * (1 + TBackwardWalk::kFrameBytes);
  if (!FWorkingCharge.TrySet(int64_t(working))) {
    Cause = Format("logical screen %u × %u needs %s, more than %s", unsigned(FWidth),
                   unsigned(FHeight), SizeText(working + uint64_t(FReader.MemoryInUse())).c_str(),
                   BudgetText(FWorkingCharge.Budget(), FReader.Charged()).c_str());
    return false;
  }
  try {
    FWork.assign(size_t(canvasPixels), 0);
    FRestore.assign(size_t(restore), 0);
    FRow.assign(widest, 0);
    FKeyFrames.assign(FReader.FrameCount(), 0);
    FWalk = std::make_unique<TBackwardWalk>(FReader.FrameCount(), FWidth, FHeight,
                                            FWorkingCharge.Budget());
    FTouched = {0, 0, FWidth, FHeight};
  } catch (const std::bad_alloc&) {
    Cause = "out of memory for the canvas";
    return false;
  }
  // Until a step is drawn, what it can change: the rectangle the frame before disposes of, and
  // its own.
  for (uint32_t t = 1; t < n; ++t) {
    const TFrameRecord& p = FReader.Frame(t - 1);
    const TPixelRect b = Clip(FReader.Frame(t), FWidth, FHeight);
    uint64_t words = TBackwardWalk::BoundWords(b.Width(), b.Height());
    if (p.Disposal == 2 || p.Disposal == 3) {
      const TPixelRect a = Clip(p, FWidth, FHeight);
      words += TBackwardWalk::BoundWords(a.Width(), a.Height());
    }
    FWalk->SetBound(t, words);
  }
  return true;
}

void TGifCompositor::PlanMemory(int64_t Room) {
  if (FWalk) FWalk->Plan(Room);
}

// Frame T is a place to start composing at: known or worth trying as a key frame.
bool TGifCompositor::MayStart(uint32_t T) const {
  return FKeyFrames[T] == kKey || (FKeyFrames[T] == kUnknown && MayBeKey(T));
}

void TGifCompositor::PrepareBackwardWalk(int64_t Room) {
  const uint32_t n = FReader.FrameCount();
  FBackwardWalkNext = true;
  if (!FWalk || n < 2 || FBrokenFrame >= 0 || FWalk->WholeLog() || FWalk->AllKnown()) return;
  // A walk that composes little more than a frame each gains nothing from measuring.
  auto start = [this](uint32_t T) { return MayStart(T); };
  if (FWalk->Compositions(start) * 4 <= uint64_t(n) * 5) return;
  // The jump to the last frame, from the first, recording every step it can.
  ResetWork();
  FWalk->PlanMeasuring(Room);
  std::string cause;
  while (FWorkFrame + 1 < int64_t(n) && FWalk->MeasuringPaysOff())
    if (!Step(true, 1, cause)) break;  // the frame stays broken for the walk to report
  FWalk->EndMeasuring(uint32_t(std::max<int64_t>(FWorkFrame, 0)), Room);
}

uint64_t TGifCompositor::BackwardWalkPixels() const {
  if (!FWalk || FBrokenFrame >= 0) return 0;
  return FWalk->Compositions([this](uint32_t T) { return MayStart(T); }) * FWork.size();
}

// ---------------------------------------------------------------------------------------------
// Composition

void TGifCompositor::ResetWork() {
  Touch({0, 0, FWidth, FHeight});
  std::fill(FWork.begin(), FWork.end(), 0u);
  FWorkFrame = -1;
  FWorkBase = true;
  FWorkSteppable = true;
  FHasFrame = false;
  FWalk->ClearLog();
}

void TGifCompositor::RestoreCheckpoint(uint32_t J) {
  Touch({0, 0, FWidth, FHeight});
  FWalk->RestoreCheckpoint(J, FWork.data());
  FWorkFrame = int64_t(J) - 1;
  FWorkBase = true;
  FWorkSteppable = true;
  FWalk->ClearLog();
}

// Whether frame T, not drawn yet, is worth trying as a key frame: it covers the canvas, does not
// restore on disposal and has no transparent index (a frame with one may still turn out a key
// frame once drawn, but often is not).
bool TGifCompositor::MayBeKey(uint32_t T) const {
  const TFrameRecord& f = FReader.Frame(T);
  return f.Disposal != 3 && !f.Truncated && !f.HasTransparent &&
         Clip(f, FWidth, FHeight).Area() == FWork.size();
}

// Frame J draws every pixel of the canvas (or is tried as if it did): what the canvas held before
// it does not matter.
void TGifCompositor::StartAtKeyFrame(uint32_t J) {
  FKeyStart = J;
  FWorkFrame = int64_t(J) - 1;
  FWorkBase = true;
  FWorkSteppable = true;
  FHasFrame = false;
  FWalk->ClearLog();
}

// The disposal of frame FWorkFrame, watched by the walk's step when Watch.
void TGifCompositor::Dispose(bool Watch) {
  const TFrameRecord& done = FReader.Frame(uint32_t(FWorkFrame));
  if (done.Disposal != 2 && done.Disposal != 3) return;
  const TPixelRect r = Clip(done, FWidth, FHeight);
  Touch(r);
  for (uint32_t y = 0; y < r.Height(); ++y) {
    const size_t at = size_t(r.Top + y) * FWidth + r.Left;
    uint32_t* dst = FWork.data() + at;
    const uint32_t* restore = FRestore.data() + size_t(y) * r.Width();
    if (Watch) FWalk->DisposalRow(at, dst, done.Disposal == 2 ? nullptr : restore, r.Width());
    if (done.Disposal == 2)
      std::fill(dst, dst + r.Width(), 0u);
    else
      std::copy_n(restore, r.Width(), dst);
  }
}

bool TGifCompositor::Step(bool Jump, int64_t RecordFrom, std::string& Cause) {
  const uint32_t t = uint32_t(FWorkFrame + 1);
  // A jump records the step's entry, or measures a step not known yet.
  bool watch = false;
  if (!FWorkBase) {
    const bool record = Jump && t >= RecordFrom;
    watch = record || (Jump && !FWalk->Known(t));
    if (watch) FWalk->BeginStep(t, record);
    Dispose(watch);
    if (watch) FWalk->EndDisposal();
  }
  FWorkBase = true;  // FWork is now the canvas before frame t
  // (unless the walk starts at key frame t, which does not look at it)
  if (Jump && t % FWalk->CheckpointInterval() == 0 && t != FKeyStart)
    FWalk->StoreCheckpoint(t, FWork.data());
  const TFrameRecord& f = FReader.Frame(t);
  if (f.Disposal == 3) {
    const TPixelRect r = Clip(f, FWidth, FHeight);
    for (uint32_t y = 0; y < r.Height(); ++y) {
      const uint32_t* src = FWork.data() + size_t(r.Top + y) * FWidth + r.Left;
      std::copy_n(src, r.Width(), FRestore.data() + size_t(y) * r.Width());
    }
  }
  bool usedTransparent = false;
  Touch(Clip(f, FWidth, FHeight));
  const TDecodeEnd end = FReader.Decode(t, FWork.data(), FRow.data(), nullptr, Cause,
                                        &usedTransparent, watch ? FWalk.get() : nullptr);
  if (end == TDecodeEnd::Corrupt) {
    FBrokenFrame = t;
    FBrokenCause = Cause;
    ResetWork();
    return false;
  }
  if (watch) FWalk->EndStep();
  if (t == 0 && end == TDecodeEnd::ShortData) FFirstFrameShort = true;
  const bool covers = f.Disposal != 3 && Clip(f, FWidth, FHeight).Area() == FWork.size();
  FKeyFrames[t] = end == TDecodeEnd::Complete && !usedTransparent && covers ? kKey : kNotKey;
  ++FCompositions;
  FWorkFrame = t;
  FWorkBase = false;
  return true;
}

bool TGifCompositor::Compose(uint32_t Index, std::string& Cause) {
  if (FBrokenFrame >= 0 && Index >= FBrokenFrame) {
    FHasFrame = false;
    Cause = FBrokenCause;
    return false;
  }
  const int64_t k = Index;
  if (FWorkBase || FWorkFrame != k) {
    FHasFrame = false;
    if (!FWorkBase && k < FWorkFrame && !FWalk->Empty() && FWalk->NewestFrame() == FWorkFrame &&
        FWalk->OldestFrame() <= k + 1) {
      // Back through the undo log; back to the first frame may start a forward walk again.
      if (k > 0) FBackwardWalkNext = false;
      while (FWorkFrame > k) {
        // The step from frame FWorkFrame - 1 changed at most that frame's disposal and this one.
        Touch(Clip(FReader.Frame(uint32_t(FWorkFrame)), FWidth, FHeight));
        const TFrameRecord& before = FReader.Frame(uint32_t(FWorkFrame - 1));
        if (before.Disposal == 2 || before.Disposal == 3) Touch(Clip(before, FWidth, FHeight));
        FWalk->Pop(FWork.data());
        --FWorkFrame;
        FWorkSteppable = false;
      }
    } else {
      // Forward again over steps just popped: each swaps its pixels back. At the newest one the
      // canvas is again the frame last drawn, whose restore buffer is kept.
      while (!FWorkBase && FWorkFrame < k && FWalk->CanRedo(uint32_t(FWorkFrame + 1))) {
        const TFrameRecord& before = FReader.Frame(uint32_t(FWorkFrame));
        if (before.Disposal == 2 || before.Disposal == 3) Touch(Clip(before, FWidth, FHeight));
        Touch(Clip(FReader.Frame(uint32_t(FWorkFrame + 1)), FWidth, FHeight));
        FWalk->Redo(FWork.data());
        ++FWorkFrame;
        FWorkSteppable = !FWalk->CanRedo(uint32_t(FWorkFrame + 1));
      }
      // Forward from where the canvas stands, or from the nearest checkpoint, whichever is nearer.
      // Again (once for each frame at most) when a frame tried as a key frame is not one.
      TForward end = TForward::Done;
      while ((FWorkBase || FWorkFrame != k) &&
             (end = ComposeForward(Index, Cause)) == TForward::Again) {
      }
      if (end == TForward::Broken) return false;
    }
  }
  FHasFrame = true;
  FSelectedIndex = Index;
  FChanged = FTouched;
  FTouched = {};
  return true;
}

TGifCompositor::TForward TGifCompositor::ComposeForward(uint32_t Index, std::string& Cause) {
  const int64_t k = Index;
  int64_t fromWork =
      FWorkSteppable && FWorkFrame < k ? k - FWorkFrame : std::numeric_limits<int64_t>::max();
  const uint32_t j = FWalk->CheckpointAtOrBefore(Index);
  int64_t fromCheckpoint = k - j + 1;
  // A frame that covers the canvas with opaque pixels draws it anew: the nearest one up to k
  // is a checkpoint that costs nothing to keep (not needed while the log holds the whole way
  // back: the first jump records it). Looked for only as far back as the other ways reach, so
  // that looking never costs more than composing. A frame that may be one (it covers the
  // canvas, without a transparent index) is tried before it is known: when it turns out to leave
  // a pixel of the canvas as it was, the canvas is dropped and the search goes on without it,
  // which costs one frame once.
  int64_t fromKey = std::numeric_limits<int64_t>::max();
  for (int64_t t = k;
       !FWalk->WholeLog() && t >= 0 && k - t + 1 < std::min(fromWork, fromCheckpoint); --t)
    if (FKeyFrames[size_t(t)] == kKey ||
        (FKeyFrames[size_t(t)] == kUnknown && MayBeKey(uint32_t(t)))) {
      fromKey = k - t + 1;
      break;
    }
  FKeyStart = -1;
  if (fromKey < std::min(fromWork, fromCheckpoint))
    StartAtKeyFrame(uint32_t(k - fromKey + 1));
  else if (fromCheckpoint < fromWork)
    RestoreCheckpoint(j);
  // A jump records the way back, for a backward walk asks for those frames next: checkpoints
  // all along, and the undo entries of the last steps, as many as the log holds.
  if (k > 0 && k < FWorkFrame) FBackwardWalkNext = false;
  bool jump =
      std::min({fromWork, fromCheckpoint, fromKey}) > 1 || (FBackwardWalkNext && FWalk->WholeLog());
  int64_t recordFrom = k + 1;
  if (jump) {
    const int64_t first = FWorkFrame + (FWorkBase ? 2 : 1);  // the first step with an entry
    recordFrom = FWalk->RecordFrom(first, k);
    if (recordFrom > first) FWalk->ClearLog();  // the older entries would not join the new ones
  }
  if (!jump || (!FWalk->Empty() && FWalk->NewestFrame() != FWorkFrame)) FWalk->ClearLog();
  while (FWorkFrame < k) {
    if (!Step(jump, recordFrom, Cause)) return TForward::Broken;
    if (FWorkFrame == FKeyStart && FKeyFrames[size_t(FKeyStart)] != kKey) {
      ResetWork();  // not a key frame after all: what the canvas shows is not that frame
      FKeyStart = -1;
      return TForward::Again;
    }
  }
  FKeyStart = -1;
  return TForward::Done;
}
