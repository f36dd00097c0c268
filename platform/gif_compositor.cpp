#include "platform/gif_compositor.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "gif/pixel_rect.h"
#include "platform/system.h"

// Memory reserved once and touched only as it is used, advised for huge pages: on many machines
// faulting fresh pages in costs more than composing a frame again.
struct TGifCompositor::TArena {
  static constexpr size_t kHuge = size_t(2) << 20;
  void* Map = nullptr;
  size_t MapSize = 0;
  uint8_t* Base = nullptr;
  size_t Capacity = 0;  // bytes
  size_t Touched = 0;   // the highest byte written so far

  explicit TArena(size_t Bytes) {
    if (Bytes == 0) return;
    const size_t rounded = (Bytes + kHuge - 1) & ~(kHuge - 1);
    MapSize = rounded + kHuge;  // room to start on a huge page boundary
    void* map = ::mmap(nullptr, MapSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return;
    Map = map;
    Base =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(map) + kHuge - 1) & ~(kHuge - 1));
    Capacity = Bytes;
    ::madvise(Base, rounded, MADV_HUGEPAGE);
  }
  ~TArena() {
    if (Map) ::munmap(Map, MapSize);
  }
  TArena(const TArena&) = delete;
  TArena& operator=(const TArena&) = delete;
  bool Usable() const { return Base != nullptr; }
  uint32_t* Pixels(uint64_t Offset) { return reinterpret_cast<uint32_t*>(Base) + Offset; }
  void Use(uint64_t Pixels) { Touched = std::max<size_t>(Touched, size_t(Pixels) * 4); }
};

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

// Restores frame Frame - 1 as displayed from frame Frame: its pixels in the rectangle the
// disposal of Frame - 1 changed (A) and in the rectangle Frame drew (B), at Offset in the arena.
struct TGifCompositor::TUndo {
  uint32_t Frame;
  TPixelRect A, B;
  uint64_t Offset;
  uint64_t Size() const { return A.Area() + B.Area(); }
};

TGifCompositor::TGifCompositor(const TGifReader& Reader, TMemoryBudget& Budget)
    : FReader(Reader),
      FWidth(Reader.CanvasWidth()),
      FHeight(Reader.CanvasHeight()),
      FWorkingCharge(Budget),
      FCheckpointCharge(Budget),
      FUndoCharge(Budget) {}

TGifCompositor::~TGifCompositor() = default;

int64_t TGifCompositor::MemoryInUse() const {
  int64_t held = int64_t(FWork.capacity() * 4) + int64_t(FRestore.capacity() * 4) +
                 int64_t(FRow.capacity()) + int64_t(FUndo.capacity() * sizeof(TUndo)) +
                 int64_t(FKeyFrames.capacity());
  if (FWorkingCharge.Bytes()) held += TGifReader::kDecoderScratch;
  if (FCheckpointArena) held += int64_t(FCheckpointArena->Touched);
  if (FUndoArena) held += int64_t(FUndoArena->Touched);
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
  const uint64_t working =
      (canvasPixels + restore) * 4 + widest + TGifReader::kDecoderScratch + FReader.FrameCount();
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
    FTouched = {0, 0, FWidth, FHeight};
  } catch (const std::bad_alloc&) {
    Cause = "out of memory for the canvas";
    return false;
  }
  return true;
}

// Beyond this size the whole log of a backward walk gives way to chunks re-walked from
// checkpoints, when that takes far less memory. It trades memory for time: most frames are then
// composed twice, which costs about what faulting in their fresh log memory would (less on a
// machine where first touches are dear, more where freed memory comes back warm), so a log of a
// few tens of MB stays whole, and a longer one no longer grows with the frame count.
constexpr uint64_t kWholeLogLimit = uint64_t(64) << 20;

// The pixels the undo entries of one chunk need at most, chunks starting at the checkpoints, every
// Interval frames: a chunk re-walked from checkpoint j records the steps after j, up to the next.
uint64_t TGifCompositor::ChunkPixels(uint32_t Interval) const {
  uint64_t most = 0, sum = 0;
  for (uint32_t t = 1; t < FReader.FrameCount(); ++t) {
    if (t % Interval == 0) {
      most = std::max(most, sum);
      sum = 0;
    } else {
      sum += UndoSize(t);
    }
  }
  return std::max(most, sum);
}

