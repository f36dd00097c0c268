// The APNG reader: an animated PNG's frames composed as browsers show them, on Debian's libpng
// (built without APNG support). The chunks are walked here; each frame's image is decoded by
// libpng from a PNG stream made in memory of a header of the frame's size, the shared palette and
// transparency, and the frame's data as IDAT.
//
// Rules where files break the format or the format leaves a choice:
// - Still images: no acTL before the first IDAT, two acTL chunks, or an acTL of 0 frames (or more
//   than 2^31 - 1) makes the file a still PNG (as Pillow reads them), refused as StillImage.
// - Refused as Damaged: a wrong CRC on any chunk the reader uses (others are skipped, as libpng
//   skips an ancillary chunk with a bad CRC), an unknown critical chunk, sequence numbers of fcTL
//   and fdAT that do not run 0, 1, 2, ..., a frame control without image data or data without a
//   frame control, a frame of no pixels or outside the canvas, a frame control before IDAT whose
//   region is not the canvas, dispose or blend values past the format's, fewer frames than acTL
//   declares, a file cut before the last frame's data ends, and a first frame libpng cannot
//   decode. A later frame that cannot be decoded fails when it is selected.
// - Tolerated: a missing IEND, and a file cut after the last frame's data.
// - Frames past the number acTL declares are ignored (read as far as it says).
// - The IDAT image is the first frame only when an fcTL precedes it; otherwise it is the default
//   image, which players of animations skip, and so does the reader.
// - Dispose previous on the first frame clears to transparent, as dispose background does.
// - Colour: samples are taken as stored; gAMA, cHRM, sRGB and iCCP are not applied (as Pillow
//   and apngdis read them; browsers that colour-manage may show other values). They are kept
//   (ColourChunks) for a writer that copies them.
// - 16-bit samples are scaled to 8 bits (rounded) before composing; Facts keeps the bit depth.
// - Blend over: straight-alpha Porter-Duff "over", every channel rounded to nearest:
//   a = sa*255 + (255 - sa)*da; A = round(a / 255); C = round((sC*sa*255 + dC*(255 - sa)*da) / a).
//
// Limits, checked before anything large is allocated: the file's bytes, the frame records, the
// canvas, the frame's decoded image, the buffer dispose previous restores from and libpng's state
// are charged to the memory budget; every frame counts max(canvas pixels, kFrameWorkFloor)
// toward the work limit while the chunks are walked. Only a frame's rows are inflated: data that
// inflates to more (a zlib bomb) is never inflated past them, and the default image never.
//
// Select(i) is cheap for the frame after the current one; any other frame is composed again from
// the first (restarting) or, for the engine's backward walk, from a state the reader saved
// (IForwardState, replay_walk.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/frame_source.h"
#include "platform/memory_budget.h"
#include "platform/replay_walk.h"

// Whether the first Size bytes start with the PNG signature (8 bytes).
bool LooksLikePng(const uint8_t* Data, size_t Size);
// Whether the bytes are a PNG that the reader takes as an animation (see the still-image rule):
// walks the chunks up to the first IDAT, checking their lengths, not their CRCs.
bool IsAnimatedPng(const uint8_t* Data, size_t Size);

class TApngReader final : public IFrameSource, public IForwardState {
 public:
  static constexpr uint64_t kFrameWorkFloor = 16384;
  // What a frame decode holds besides its image: libpng's and zlib's state and row buffers.
  static constexpr int64_t kDecoderScratch = 64 * 1024;

  struct TLimits {
    int64_t MemoryBudget = kDefaultMemoryBudget;  // the reader's own budget
    TMemoryBudget* SharedBudget = nullptr;        // when given, charged instead of its own
    uint64_t MaxPixels = kDefaultWorkLimit;       // the work limit
  };

  TApngReader();
  explicit TApngReader(const TLimits& Limits);
  ~TApngReader() override;
  TApngReader(const TApngReader&) = delete;
  TApngReader& operator=(const TApngReader&) = delete;

  // Reads the file (a regular file only) or takes the bytes, walks the chunks and composes frame
  // 0. On failure the reader holds nothing; the failure names its cause, not the file.
  TFailure LoadFile(const std::string& FileName);
  TFailure LoadBytes(std::vector<uint8_t>&& Bytes);
  TFailure LoadMemory(const uint8_t* Data, size_t Size);

  // IFrameSource.
  const TAnimationFacts& Facts() const override { return FFacts; }
  uint32_t FrameCount() const override;
  uint32_t Width() const override { return FWidth; }
  uint32_t Height() const override { return FHeight; }
  std::vector<TFrameDuration> Durations() const override;
  int32_t LoopCount() const override { return FLoopCount; }
  TFailure Select(uint32_t Index) override;
  const uint8_t* FrameBits() const override;
  TPixelRect ChangedArea() const override { return FChanged; }
  int64_t MemoryBudget() const override { return FBudget->Limit(); }
  // The budget it charges (its own unless shared), for a walk that wraps it.
  TMemoryBudget& Budget() const { return *FBudget; }

  // IForwardState: the canvas the frame after the current one is drawn on, and its position.
  size_t StateBytes() const override;
  void SaveState(uint8_t* Buffer) const override;
  void RestoreState(const uint8_t* Buffer) override;

  // The play count as acTL writes it (0: forever).
  uint32_t NumPlays() const { return FNumPlays; }
  // The colour-space chunks the file has before its image data (gAMA, cHRM, sRGB, iCCP), each as
  // in the file: length, type, data and CRC.
  const std::vector<uint8_t>& ColourChunks() const { return FColourChunks; }
  // Bytes held, and frames composed since the load (each drawing of a frame counts once).
  int64_t MemoryInUse() const;
  uint64_t CompositionCount() const { return FCompositions; }
  uint64_t Work() const { return FWork; }

 private:
  struct TFrame;
  TFailure Parse();
  TFailure Fail(TFailureKind Kind, const std::string& Cause, int Errno = 0);
  TFailure MemoryFail(const std::string& What);
  TFailure Allocate();
  void Clear();
  TFailure Compose(uint32_t Index);
  void Dispose(uint32_t Index, uint8_t* Canvas) const;
  TFailure DecodeFrame(const TFrame& Frame);

  TMemoryBudget FOwnBudget;
  TMemoryBudget* FBudget;
  const uint64_t FMaxPixels;
  std::unique_ptr<TBudgetAccount> FCharge;

  std::vector<uint8_t> FBytes;
  std::vector<TFrame> FFrames;
  TAnimationFacts FFacts;
  std::vector<uint8_t> FColourChunks;
  uint32_t FWidth = 0, FHeight = 0;
  uint8_t FInterlace = 0;
  uint32_t FNumPlays = 0;
  int32_t FLoopCount = 0;
  uint64_t FWork = 0;
  size_t FPlteOffset = 0, FPlteLength = 0, FTrnsOffset = 0, FTrnsLength = 0;  // chunks, whole

  std::vector<uint8_t> FCanvas;    // BGRA, straight alpha
  std::vector<uint8_t> FImage;     // the frame decoded, BGRA, its own width
  std::vector<uint8_t> FPrevious;  // the frame's region before it was drawn (dispose previous)
  int64_t FCurrent = -1;           // the frame the canvas shows; -1: none
  bool FDisposed = false;          // the canvas holds the current frame disposed (RestoreState)
  TPixelRect FChanged;
  uint64_t FCompositions = 0;
};
