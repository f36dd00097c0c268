#include "platform/backward_walk.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// Memory reserved once and touched only as it is used, advised for huge pages when it is large:
// on many machines faulting fresh pages in costs more than composing a frame again. A small one
// (a small file's) takes plain pages, as the first touch of a huge page clears all of it.
struct TBackwardWalk::TArena {
  static constexpr size_t kHuge = size_t(2) << 20;
  void* Map = nullptr;
  size_t MapSize = 0;
  uint32_t* Base = nullptr;
  size_t Touched = 0;  // bytes: the highest byte written so far

  explicit TArena(size_t Bytes) {
    if (Bytes == 0) return;
    const bool huge = Bytes >= 4 * kHuge;
    const size_t rounded = huge ? (Bytes + kHuge - 1) & ~(kHuge - 1) : Bytes;
    MapSize = huge ? rounded + kHuge : rounded;  // room to start on a huge page boundary
    void* map = ::mmap(nullptr, MapSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return;
    Map = map;
    if (!huge) {
      Base = static_cast<uint32_t*>(map);
      return;
    }
    Base =
        reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(map) + kHuge - 1) & ~(kHuge - 1));
    ::madvise(Base, rounded, MADV_HUGEPAGE);
  }
  ~TArena() {
    if (Map) ::munmap(Map, MapSize);
  }
  TArena(const TArena&) = delete;
  TArena& operator=(const TArena&) = delete;
  bool Usable() const { return Base != nullptr; }
  uint32_t* Words(uint64_t Offset) { return Base + Offset; }
  void Use(uint64_t Words) { Touched = std::max<size_t>(Touched, size_t(Words) * 4); }
};

static_assert(sizeof(uint32_t) * 2 + sizeof(uint64_t) * 3 <= TBackwardWalk::kEntryBytes);

// Beyond this size the whole log of a backward walk gives way to chunks re-walked from
// checkpoints, when that takes far less memory. It trades memory for time: most frames are then
// composed twice, which costs about what faulting in their fresh log memory would (less on a
// machine where first touches are dear, more where freed memory comes back warm), so a log of a
// few tens of MB stays whole, and a longer one no longer grows with the frame count.
constexpr uint64_t kWholeLogLimit = uint64_t(64) << 20;

TBackwardWalk::TBackwardWalk(uint32_t Frames, uint32_t Width, uint32_t Height,
                             TMemoryBudget& Budget)
    : FFrames(Frames),
      FCanvas(uint64_t(Width) * Height),
      FCheckpointCharge(Budget),
      FUndoCharge(Budget),
      FSteps(Frames, 0),
      FRowBefore(Width) {}

TBackwardWalk::~TBackwardWalk() = default;

bool TBackwardWalk::AllKnown() const {
  for (uint32_t t = 1; t < FFrames; ++t)
    if (!Known(t)) return false;
  return true;
}

uint64_t TBackwardWalk::Capacity() const {
  return FUndoArena && FUndoArena->Usable() ? FLogWords : 0;
}

int64_t TBackwardWalk::Spare(int64_t Room) const {
  return std::max<int64_t>(0, std::min(Room, FUndoCharge.Budget().Available()));
}

int64_t TBackwardWalk::MemoryInUse() const {
  int64_t held = int64_t(FUndo.capacity() * sizeof(TUndo)) + int64_t(FRowBefore.capacity() * 4) +
                 int64_t(FSteps.capacity() * sizeof(uint64_t));
  if (FCheckpointArena) held += int64_t(FCheckpointArena->Touched);
  if (FUndoArena) held += int64_t(FUndoArena->Touched);
  return held;
}

uint64_t TBackwardWalk::WholeLogBytes() const {
  uint64_t words = 0;
  for (uint32_t t = 1; t < FFrames; ++t) words += StepWords(t);
  return words * 4 + uint64_t(FFrames > 0 ? FFrames - 1 : 0) * kEntryBytes;
}

// ---------------------------------------------------------------------------------------------
// Plan