void TGifCompositor::PlanMemory(int64_t Room) {
  FCheckpointArena.reset();
  FCheckpoints.clear();
  FUndoArena.reset();
  FUndo.clear();
  FUndo.shrink_to_fit();
  FUndoTop = 0;
  FCheckpointCharge.Clear();
  FUndoCharge.Clear();
  const uint64_t n = FReader.FrameCount();
  const uint64_t canvas = uint64_t(FWidth) * FHeight;  // pixels
  // The undo log of a whole walk: one entry per step, and the pixels of its two rectangles.
  const uint64_t entries = n - 1;
  uint64_t pixels = 0;
  for (uint64_t t = 1; t < n; ++t) pixels += UndoSize(uint32_t(t));
  const int64_t spare = std::min(Room, FCheckpointCharge.Budget().Available());
  const uint64_t avail = spare > 0 ? uint64_t(spare) : 0;  // bytes
  const uint64_t whole = pixels * 4 + entries * sizeof(TUndo);
  uint64_t checkpoints = 0, logBytes = whole;
  FUndoEntryLimit = entries;
  uint64_t room = pixels * 4;
  if (whole > avail) {
    // sqrt(N) checkpoints, or what half of the room allows; the log takes the rest, its entries
    // and pixels in the proportion of the whole log.
    checkpoints =
        std::min<uint64_t>(uint64_t(std::ceil(std::sqrt(double(n)))), avail / 2 / (canvas * 4));
    logBytes = avail - checkpoints * canvas * 4;
    FCheckpointInterval = uint32_t(std::max<uint64_t>(1, (n + checkpoints) / (checkpoints + 1)));
    double share = whole ? double(logBytes) / double(whole) : 0;
    FUndoEntryLimit =
        size_t(std::min<double>(double(entries), std::floor(double(entries) * share)));
    room = logBytes - std::min<uint64_t>(logBytes, FUndoEntryLimit * sizeof(TUndo));
    room = room / 4 * 4;
  } else if (whole > kWholeLogLimit) {
    // Chunks of K frames: checkpoints before every K-th frame, and a log that holds one chunk's
    // entries, reused by every chunk. K makes the two take the least memory (about sqrt(N)
    // canvases each when every frame covers the canvas); taken only when that is well under the
    // whole log, for it costs composing most frames twice.
    uint64_t best = whole;
    for (uint64_t k = 2; k < n; k = std::max(k + 1, k * 5 / 4)) {
      const uint64_t bytes =
          (entries / k) * canvas * 4 + ChunkPixels(uint32_t(k)) * 4 + (k - 1) * sizeof(TUndo);
      if (bytes < best) {
        best = bytes;
        FCheckpointInterval = uint32_t(k);
      }
    }
    if (best <= whole / 2) {
      checkpoints = entries / FCheckpointInterval;
      FUndoEntryLimit = FCheckpointInterval - 1;
      room = ChunkPixels(FCheckpointInterval) * 4;
    }
  }
  if (!checkpoints) FCheckpointInterval = uint32_t(std::max<uint64_t>(1, n));
  FCheckpointLimit = uint32_t(checkpoints);
  if (checkpoints && FCheckpointCharge.TrySet(int64_t(checkpoints * canvas * 4))) {
    FCheckpointArena = std::make_unique<TArena>(size_t(checkpoints * canvas * 4));
    if (!FCheckpointArena->Usable()) FCheckpointCharge.Clear();
  } else {
    FCheckpointLimit = 0;
  }
  if (!FUndoCharge.TrySet(int64_t(room + FUndoEntryLimit * sizeof(TUndo)))) {
    FUndoEntryLimit = 0;  // another holder took the room meanwhile
    room = 0;
  }
  if (room >= 4) FUndoArena = std::make_unique<TArena>(size_t(room));
  FUndo.reserve(FUndoEntryLimit);
  FWholeLog = FCheckpointLimit == 0 && FUndoEntryLimit >= entries && room >= pixels * 4 &&
              (room < 4 || FUndoArena->Usable());
}

uint64_t TGifCompositor::BackwardWalkPixels() const {
  const uint32_t n = FReader.FrameCount();
  const uint64_t canvas = uint64_t(FWidth) * FHeight;
  const uint64_t room = FUndoArena && FUndoArena->Usable() ? FUndoArena->Capacity / 4 : 0;
  auto start = [&](uint32_t J, uint32_t& Checkpoints) {
    if (J == 0 || FKeyFrames[J] == kKey || (FKeyFrames[J] == kUnknown && MayBeKey(J))) return true;
    if (J % FCheckpointInterval == 0 && Checkpoints < FCheckpointLimit) return ++Checkpoints, true;
    return false;
  };
  uint64_t frames = n;  // the first jump to the last frame
  uint32_t checkpoints = 0;
  for (uint32_t s = 0; s < n;) {
    uint32_t e = s + 1;
    uint64_t largest = 0;
    for (; e < n && !start(e, checkpoints); ++e) largest = std::max(largest, UndoSize(e));
    const uint64_t m = e - s;
    // The newest steps that fit in the log, when the stretch is walked back into.
    const uint64_t held =
        std::min<uint64_t>(FUndoEntryLimit, largest ? room / largest : FUndoEntryLimit);
    frames += held + 1 >= m ? m : m + m * m / (2 * std::max<uint64_t>(held, 1));
    s = e;
  }
  return frames * canvas;
}

