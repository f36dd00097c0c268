// A GIF file as a frame source (frame_source.h): opens it, composes its frames as browsers display
// them and walks backwards through them. The engine reads GIFs through it; the window's decoder
// (TGPImage, imaging.h) is built on it.
//
// How it works: two modules behind this class. The reader (gif_reader.h) reads the file, indexes
// its frames without decoding them (a file of thousands of frames costs its own size plus about
// 48 bytes a frame) and decodes one frame on demand; the compositor (gif_compositor.h) draws the
// frames onto the canvas, applies their disposal and walks backwards in linear time with an undo
// log and checkpoints.
//
// Limits (TSourceLimits), checked before any large allocation:
// - Memory budget (default 1 GiB, the source's own, or one shared with other holders of a run):
//   file bytes, frame records, the canvas, the restore buffer of disposal 3, checkpoints and the
//   undo log are charged to it as they are taken; checkpoints and the log only take what is left
//   (of a shared budget, at most a quarter of it). A file whose working set does not fit is
//   refused with a cause that says memory.
// - Work limit (default 2^32 pixels): every frame counts the pixels of the canvas (or of its own
//   image when that decodes more, and at least 16384), and a file whose frames add up to more is
//   refused while it is indexed.
//   It bounds the time a file can take whatever its size on disk (a few KB of LZW data can code a
//   full-screen frame; a 15 MB file can hold a million 1-pixel frames).
// - Only regular files are read, after their signature has been checked.
//
// Files browsers play are accepted: a missing trailer, junk after the last frame (decoding stops
// at the first unknown block), unknown extensions, image data that ends early in a complete file
// (the pixels not coded keep the canvas as it was), and disposal values past 3 (4 restores what
// was there before the frame, as 3 does; 5 to 7 keep the frame, as 0 and 1 do). Refused with a
// cause: a file cut short inside a frame's descriptor or pixels (a half-drawn frame would become
// a frame of the output), invalid LZW codes, LZW code sizes above 8, pixel values outside the
// colour table, no frames at all, and an empty screen. An image that has no pixels (0 wide or
// high) needs no data and counts as a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/frame_source.h"
#include "platform/gif_compositor.h"
#include "platform/gif_reader.h"

class TGifFrameSource : public IFrameSource {
 public:
  // Holds nothing yet; the next load keeps to Limits.
  explicit TGifFrameSource(const TSourceLimits& Limits = {});
  ~TGifFrameSource() override;
  TGifFrameSource(const TGifFrameSource&) = delete;
  TGifFrameSource& operator=(const TGifFrameSource&) = delete;

  // Replaces whatever the source holds by the file's image (or by the bytes of a GIF file, copied
  // or taken over and charged to the budget as the file's bytes) and selects frame 0. On failure
  // the source holds nothing and the failure (its cause, not the file) stays readable.
  TFailure LoadFile(const std::string& FileName);
  TFailure LoadMemory(const uint8_t* Data, size_t Size);
  TFailure LoadBytes(std::vector<uint8_t>&& Bytes);
  bool Loaded() const { return bool(FCompositor); }
  // What the last load left: Ok, or its status and failure; InvalidParameter and "no image is
  // loaded" before the first load and after the budget changed hands.
  TStatus LoadStatus() const { return FLoadStatus; }
  const TFailure& LoadFailure() const { return FLoadFailure; }

  const TAnimationFacts& Facts() const override { return FFacts; }
  uint32_t FrameCount() const override { return FCompositor ? FReader->FrameCount() : 0; }
  uint32_t Width() const override { return FCompositor ? FCompositor->Width() : 0; }
  uint32_t Height() const override { return FCompositor ? FCompositor->Height() : 0; }
  // Each frame's delay in hundredths of a second (0 where no graphic control extension gives one).
  std::vector<TFrameDuration> Durations() const override;
  // The looping extension's count; -1 when the file has none (or nothing is loaded).
  int32_t LoopCount() const override;
  // A failure names the frame that does not exist or the cause it cannot be drawn.
  TFailure Select(uint32_t Index) override;
  // Alpha is 0 or 255.
  const uint8_t* FrameBits() const override;
  TPixelRect ChangedArea() const override;
  // Read from the index without decoding. MayBeTransparent: a transparent index, a disposal that
  // clears, or a first frame short of the canvas or whose data ends early; false while nothing is
  // loaded.
  std::vector<uint32_t> TableColors(size_t Limit, bool& MayBeTransparent) const override;
  uint32_t ActiveFrame() const { return FCompositor ? FCompositor->Selected() : 0; }
  // Frames composed since the image was opened (each drawing of one frame counts once).
  uint64_t CompositionCount() const { return FCompositor ? FCompositor->Compositions() : 0; }

  // The budget covers everything the source holds at once. A new limit of its own budget drops
  // the checkpoints and the undo log (the current frame stays) and plans them anew; its limits
  // for the file itself take effect at the next load. Setting one while a shared budget is in use
  // goes back to an own budget and drops the image.
  int64_t MemoryBudget() const override { return FBudget->Limit(); }
  void SetMemoryBudget(int64_t Bytes);
  // Charges Shared (null: the source's own budget) from the next load on; drops the image held.
  void UseMemoryBudget(TMemoryBudget* Shared);
  // Bytes held now (file, records, canvas, checkpoints and undo log as far as touched).
  int64_t MemoryInUse() const;
  // The work limit of the next load, in pixels.
  uint64_t MaxPixels() const { return FMaxPixels; }
  void SetMaxPixels(uint64_t Pixels) { FMaxPixels = Pixels; }
  // The walk's checkpoints and undo log (see TGifCompositor::PlanMemory, PrepareBackwardWalk,
  // BackwardWalkPixels); of a shared budget they plan in at most a quarter.
  void DropWalkMemory() override;
  void PlanWalkMemory() override;
  void PrepareBackwardWalk() override;
  uint64_t BackwardWalkPixels() const override;
  // The other holders of the budget taking what they take now.
  int64_t BudgetForWholeWalk() const override;

 private:
  TFailure Load(const std::function<TStatus(TGifReader&)>& Read);
  void Clear();
  int64_t PlanRoom() const;

  const TAnimationFacts FFacts{};
  TMemoryBudget FOwnBudget{kDefaultMemoryBudget};  // outlives the modules charging it
  TMemoryBudget* FBudget = &FOwnBudget;
  uint64_t FMaxPixels = kDefaultWorkLimit;
  TStatus FLoadStatus = InvalidParameter;
  TFailure FLoadFailure;
  std::unique_ptr<TGifReader> FReader;
  std::unique_ptr<TGifCompositor> FCompositor;  // set while an image is loaded
};