void TBackwardWalk::Drop() {
  FCheckpointArena.reset();
  FCheckpoints.clear();
  FUndoArena.reset();
  FUndo.clear();
  FUndo.shrink_to_fit();
  FApplied = 0;
  FTop = 0;
  FLogWords = 0;
  FEntryLimit = 0;
  FCheckpointLimit = 0;
  FStepping = false;
  FMeasuring = false;
  FLost = false;
  FMeasuredWords = FMeasuredBound = 0;
  FCheckpointCharge.Clear();
  FUndoCharge.Clear();
}

// The words the undo entries of one chunk need at most, chunks starting at the checkpoints,
// every Interval frames: a chunk re-walked from checkpoint j records the steps after j, up to the
// next.
uint64_t TBackwardWalk::ChunkWords(uint32_t Interval) const {
  uint64_t most = 0, sum = 0;
  for (uint32_t t = 1; t < FFrames; ++t) {
    if (t % Interval == 0) {
      most = std::max(most, sum);
      sum = 0;
    } else {
      sum += StepWords(t);
    }
  }
  return std::max(most, sum);
}

void TBackwardWalk::Charge(uint64_t Checkpoints, uint64_t LogWords, size_t Entries) {
  FCheckpointLimit = uint32_t(Checkpoints);
  if (Checkpoints && FCheckpointCharge.TrySet(int64_t(Checkpoints * FCanvas * 4))) {
    FCheckpointArena = std::make_unique<TArena>(size_t(Checkpoints * FCanvas * 4));
    if (!FCheckpointArena->Usable()) FCheckpointCharge.Clear(), FCheckpointLimit = 0;
  } else {
    FCheckpointLimit = 0;
  }
  FEntryLimit = Entries;
  if (!FUndoCharge.TrySet(int64_t(LogWords * 4 + Entries * kEntryBytes))) {
    FEntryLimit = 0;  // another holder took the room meanwhile
    LogWords = 0;
  }
  FLogWords = LogWords;
  if (LogWords) {
    FUndoArena = std::make_unique<TArena>(size_t(LogWords * 4));
    if (!FUndoArena->Usable()) FLogWords = 0;
  }
  FUndo.reserve(FEntryLimit);
}

void TBackwardWalk::Plan(int64_t Room) {
  Drop();
  const uint64_t n = FFrames;
  const uint64_t entries = n > 0 ? n - 1 : 0;
  uint64_t words = 0;
  for (uint32_t t = 1; t < n; ++t) words += StepWords(t);
  const uint64_t avail = uint64_t(Spare(Room));  // bytes
  const uint64_t whole = words * 4 + entries * kEntryBytes;
  const uint64_t canvasBytes = FCanvas * 4;
  uint64_t checkpoints = 0, logWords = words;
  size_t entryLimit = entries;
  FCheckpointInterval = uint32_t(std::max<uint64_t>(1, n));
  if (whole > avail) {
    // sqrt(N) checkpoints, or what half of the room allows; the log takes the rest, its entries
    // and words in the proportion of the whole log.
    checkpoints = std::min<uint64_t>(uint64_t(std::ceil(std::sqrt(double(n)))),
                                     canvasBytes ? avail / 2 / canvasBytes : 0);
    const uint64_t logBytes = avail - checkpoints * canvasBytes;
    if (checkpoints)
      FCheckpointInterval = uint32_t(std::max<uint64_t>(1, (n + checkpoints) / (checkpoints + 1)));
    const double share = whole ? double(logBytes) / double(whole) : 0;
    entryLimit = size_t(std::min<double>(double(entries), std::floor(double(entries) * share)));
    logWords = (logBytes - std::min<uint64_t>(logBytes, entryLimit * kEntryBytes)) / 4;
  } else if (whole > kWholeLogLimit) {
    // Chunks of K frames: checkpoints before every K-th frame, and a log that holds one chunk's
    // entries, reused by every chunk. K makes the two take the least memory (about sqrt(N)
    // canvases each when every frame changes the whole canvas); taken only when that is well
    // under the whole log, for it costs composing most frames twice.
    uint64_t best = whole, interval = 0;
    for (uint64_t k = 2; k < n; k = std::max(k + 1, k * 5 / 4)) {
      const uint64_t bytes =
          (entries / k) * canvasBytes + ChunkWords(uint32_t(k)) * 4 + (k - 1) * kEntryBytes;
      if (bytes < best) best = bytes, interval = k;
    }
    if (interval && best <= whole / 2) {
      FCheckpointInterval = uint32_t(interval);
      checkpoints = entries / interval;
      entryLimit = interval - 1;
      logWords = ChunkWords(FCheckpointInterval);
    }
  }
  Charge(checkpoints, logWords, entryLimit);
  FWholeLog = FCheckpointLimit == 0 && FEntryLimit >= entries && Capacity() >= words;
}