// ---------------------------------------------------------------------------------------------
// Composition

void TGifCompositor::ResetWork() {
  std::fill(FWork.begin(), FWork.end(), 0u);
  Touch({0, 0, FWidth, FHeight});
  FWorkFrame = -1;
  FWorkBase = true;
  FWorkSteppable = true;
  FHasFrame = false;
  ClearUndo();
}

void TGifCompositor::StoreCheckpoint(uint32_t J) {
  if (J == 0 || FCheckpoints.count(J) || FCheckpoints.size() >= FCheckpointLimit ||
      !FCheckpointArena || !FCheckpointArena->Usable())
    return;
  uint64_t slot = FCheckpoints.size();
  uint64_t at = slot * FWork.size();
  std::copy(FWork.begin(), FWork.end(), FCheckpointArena->Pixels(at));
  FCheckpointArena->Use(at + FWork.size());
  FCheckpoints.emplace(J, uint32_t(slot));
}

void TGifCompositor::RestoreCheckpoint(uint32_t J) {
  Touch({0, 0, FWidth, FHeight});
  if (J == 0) {
    std::fill(FWork.begin(), FWork.end(), 0u);
  } else {
    const uint32_t* c = FCheckpointArena->Pixels(uint64_t(FCheckpoints.at(J)) * FWork.size());
    std::copy(c, c + FWork.size(), FWork.begin());
  }
  FWorkFrame = int64_t(J) - 1;
  FWorkBase = true;
  FWorkSteppable = true;
  ClearUndo();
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
  ClearUndo();
}

void TGifCompositor::ClearUndo() {
  FUndo.clear();
  FUndoTop = 0;
}

TGifCompositor::TUndo TGifCompositor::UndoEntry(uint32_t T) const {
  const TFrameRecord& p = FReader.Frame(T - 1);
  TUndo u{T, {}, Clip(FReader.Frame(T), FWidth, FHeight), 0};
  if (p.Disposal == 2 || p.Disposal == 3) u.A = Clip(p, FWidth, FHeight);
  return u;
}

uint64_t TGifCompositor::UndoSize(uint32_t T) const {
  return UndoEntry(T).Size();
}

// Records, before the step from frame T - 1 (in FWork) to frame T, what that step will change.
void TGifCompositor::PushUndo(uint32_t T) {
  TUndo u = UndoEntry(T);
  const uint64_t size = u.Size();
  const uint64_t capacity = FUndoArena && FUndoArena->Usable() ? FUndoArena->Capacity / 4 : 0;
  if (size > capacity || FUndoEntryLimit == 0) {
    ClearUndo();  // the log restarts after this step
    return;
  }
  if (FUndoTop + size > capacity || FUndo.size() >= FUndoEntryLimit) {
    // Keep the newest entries, at most half the room, and move them to the start: each entry is
    // moved at most once for every half of the room that is written after it.
    uint64_t keep = 0;
    size_t first = FUndo.size();
    while (first > 0 && keep + FUndo[first - 1].Size() <= std::min(capacity / 2, capacity - size) &&
           FUndo.size() - first < FUndoEntryLimit / 2) {
      keep += FUndo[first - 1].Size();
      --first;
    }
    uint64_t from = first < FUndo.size() ? FUndo[first].Offset : FUndoTop;
    if (keep) std::memmove(FUndoArena->Pixels(0), FUndoArena->Pixels(from), size_t(keep) * 4);
    FUndo.erase(FUndo.begin(), FUndo.begin() + ptrdiff_t(first));
    for (TUndo& e : FUndo) e.Offset -= from;
    FUndoTop = keep;
  }
  u.Offset = FUndoTop;
  if (size) {  // an entry without pixels needs no arena, and there may be none
    uint32_t* out = FUndoArena->Pixels(u.Offset);
    for (const TPixelRect* b : {&u.A, &u.B})
      for (uint32_t y = 0; y < b->Height(); ++y, out += b->Width()) {
        const uint32_t* row = FWork.data() + size_t(b->Top + y) * FWidth + b->Left;
        std::copy_n(row, b->Width(), out);
      }
    FUndoTop += size;
    FUndoArena->Use(FUndoTop);
  }
  FUndo.push_back(u);
}

