// Animated WebP as a frame source, on libwebp's animation decoder: the frames composed as players
// show them (offsets, blending, disposal), converted to the engine's pixel layout.
//
// - Recognition: by the RIFF/WEBP signature; a file without the animation flag is a still image
//   and refused as such (a folder of stills must not turn into copies).
// - Limits, checked from the chunk headers before any pixel is decoded: the memory budget takes
//   the file's bytes, the frame records and the canvases (MemoryFor); the work limit counts every
//   frame as the canvas's pixels.
// - Walk: forward only. Selecting the next frame decodes it; selecting an earlier one starts the
//   decoder again from the first frame (the engine's wrapper bounds that walk backwards).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/frame_source.h"
#include "platform/memory_budget.h"

// The bytes start as a WebP file does ("RIFF", size, "WEBP").
bool LooksLikeWebP(const uint8_t* Data, size_t Size);
// A WebP file whose header says animation (the extended header's animation flag): what a
// folder's expansion takes; a still WebP is left out.
bool IsAnimatedWebP(const uint8_t* Data, size_t Size);

class TWebPReader final : public IFrameSource {
 public:
  struct TLimits {
    int64_t MemoryBudget = kDefaultMemoryBudget;  // the reader's own budget
    TMemoryBudget* SharedBudget = nullptr;        // when given, charged instead of its own
    uint64_t MaxPixels = kDefaultWorkLimit;       // the work limit
  };

  TWebPReader();
  explicit TWebPReader(const TLimits& Limits);
  ~TWebPReader() override;
  TWebPReader(const TWebPReader&) = delete;
  TWebPReader& operator=(const TWebPReader&) = delete;

  // Replaces whatever the reader holds by the file's animation; nothing is selected yet. On
  // failure the reader holds nothing. Only a regular file is read.
  TFailure LoadFile(const std::string& FileName);
  TFailure LoadMemory(const uint8_t* Data, size_t Size);
  TFailure LoadBytes(std::vector<uint8_t>&& Bytes);

  // What a Width x Height animation of Frames frames holds besides the file's bytes: the frame
  // records, libwebp's two canvases and its frame decoding, and the frame handed out.
  static int64_t MemoryFor(uint32_t Width, uint32_t Height, uint32_t Frames);
  int64_t MemoryInUse() const;
  // Frames decoded since the load (each decoding counts once, the replays from the start too).
  uint64_t DecodedFrames() const { return FDecodedFrames; }

  const TAnimationFacts& Facts() const override { return FFacts; }
  uint32_t FrameCount() const override { return uint32_t(FDurations.size()); }
  uint32_t Width() const override { return FWidth; }
  uint32_t Height() const override { return FHeight; }
  std::vector<TFrameDuration> Durations() const override { return FDurations; }
  int32_t LoopCount() const override { return FLoopCount; }
  TFailure Select(uint32_t Index) override;
  const uint8_t* FrameBits() const override;
  TPixelRect ChangedArea() const override { return FChanged; }
  int64_t MemoryBudget() const override { return FBudget->Limit(); }
  // The budget the reader charges, for a walk that wraps it.
  TMemoryBudget& Budget() const { return *FBudget; }

 private:
  struct TDecoder;

  TFailure Load(const uint8_t* Data, size_t Size, std::vector<uint8_t>* Owned);
  TFailure Open();
  void Clear();
  void TakeFrame(const uint8_t* Rgba);

  TMemoryBudget FOwnBudget;
  TMemoryBudget* FBudget;
  uint64_t FMaxPixels;
  TBudgetAccount FCharge;
  std::vector<uint8_t> FBytes;
  std::unique_ptr<TDecoder> FDecoder;
  TAnimationFacts FFacts;
  uint32_t FWidth = 0, FHeight = 0;
  int32_t FLoopCount = 0;
  std::vector<TFrameDuration> FDurations;
  std::vector<uint8_t> FFrame;  // the current frame as handed out
  bool FHasFrame = false;
  uint32_t FCurrent = 0;  // the frame in FFrame, when FHasFrame
  uint32_t FNext = 0;     // the frame the decoder gives next
  uint64_t FDecodedFrames = 0;
  TPixelRect FChanged;
};
