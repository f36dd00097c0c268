#include "app/core/faithful/planner.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "app/core/faithful/color_set.h"
#include "app/core/faithful/faithful_maker.h"
#include "app/core/thread_pool.h"
#include "gif/gif_types.h"

namespace faithful {

namespace {

// Alpha 0 with any other bits set never occurs in a composed frame: it stands for the pixels of
// the frame before the first.
constexpr uint32_t kUnknown = TColorCount::kNone;

}  // namespace

void TPlanner::Begin(const TEncodeSetup& Setup, TFaithfulSetup& Faithful) {
  FPool = Setup.Pool;
  FWidth = Setup.ScreenWidth;
  FHeight = Setup.ScreenHeight;
  FLoopCount = Setup.LoopCount;
  const size_t pixels = size_t(FWidth) * FHeight;
  FMayClear.clear();
  if (Faithful.TransparentPixels.size() == pixels)
    FMayClear = std::move(Faithful.TransparentPixels);
  else if (Faithful.MayBeTransparent)
    FMayClear.assign(pixels, 1);
  FAnyClear = std::find(FMayClear.begin(), FMayClear.end(), 1) != FMayClear.end();
  if (!FAnyClear) std::vector<uint8_t>().swap(FMayClear);
  FBounds = Faithful.ClearBounds.size() == Setup.FrameCount ? Faithful.ClearBounds
                                                            : std::vector<TPixelRect>();
  std::vector<uint8_t>().swap(Faithful.TransparentPixels);
  std::vector<TPixelRect>().swap(Faithful.ClearBounds);
  FPreviousDelay = 0;
  FBase.assign(pixels, 0);  // the screen starts fully transparent
  FBaseStale = {0, 0, FWidth, FHeight};
  FApprox.assign(pixels, 0);
  FApproxRect = {};
  SetAllExact(false);
}

void TPlanner::SetAllExact(bool AllExact) {
  FAllExact = AllExact;
  FHistogram.Clear();
  FPreviousStale = {0, 0, FWidth, FHeight};
  // Made by the first frame that counts colours: the encoder tells before it whether any will.
  std::vector<uint32_t>().swap(FPrevious);
}

void TPlanner::Count(uint32_t Color, int Delta) {
  if (Color == kUnknown) return;
  if (Delta > 0)
    FHistogram.Add(Color);
  else
    FHistogram.Remove(Color);
}

std::unique_ptr<TFaithfulJob> TPlanner::Plan(const TComposedFrame& Frame, uint32_t OutputIndex) {
  const uint32_t width = FWidth, height = FHeight;
  if (Frame.Width != width || Frame.Height != height || !Frame.Bgra)
    throw GIFException("Frame size differs from the logical screen");
  auto job = std::make_unique<TFaithfulJob>();
  job->OutputIndex = OutputIndex;
  job->Delay = uint16_t(std::min<uint32_t>(Frame.Delay, 65535));
  job->Loops = OutputIndex == 0 ? FLoopCount : -1;
  // A frame without the extension has the previous frame's delay for a decoder that carries it
  // over (every frame either has the extension or the delay of the one before it).
  job->AssumedDelay = FPreviousDelay;
  FPreviousDelay = job->Delay;

  const bool exactFrame = FAllExact || CountColors(Frame);
  TChanges changes = FindChanges(Frame, OutputIndex);
  TPixelRect rect = changes.Changed;
  if (exactFrame) rect.Join(FApproxRect);
  rect.Join(changes.Clear);
  job->Disposal = changes.Clear.Empty() ? dmNoDisposal : dmBackground;
  // A frame that changes nothing still needs an image: one pixel, which shows what is there.
  job->DrawsNothing = rect.Empty();
  if (rect.Empty()) rect = {0, 0, 1, 1};
  // What the first frame leaves uncovered is transparent for giflib and browsers, but the
  // background colour for ImageMagick and Pillow unless the frame has a transparent index.
  job->DeclaresTransparency = OutputIndex == 0 && (rect.Left > 0 || rect.Top > 0 ||
                                                   rect.Right < width || rect.Bottom < height);
  job->Left = rect.Left;
  job->Top = rect.Top;
  job->Width = rect.Width();
  job->Height = rect.Height();

  TBefore before = TakeRect(Frame, *job, exactFrame);
  MarkApproximations(rect, exactFrame);
  if (job->Disposal == dmBackground) ChooseDisposal(*job, changes.Restorable, before);
  FBaseStale = job->Disposal == dmNoDisposal ? TPixelRect{} : rect;
  job->MemoryBytes = int64_t(job->Pixels.size() * 4 + job->Unchanged.size());
  return job;
}

bool TPlanner::CountColors(const TComposedFrame& Frame) {
  // The colours of the whole frame, counted over what changed since the previous one.
  const uint32_t width = FWidth;
  const size_t stride = size_t(width) * 4;
  if (FPrevious.empty()) FPrevious.assign(size_t(width) * FHeight, kUnknown);
  const TPixelRect scope = Scope(Frame, FPreviousStale);
  FPreviousStale = {};
  const size_t span = size_t(scope.Width()) * 4;
  for (uint32_t y = scope.Top; y < scope.Bottom; ++y) {
    const uint8_t* row = Frame.Bgra + y * stride;
    uint32_t* previous = FPrevious.data() + size_t(y) * width;
    if (std::memcmp(row + 4 * scope.Left, previous + scope.Left, span) == 0) continue;
    for (uint32_t x = scope.Left; x < scope.Right; ++x) {
      const uint32_t c = LoadPixel(row + 4 * x);
      if (c == previous[x]) continue;
      Count(previous[x], -1);
      Count(c, +1);
      previous[x] = c;
    }
  }
  return FHistogram.Size() <= kMaxColors;
}

TPlanner::TChanges TPlanner::FindChanges(const TComposedFrame& Frame, uint32_t OutputIndex) const {
  // What differs from the screen, and the opaque pixels at places that some frame needs
  // transparent: the screen must not keep those. Unless told, the next frame may turn any pixel
  // transparent. Restoring what was on screen before this frame instead of clearing is safe only
  // where that was transparent.
  const uint32_t width = FWidth, height = FHeight;
  const size_t stride = size_t(width) * 4;
  TChanges changes;
  // Outside the scope the frame is what the screen shows.
  const TPixelRect scope = Scope(Frame, FBaseStale);
  const size_t span = size_t(scope.Width()) * 4;
  TPixelRect next{0, 0, width, height};
  if (!FBounds.empty()) {
    const TPixelRect& b = FBounds[std::min<size_t>(OutputIndex, FBounds.size() - 1)];
    next = {std::min(b.Left, width), std::min(b.Top, height), std::min(b.Right, width),
            std::min(b.Bottom, height)};
  }
  const bool clearing = FAnyClear && !next.Empty();
  auto rows = [&](uint32_t From, uint32_t To, TChanges& Changes) {
    for (uint32_t y = From; y < To; ++y) {
      const uint8_t* row = Frame.Bgra + y * stride;
      const uint32_t* base = FBase.data() + size_t(y) * width;
      if (clearing && y >= next.Top && y < next.Bottom) {
        const uint8_t* may = FMayClear.data() + size_t(y) * width;
        uint32_t left = next.Right, right = 0;
        for (uint32_t x = next.Left; x < next.Right; ++x)
          if (may[x] && row[4 * x + 3]) {
            left = std::min(left, x);
            right = x + 1;
            if (base[x] != 0) Changes.Restorable = false;
          }
        if (left < right) Changes.Clear.Join({left, y, right, y + 1});
      }
      if (y < scope.Top || y >= scope.Bottom ||
          std::memcmp(row + 4 * scope.Left, base + scope.Left, span) == 0)
        continue;
      uint32_t left = scope.Left, right = scope.Right;
      while (LoadPixel(row + 4 * left) == base[left]) ++left;
      while (LoadPixel(row + 4 * (right - 1)) == base[right - 1]) --right;
      for (uint32_t x = left; x < right; ++x)
        if (LoadPixel(row + 4 * x) == 0 && base[x] != 0)
          throw GIFException("A frame is transparent where the screen was told it never is");
      Changes.Changed.Join({left, y, right, y + 1});
    }
  };
  // The rows in bands on the pool when they are many: the boxes join and the flags meet the same
  // whatever the bands.
  TPixelRect work = scope;
  if (clearing) work.Join(next);
  const uint32_t bands = Bands(uint64_t(work.Width()) * work.Height());
  if (bands <= 1) {
    rows(work.Top, work.Bottom, changes);
    return changes;
  }
  std::vector<TChanges> found(bands);
  std::vector<std::exception_ptr> failed(bands);
  FPool->RunBands(bands, [&](uint32_t B) {
    try {
      rows(work.Top + uint32_t(uint64_t(work.Height()) * B / bands),
           work.Top + uint32_t(uint64_t(work.Height()) * (B + 1) / bands), found[B]);
    } catch (...) {
      failed[B] = std::current_exception();
    }
  });
  for (uint32_t b = 0; b < bands; ++b) {
    if (failed[b]) std::rethrow_exception(failed[b]);
    changes.Changed.Join(found[b].Changed);
    changes.Clear.Join(found[b].Clear);
    changes.Restorable = changes.Restorable && found[b].Restorable;
  }
  return changes;
}

uint32_t TPlanner::Bands(uint64_t Pixels) const {
  // A band of fewer pixels costs about what handing it out does.
  constexpr uint64_t kBandPixels = 1 << 16;
  if (!FPool || FPool->Threads() == 0 || Pixels < 2 * kBandPixels) return 1;
  return uint32_t(std::min<uint64_t>(Pixels / kBandPixels, FPool->Threads() + 1));
}

TPixelRect TPlanner::Scope(const TComposedFrame& Frame, const TPixelRect& Stale) const {
  const TPixelRect& c = Frame.Changed;
  TPixelRect scope{std::min(c.Left, FWidth), std::min(c.Top, FHeight), std::min(c.Right, FWidth),
                   std::min(c.Bottom, FHeight)};
  scope.Join(Stale);
  return scope;
}

TPlanner::TBefore TPlanner::TakeRect(const TComposedFrame& Frame, TFaithfulJob& Job,
                                     bool ExactFrame) {
  // The rectangle's pixels go to the job, and the screen shows them. Pixels already on screen may
  // show through; in a frame that must be exact, a pixel the screen shows only approximately
  // must be drawn. A clearing frame also keeps what the screen showed before it.
  const uint32_t width = FWidth;
  const size_t stride = size_t(width) * 4;
  const bool clears = Job.Disposal == dmBackground;
  const size_t area = size_t(Job.Width) * Job.Height;
  Job.Pixels.resize(area);
  TBefore before;
  before.Pixels.resize(clears ? area : 0);
  before.Approx.resize(clears ? area : 0);
  std::vector<uint8_t> unchanged(area, 0);
  // Per band: whether a pixel stays, whether one of those is an approximation, and what
  // restoring and clearing would keep.
  struct TKept {
    bool Any = false, Approximations = false;
    size_t ByRestore = 0, ByClear = 0;
  };
  auto rows = [&](uint32_t From, uint32_t To, TKept& Kept) {
    for (uint32_t y = From; y < To; ++y) {
      const size_t row = size_t(y) * Job.Width;
      uint32_t* pixels = Job.Pixels.data() + row;
      std::memcpy(pixels, Frame.Bgra + (Job.Top + y) * stride + size_t(Job.Left) * 4,
                  size_t(Job.Width) * 4);
      const size_t at = size_t(Job.Top + y) * width + Job.Left;
      // Without branches, so that the compiler takes several pixels at a time.
      const uint32_t* base = FBase.data() + at;
      const uint8_t* approx = FApprox.data() + at;
      uint8_t* left = unchanged.data() + row;
      uint8_t anyHere = 0, keeps = 0;
      for (uint32_t x = 0; x < Job.Width; ++x) {
        const uint8_t approximate = approx[x] != 0;
        const uint8_t stays = uint8_t(pixels[x] != 0) & uint8_t(pixels[x] == base[x]) &
                              uint8_t(!ExactFrame | !approximate);
        left[x] = stays;
        anyHere |= stays;
        keeps |= stays & approximate;
      }
      Kept.Any |= anyHere != 0;
      Kept.Approximations |= keeps != 0;
      if (clears) {
        std::memcpy(before.Pixels.data() + row, FBase.data() + at, size_t(Job.Width) * 4);
        std::memcpy(before.Approx.data() + row, FApprox.data() + at, Job.Width);
        for (uint32_t x = 0; x < Job.Width; ++x) {
          Kept.ByRestore += pixels[x] == FBase[at + x];
          Kept.ByClear += pixels[x] == 0;
        }
      }
      std::memcpy(FBase.data() + at, pixels, size_t(Job.Width) * 4);
    }
  };
  const uint32_t bands = Bands(area);
  std::vector<TKept> kept(bands);
  if (bands <= 1)
    rows(0, Job.Height, kept[0]);
  else
    FPool->RunBands(bands, [&](uint32_t B) {
      rows(uint32_t(uint64_t(Job.Height) * B / bands),
           uint32_t(uint64_t(Job.Height) * (B + 1) / bands), kept[B]);
    });
  bool any = false;
  for (const TKept& k : kept) {
    any |= k.Any;
    Job.KeepsApproximations |= k.Approximations;
    before.KeptByRestore += k.ByRestore;
    before.KeptByClear += k.ByClear;
  }
  if (any) Job.Unchanged = std::move(unchanged);
  return before;
}

void TPlanner::Fill(std::vector<uint8_t>& Mask, const TPixelRect& R, uint8_t Value) const {
  for (uint32_t y = R.Top; y < R.Bottom; ++y)
    std::memset(Mask.data() + size_t(y) * FWidth + R.Left, Value, R.Width());
}

void TPlanner::MarkApproximations(const TPixelRect& Rect, bool ExactFrame) {
  // A frame of more than 256 colours may be quantized: its rectangle shows approximations until
  // an exact frame draws them again.
  if (ExactFrame) {
    Fill(FApprox, FApproxRect, 0);
    FApproxRect = {};
  } else {
    Fill(FApprox, Rect, 1);
    FApproxRect.Join(Rect);
  }
}

void TPlanner::ChooseDisposal(TFaithfulJob& Job, bool Restorable, const TBefore& Before) {
  // A frame that must leave no opaque pixel behind either clears its rectangle or restores what
  // was there before it (which has none): whichever leaves more of this frame's pixels in place,
  // as the next frame is likely to resemble it.
  const uint32_t width = FWidth;
  const TPixelRect rect{Job.Left, Job.Top, Job.Left + Job.Width, Job.Top + Job.Height};
  if (Restorable && Before.KeptByRestore > Before.KeptByClear) {
    Job.Disposal = dmPrevious;
    for (uint32_t y = 0; y < Job.Height; ++y) {
      const size_t at = size_t(rect.Top + y) * width + rect.Left, row = size_t(y) * Job.Width;
      std::memcpy(FBase.data() + at, Before.Pixels.data() + row, size_t(Job.Width) * 4);
      std::memcpy(FApprox.data() + at, Before.Approx.data() + row, Job.Width);
    }
    if (std::find(Before.Approx.begin(), Before.Approx.end(), 1) != Before.Approx.end())
      FApproxRect.Join(rect);
  } else {
    for (uint32_t y = rect.Top; y < rect.Bottom; ++y)
      std::fill_n(FBase.data() + size_t(y) * width + rect.Left, rect.Width(), 0u);
    Fill(FApprox, rect, 0);
  }
}

int64_t TPlanner::StateBytes(const TEncodeSetup& Setup, const TFaithfulSetup& Faithful) {
  const int64_t pixels = int64_t(Setup.ScreenWidth) * Setup.ScreenHeight;
  // FMayClear, FBase, FApprox. What Plan copies aside for a frame (what a clearing frame's
  // rectangle showed before) comes out of that frame's room in flight, whose encoding share is
  // not in use before the frame is planned.
  int64_t bytes = pixels * (1 + 4 + 1);
  const size_t colors = Faithful.SourceColors.size();
  if (colors == 0 || colors + (Faithful.MayBeTransparent ? 1 : 0) > size_t(kMaxColors)) {
    // FPrevious, and the histogram of its colours: a frame shows at most a table's colours for
    // each frame drawn, and a map entry takes about 48 bytes.
    bytes += pixels * 4 + std::min<int64_t>(pixels, int64_t(kMaxColors) * Setup.FrameCount) * 48;
  }
  return bytes;
}

}  // namespace faithful