// Turns FWork from frame FWorkFrame into frame FWorkFrame - 1.
void TGifCompositor::PopUndo() {
  const TUndo& u = FUndo.back();
  if (u.Size()) {
    const uint32_t* in = FUndoArena->Pixels(u.Offset);
    for (const TPixelRect* b : {&u.A, &u.B}) {
      Touch(*b);
      for (uint32_t y = 0; y < b->Height(); ++y, in += b->Width())
        std::copy_n(in, b->Width(), FWork.data() + size_t(b->Top + y) * FWidth + b->Left);
    }
  }
  FUndoTop = u.Offset;
  FUndo.pop_back();
  --FWorkFrame;
  FWorkSteppable = false;
}

bool TGifCompositor::Step(bool Jump, uint32_t RecordFrom, std::string& Cause) {
  const uint32_t t = uint32_t(FWorkFrame + 1);
  if (!FWorkBase) {
    if (Jump && t >= RecordFrom) PushUndo(t);
    const TFrameRecord& done = FReader.Frame(uint32_t(FWorkFrame));
    if (done.Disposal == 2 || done.Disposal == 3) {
      const TPixelRect r = Clip(done, FWidth, FHeight);
      Touch(r);
      for (uint32_t y = 0; y < r.Height(); ++y) {
        uint32_t* dst = FWork.data() + size_t(r.Top + y) * FWidth + r.Left;
        if (done.Disposal == 2)
          std::fill(dst, dst + r.Width(), 0u);
        else
          std::copy_n(FRestore.data() + size_t(y) * r.Width(), r.Width(), dst);
      }
    }
  }
  FWorkBase = true;  // FWork is now the canvas before frame t
  // (unless the walk starts at key frame t, which does not look at it)
  if (Jump && t % FCheckpointInterval == 0 && t != FKeyStart) StoreCheckpoint(t);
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
  const TDecodeEnd end =
      FReader.Decode(t, FWork.data(), FRow.data(), nullptr, Cause, &usedTransparent);
  if (end == TDecodeEnd::Corrupt) {
    FBrokenFrame = t;
    FBrokenCause = Cause;
    ResetWork();
    return false;
  }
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
    if (!FWorkBase && k < FWorkFrame && !FUndo.empty() && FUndo.back().Frame == FWorkFrame &&
        FUndo.front().Frame <= k + 1) {
      // Back through the undo log.
      while (FWorkFrame > k) PopUndo();
    } else {
      // Forward from where the canvas stands, or from the nearest checkpoint, whichever is nearer.
      // Again (once for each frame at most) when a frame tried as a key frame is not one.
      TForward end;
      while ((end = ComposeForward(Index, Cause)) == TForward::Again) {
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
  uint32_t j = 0;
  if (auto it = FCheckpoints.upper_bound(Index); it != FCheckpoints.begin())
    j = std::prev(it)->first;
  int64_t fromCheckpoint = k - j + 1;
  // A frame that covers the canvas with opaque pixels draws it anew: the nearest one up to k
  // is a checkpoint that costs nothing to keep (not needed while the log holds the whole way
  // back: the first jump records it). Looked for only as far back as the other ways reach, so
  // that looking never costs more than composing. A frame that may be one (it covers the
  // canvas, without a transparent index) is tried before it is known: when it turns out to leave
  // a pixel of the canvas as it was, the canvas is dropped and the search goes on without it,
  // which costs one frame once.
  int64_t fromKey = std::numeric_limits<int64_t>::max();
  for (int64_t t = k; !FWholeLog && t >= 0 && k - t + 1 < std::min(fromWork, fromCheckpoint); --t)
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
  bool jump = std::min({fromWork, fromCheckpoint, fromKey}) > 1;
  uint32_t recordFrom = uint32_t(k) + 1;
  if (jump) {
    const int64_t first = FWorkFrame + (FWorkBase ? 2 : 1);  // the first step with an entry
    const uint64_t room = FUndoArena && FUndoArena->Usable() ? FUndoArena->Capacity / 4 : 0;
    uint64_t used = 0;
    int64_t t = k;
    for (; t >= first && size_t(k - t) < FUndoEntryLimit; --t) {
      uint64_t size = UndoSize(uint32_t(t));
      if (used + size > room) break;
      used += size;
    }
    recordFrom = uint32_t(t + 1);
    if (t >= first) ClearUndo();  // the older entries would not join the new ones
  }
  if (!jump || (!FUndo.empty() && FUndo.back().Frame != FWorkFrame)) ClearUndo();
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
