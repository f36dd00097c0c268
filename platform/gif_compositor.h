// The decoder's second half: composes the frames the reader (gif_reader.h) indexes as browsers
// display them, and walks backwards through them in linear time.
//
// - Canvas: CanvasWidth() x CanvasHeight() of the reader, fully transparent at first. A frame
//   draws its rectangle clipped to the canvas; its transparent index leaves the canvas pixel
//   alone. After a frame is shown its disposal applies: 0 and 1 keep it, 2 clears its rectangle to
//   transparent, 3 puts back what was there before (kept in the restore buffer).
// - Walking backwards: recomposing from the start for every frame would cost O(N^2). When a
//   selection jumps forward over frames (as the first selection of a backward walk does), each
//   step records what it changes in the undo log, and the canvas before every K-th frame is kept
//   as a checkpoint when the plan has them (backward_walk.h holds the log, the checkpoints, their
//   plan and the estimate). Selecting an earlier frame then pops the log, which costs a copy of
//   the pixels that changed, not a composition; a frame beyond the log is recomposed from the
//   nearest checkpoint, recording that stretch's log on the way. A frame that draws every canvas
//   pixel opaque (a key frame: one that covers the canvas without a transparent index is tried
//   as one, and any is known once drawn), when the log cannot hold the whole way back, serves as
//   a checkpoint that costs no memory: a file of such frames (a decompression bomb) walks back at
//   one composition a frame whatever the budget. A plain forward walk keeps nothing.
// - Memory: the canvas, the restore buffer, the decoding row and the size of every step are taken
//   from the budget at set-up; checkpoints and the log take the room the plan is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/backward_walk.h"
#include "platform/gif_reader.h"
#include "platform/memory_budget.h"
#include "platform/pixel_rect.h"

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
  // Readies the backward walk in at most Room bytes: when the frames' records leave it unknown
  // whether the way back fits (frames that cover the screen may change a few pixels or all), the
  // last frame is composed, measuring every step, and the plan is made from what they change. The
  // current frame is then the last one. From then on, until the walk goes back to a frame after
  // the first, a forward walk frame by frame records the way back as a jump would when the log
  // holds the whole of it: a forward walk that comes first (a look at every frame) then leaves
  // the backward walk nothing to compose.
  void PrepareBackwardWalk(int64_t Room);

  // Makes frame Index the current one; false with the cause when a frame up to it cannot be
  // drawn (that frame and every later one then fail the same way).
  bool Compose(uint32_t Index, std::string& Cause);

  // The current frame (0xAARRGGBB, top row first), or null when none is composed.
  const uint32_t* Pixels() const { return FHasFrame ? FWork.data() : nullptr; }
  uint32_t Width() const { return FWidth; }
  uint32_t Height() const { return FHeight; }
  uint32_t Selected() const { return FSelectedIndex; }
  // The box outside which the current frame equals the one the previous successful Compose gave,
  // whatever the order the two were asked in (what the canvas was written since); the whole canvas
  // for the first frame. Lets a caller compare only what a frame can have changed.
  TPixelRect Changed() const { return FChanged; }
  // Whether the first frame's data ended before every pixel on the canvas was coded: the rest of
  // the canvas then stays transparent. Known once frame 0 has been composed.
  bool FirstFrameShort() const { return FFirstFrameShort; }
  // Frames composed so far (each drawing of one frame counts once).
  uint64_t Compositions() const { return FCompositions; }
  // What a walk from the last frame to the first composes under the current plan, in canvas
  // pixels (what the work limit counts a frame); 0 once a frame is known not to draw (the walk
  // fails there). See TBackwardWalk::Compositions.
  uint64_t BackwardWalkPixels() const;
  // Bytes of the undo log that holds the whole way back, from the steps as known now.
  uint64_t WholeWalkBytes() const { return FWalk ? FWalk->WholeLogBytes() : 0; }
  // What the checkpoints and the log have taken from the budget.
  int64_t WalkCharged() const { return FWalk ? FWalk->Charged() : 0; }
  // Bytes held: canvas, restore buffer, row, decoder state, checkpoints and log as far as touched.
  int64_t MemoryInUse() const;

 private:
  // Draws the next frame; a jump stores checkpoints and records undo entries from RecordFrom on.
  bool Step(bool Jump, int64_t RecordFrom, std::string& Cause);
  // Composes frame Index forward from the nearest place to start; Again when a frame tried as a
  // key frame was not one (the composition must start anew), Broken when a frame cannot be drawn.
  enum class TForward { Done, Again, Broken };
  TForward ComposeForward(uint32_t Index, std::string& Cause);
  void RestoreCheckpoint(uint32_t J);
  bool MayBeKey(uint32_t T) const;
  bool MayStart(uint32_t T) const;
  void StartAtKeyFrame(uint32_t J);
  void Dispose(bool Watch);
  void ResetWork();
  void Touch(const TPixelRect& R) { FTouched.Join(R); }

  const TGifReader& FReader;
  const uint32_t FWidth, FHeight;
  TBudgetAccount FWorkingCharge;

  // FWork holds frame FWorkFrame as displayed, or (FWorkBase) the canvas just before frame
  // FWorkFrame + 1 is drawn. It can step forward only while FRestore belongs to FWorkFrame, which
  // an undo breaks.
  std::vector<uint32_t> FWork;
  int64_t FWorkFrame = -1;
  bool FWorkBase = true;
  bool FWorkSteppable = true;
  bool FBackwardWalkNext = false;  // single forward steps record (see PrepareBackwardWalk)
  bool FHasFrame = false;          // FWork shows frame FSelectedIndex
  std::vector<uint32_t> FRestore;  // what frame FWorkFrame covered, when it restores on disposal
  std::vector<uint8_t> FRow;       // one row of decoded indices
  std::unique_ptr<TBackwardWalk> FWalk;
  // Per frame, once drawn: whether it draws every canvas pixel opaque (it covers the canvas, its
  // data is whole, no pixel has the transparent index, it does not restore on disposal), so that
  // composing it needs no earlier frame.
  enum : uint8_t { kUnknown = 0, kKey = 1, kNotKey = 2 };
  std::vector<uint8_t> FKeyFrames;
  int64_t FKeyStart = -1;  // the frame the current composition started at as a key frame
  uint32_t FSelectedIndex = 0;
  int64_t FBrokenFrame = -1;  // the first frame whose data cannot be drawn, once known
  std::string FBrokenCause;
  uint64_t FCompositions = 0;
  bool FFirstFrameShort = false;
  // What was written on the canvas since the last frame Compose gave, and that box for it.
  TPixelRect FTouched, FChanged;
};