void TBackwardWalk::PlanMeasuring(int64_t Room) {
  Drop();
  const uint64_t entries = FFrames > 0 ? FFrames - 1 : 0;
  const uint64_t avail = uint64_t(Spare(Room));
  if (avail < entries * kEntryBytes + 4) return Plan(Room);
  FCheckpointInterval = uint32_t(std::max<uint32_t>(1, FFrames));
  Charge(0, (avail - entries * kEntryBytes) / 4, entries);
  FMeasuring = true;
  FWholeLog = true;  // the jump goes from the first frame, measuring every step
}

void TBackwardWalk::EndMeasuring(uint32_t Last, int64_t Room) {
  FMeasuring = false;
  const bool every = Last + 1 == FFrames && Last > 0 && !FUndo.empty() && OldestFrame() == 1 &&
                     NewestFrame() == Last && AllKnown();
  if (!every) return Plan(Room);
  // Every step fitted: the log stays, charged for what it holds (what a later walk records).
  const uint64_t entries = FFrames - 1;
  FUndoCharge.TrySet(int64_t(FTop * 4 + entries * kEntryBytes));
  FLogWords = FTop;
  FWholeLog = true;
}

// ---------------------------------------------------------------------------------------------
// Estimate

// A stretch runs from a frame the walk can start at (the first, a checkpoint, a frame that draws
// the whole canvas opaque) to the next. Walked back into from its end, its last frame is composed
// from its start, recording the newest steps that fit the log; popping them gives the frames
// before; the frame before those is composed from the start again, and so on: a stretch of m
// frames costs m when the log holds its steps, about m^2 / 2L when it holds L. A stretch whose
// start is a checkpoint not stored yet is first reached from the nearest start before it that
// needs none, which stores the checkpoints it passes.
uint64_t TBackwardWalk::Compositions(const std::function<bool(uint32_t)>& Start) const {
  const uint32_t n = FFrames;
  if (n == 0) return 0;
  if (FWholeLog) return n;  // the jump to the last frame records every step
  std::vector<uint32_t> starts;
  std::vector<bool> free;  // needs no checkpoint
  uint32_t checkpoints = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const bool key = j == 0 || Start(j);
    const bool checkpoint =
        !key && j % FCheckpointInterval == 0 && checkpoints < FCheckpointLimit && ++checkpoints;
    if (key || checkpoint) starts.push_back(j), free.push_back(key);
  }
  const uint64_t room = Capacity();
  uint64_t total = 0;
  uint32_t reach = n;  // checkpoints after it are stored
  uint32_t end = n;
  for (size_t i = starts.size(); i-- > 0; end = starts[i]) {
    const uint32_t s = starts[i];
    uint32_t from = s;
    if (!free[i] && reach >= s) {
      size_t p = i;
      while (!free[p]) --p;
      from = starts[p];
      reach = from;
    }
    total += end - from;
    for (int64_t pos = int64_t(end) - 1; pos > int64_t(s);) {
      int64_t t = pos;
      uint64_t used = 0;
      for (; t > int64_t(s) && size_t(pos - t) < FEntryLimit; --t) {
        const uint64_t w = StepWords(uint32_t(t));
        if (used + w > room) break;
        used += w;
      }
      const int64_t next = t - 1;  // popping gives the frames down to t
      if (next < int64_t(s)) break;
      total += uint64_t(next - s + 1);
      pos = next;
    }
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

void TBackwardWalk::StoreCheckpoint(uint32_t J, const uint32_t* Canvas) {
  if (J == 0 || FCheckpoints.count(J) || FCheckpoints.size() >= FCheckpointLimit ||
      !FCheckpointArena || !FCheckpointArena->Usable())
    return;
  const uint64_t slot = FCheckpoints.size();
  const uint64_t at = slot * FCanvas;
  std::copy(Canvas, Canvas + FCanvas, FCheckpointArena->Words(at));
  FCheckpointArena->Use(at + FCanvas);
  FCheckpoints.emplace(J, uint32_t(slot));
}

void TBackwardWalk::RestoreCheckpoint(uint32_t J, uint32_t* Canvas) const {
  if (J == 0) {
    std::fill(Canvas, Canvas + FCanvas, 0u);
    return;
  }
  const uint32_t* c = FCheckpointArena->Words(uint64_t(FCheckpoints.at(J)) * FCanvas);
  std::copy(c, c + FCanvas, Canvas);
}

uint32_t TBackwardWalk::CheckpointAtOrBefore(uint32_t Index) const {
  auto it = FCheckpoints.upper_bound(Index);
  return it == FCheckpoints.begin() ? 0 : std::prev(it)->first;
}

// ---------------------------------------------------------------------------------------------
// Log

int64_t TBackwardWalk::RecordFrom(int64_t First, int64_t K) const {
  if (FMeasuring) return First;
  const uint64_t room = Capacity();
  uint64_t used = 0;
  int64_t t = K;
  for (; t >= First && size_t(K - t) < FEntryLimit; --t) {
    const uint64_t w = StepWords(uint32_t(t));
    if (used + w > room) break;
    used += w;
  }
  return t + 1;
}

void TBackwardWalk::ClearLog() {
  if (!FUndo.empty()) FLost = true;
  FUndo.clear();
  FApplied = 0;
  FTop = 0;
  FStepping = false;
}

// Keeps the newest entries, at most half the room, and moves them to the start: each entry is
// moved at most once for every half of the room that is written after it.
void TBackwardWalk::MakeRoom(uint64_t Words) {
  const uint64_t capacity = Capacity();
  const uint64_t most = std::min(capacity / 2, capacity - std::min(capacity, Words));
  uint64_t keep = 0;
  size_t first = FUndo.size();
  while (first > 0 && keep + (FUndo[first - 1].End - FUndo[first - 1].Offset) <= most &&
         FUndo.size() - first < FEntryLimit / 2) {
    keep += FUndo[first - 1].End - FUndo[first - 1].Offset;
    --first;
  }
  const uint64_t from = first < FUndo.size() ? FUndo[first].Offset : FTop;
  if (first > 0) FLost = true;
  if (keep) std::memmove(FUndoArena->Words(0), FUndoArena->Words(from), size_t(keep) * 4);
  FUndo.erase(FUndo.begin(), FUndo.begin() + ptrdiff_t(first));
  FApplied = FUndo.size();
  for (TUndo& e : FUndo) e.Offset -= from, e.DrawAt -= from, e.End -= from;
  FTop = keep;
}

void TBackwardWalk::DropRedo() {
  if (FApplied == FUndo.size()) return;
  FUndo.resize(FApplied);
  FTop = FApplied ? FUndo.back().End : 0;
}

void TBackwardWalk::BeginStep(uint32_t T, bool Record) {
  DropRedo();
  FStep = T;
  FStepping = true;
  FOverflow = false;
  FCount = 0;
  FRecording = Record && Capacity() > 0 && FEntryLimit > 0;
  if (Record && !FRecording) {
    ClearLog();  // the log restarts after this step
    FStepping = FLost = true;
  }
  if (FRecording) {
    // A step not measured yet takes what it needs as it goes (see Diff).
    const uint64_t expected = Known(T) ? std::min(StepWords(T), Capacity()) : 0;
    if (FTop + expected > Capacity() || FUndo.size() >= FEntryLimit) MakeRoom(expected);
  }
  FStepStart = FDrawAt = FTop;
}

// The spans of a row where New differs from Old (New null: zero), gaps of up to two equal pixels
// joined in: a span's header costs two words, so a gap of two costs no more than a new span.
void TBackwardWalk::Diff(uint64_t Offset, const uint32_t* Old, const uint32_t* New, uint32_t N) {
  if (!FStepping || N == 0) return;
  if (New && std::memcmp(Old, New, size_t(N) * 4) == 0) return;
  auto differs = [&](uint32_t X) { return Old[X] != (New ? New[X] : 0u); };
  for (uint32_t x = 0; x < N;) {
    while (x < N && !differs(x)) ++x;
    if (x == N) break;
    const uint32_t s = x;
    uint32_t last = x;
    for (++x; x < N && x - last <= 3; ++x)
      if (differs(x)) last = x;
    const uint32_t length = last + 1 - s;
    FCount += 2 + length;
    if (FRecording && !FOverflow) {
      if (FTop + 2 + length > Capacity() && FStepStart > 0 &&
          FTop - FStepStart + 2 + length <= Capacity()) {
        // The older entries give way: the log starts at this step.
        std::memmove(FUndoArena->Words(0), FUndoArena->Words(FStepStart),
                     size_t(FTop - FStepStart) * 4);
        FTop -= FStepStart, FDrawAt -= FStepStart, FStepStart = 0;
        FUndo.clear();
        FApplied = 0;
        FLost = true;
      }
      if (FTop + 2 + length > Capacity()) {
        FOverflow = true;
      } else {
        uint32_t* w = FUndoArena->Words(FTop);
        w[0] = uint32_t(Offset + s);
        w[1] = length;
        std::memcpy(w + 2, Old + s, size_t(length) * 4);
        FTop += 2 + length;
        FUndoArena->Use(FTop);
      }
    }
    x = last + 1;
  }
}

void TBackwardWalk::Before(uint64_t, const uint32_t* Pixels, uint32_t N) {
  if (FStepping) std::memcpy(FRowBefore.data(), Pixels, size_t(N) * 4);
}

void TBackwardWalk::After(uint64_t Offset, const uint32_t* Pixels, uint32_t N) {
  Diff(Offset, FRowBefore.data(), Pixels, N);
}

void TBackwardWalk::EndStep() {
  if (!FStepping) return;
  FStepping = false;
  if (!Known(FStep)) {
    FMeasuredWords += FCount;
    FMeasuredBound += StepWords(FStep);
    FSteps[FStep] = FCount | kKnown;
  }
  if (!FRecording) return;
  if (FOverflow) {
    ClearLog();  // the log restarts after this step
    FLost = true;
    return;
  }
  FUndo.push_back({FStep, FStepStart, FDrawAt, FTop});
  FApplied = FUndo.size();
}

namespace {

// Swaps the spans of words From to To with the canvas pixels they name.
void SwapSpans(uint32_t* Words, uint64_t From, uint64_t To, uint32_t* Canvas) {
  for (uint64_t at = From; at < To;) {
    uint32_t* w = Words + at;
    std::swap_ranges(w + 2, w + 2 + w[1], Canvas + w[0]);
    at += 2 + uint64_t(w[1]);
  }
}

}  // namespace

void TBackwardWalk::Pop(uint32_t* Canvas) {
  const TUndo& u = FUndo[FApplied - 1];
  uint32_t* words = FUndoArena->Words(0);
  SwapSpans(words, u.DrawAt, u.End, Canvas);  // the drawing, then the disposal before it
  SwapSpans(words, u.Offset, u.DrawAt, Canvas);
  --FApplied;
}

void TBackwardWalk::Redo(uint32_t* Canvas) {
  const TUndo& u = FUndo[FApplied];
  uint32_t* words = FUndoArena->Words(0);
  SwapSpans(words, u.Offset, u.DrawAt, Canvas);  // the disposal, then the drawing after it
  SwapSpans(words, u.DrawAt, u.End, Canvas);
  ++FApplied;
}
