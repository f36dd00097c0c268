// The decoder's second half: composes the frames the reader (gif_reader.h) indexes as browsers
// display them, and walks backwards through them in linear time.
//
// - Canvas: CanvasWidth() x CanvasHeight() of the reader, fully transparent at first. A frame
//   draws its rectangle clipped to the canvas; its transparent index leaves the canvas pixel
//   alone. After a frame is shown its disposal applies: 0 and 1 keep it, 2 clears its rectangle to
//   transparent, 3 puts back what was there before (kept in the restore buffer).
// - Walking backwards: recomposing from the start for every frame would cost O(N^2). When a
//   selection jumps forward over frames (as the first selection of a backward walk does), each
//   step records an undo entry: the pixels of the previous frame in the two rectangles the step
//   changes (the disposed one and the drawn one). Selecting an earlier frame then plays the undo
//   log back, which costs a copy of those rectangles, not a composition. When the log does not fit
//   its room, or would be large (tens of MB), it keeps its newest entries, and the same jump also
//   keeps the canvas before every K-th frame as a checkpoint (K about sqrt(N), or what makes
//   checkpoints and log smallest); an earlier frame beyond the log is recomposed from the nearest
//   checkpoint, recording that segment's undo log on the way into the same memory. Every frame is
//   thus composed at most twice in a last-to-first walk: O(N). A plain forward walk keeps nothing.
//   Checkpoints and the log live in memory reserved once per plan, touched only as used and
//   advised for huge pages: first-touch page faults can cost more than composing a frame again.
// - Memory: the canvas, the restore buffer and the decoding row are taken from the budget at
//   set-up; checkpoints and the log take the room the plan is given, charged whole when planned.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gif_reader.h"
#include "platform/memory_budget.h"

class TGifCompositor {
 public:
  TGifCompositor(const TGifReader& Reader, TMemoryBudget& Budget);
  ~TGifCompositor();
  TGifCompositor(const TGifCompositor&) = delete;
  TGifCompositor& operator=(const TGifCompositor&) = delete;

  // Takes the canvas, the restore buffer and the decoding row from the budget; false, with a
  // cause that says memory, when it has no room for them.
  bool SetUp(std::string& Cause);
  // Drops the checkpoints and the undo log and plans them anew in at most Room bytes of what the
  // budget has left. The current frame stays.
  void PlanMemory(int64_t Room);

  // Makes frame Index the current one; false with the cause when a frame up to it cannot be
  // drawn (that frame and every later one then fail the same way).
  bool Compose(uint32_t Index, std::string& Cause);

  // The current frame (0xAARRGGBB, top row first), or null when none is composed.
  const uint32_t* Pixels() const { return FHasFrame ? FWork.data() : nullptr; }
  uint32_t Width() const { return FWidth; }
  uint32_t Height() const { return FHeight; }
  uint32_t Selected() const { return FSelectedIndex; }
  // Frames composed so far (each drawing of one frame counts once).
  uint64_t Compositions() const { return FCompositions; }
  // Bytes held: canvas, restore buffer, row, decoder state, checkpoints and log as far as touched.
  int64_t MemoryInUse() const;

 private:
  struct TArena;
  struct TUndo;

  // Draws the next frame; a jump stores checkpoints and records undo entries from RecordFrom on.
  bool Step(bool Jump, uint32_t RecordFrom, std::string& Cause);
  void RestoreCheckpoint(uint32_t J);
  void StoreCheckpoint(uint32_t J);
  TUndo UndoEntry(uint32_t T) const;
  uint64_t UndoSize(uint32_t T) const;
  uint64_t ChunkPixels(uint32_t Interval) const;
  void PushUndo(uint32_t T);
  void PopUndo();
  void ClearUndo();
  void ResetWork();

  const TGifReader& FReader;
  const uint32_t FWidth, FHeight;
  TBudgetAccount FWorkingCharge, FCheckpointCharge, FUndoCharge;

  // FWork holds frame FWorkFrame as displayed, or (FWorkBase) the canvas just before frame
  // FWorkFrame + 1 is drawn. It can step forward only while FRestore belongs to FWorkFrame, which
  // an undo breaks.
  std::vector<uint32_t> FWork;
  int64_t FWorkFrame = -1;
  bool FWorkBase = true;
  bool FWorkSteppable = true;
  bool FHasFrame = false;          // FWork shows frame FSelectedIndex
  std::vector<uint32_t> FRestore;  // what frame FWorkFrame covered, when it restores on disposal
  std::vector<uint8_t> FRow;       // one row of decoded indices
  uint32_t FCheckpointInterval = 1;
  uint32_t FCheckpointLimit = 0;
  std::unique_ptr<TArena> FCheckpointArena;
  std::map<uint32_t, uint32_t> FCheckpoints;  // frame j -> slot holding the canvas before j
  std::unique_ptr<TArena> FUndoArena;
  std::vector<TUndo> FUndo;  // oldest first; the last one turns FWorkFrame into FWorkFrame - 1
  uint64_t FUndoTop = 0;     // pixels in use in the undo arena
  size_t FUndoEntryLimit = 0;
  uint32_t FSelectedIndex = 0;
  int64_t FBrokenFrame = -1;  // the first frame whose data cannot be drawn, once known
  std::string FBrokenCause;
  uint64_t FCompositions = 0;
};
