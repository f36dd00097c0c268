// The default mode's frame encoder: every frame whole, blended over black, reduced by the
// octree quantizer with Floyd-Steinberg dithering to a 256-entry local table, the looping
// extension on the first frame. The bytes are those of a TGIFImage made of the same frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "app/core/frame_encoder.h"

// The number of pixels of one colour (the fourth byte aside) from Pixel on, before End (Pixel is
// before End), four pixels a step where the machine allows.
size_t RunLength(const uint8_t* Pixel, const uint8_t* End);

class TWholeFrameEncoder : public IFrameEncoder {
 public:
  // Writes the bytes of the image model's road (bitmap, frame import, the frame's own writer),
  // which the window takes, by a direct road that reuses its buffers and skips error diffusion
  // where every colour is exact. The tests hold it to the model's road (tests/reference/).
  TWholeFrameEncoder();
  ~TWholeFrameEncoder() override;

  void Begin(const TEncodeSetup& Setup) override;
  std::unique_ptr<TFrameJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex) override;
  std::vector<uint8_t> Encode(TFrameJob& Job) const override;
  std::vector<uint8_t> Header() const override;
  std::vector<uint8_t> Trailer() const override;

  // What one encoding of a Width x Height frame holds besides its job, at most.
  static int64_t EncodeBytes(uint32_t Width, uint32_t Height);

  // How many of the last distinct frames planned the direct road keeps at most (pixels, then
  // bytes) after their jobs, so that a frame identical to one of them is encoded once: animations
  // hold a picture over several frames or come back to it. It starts with a few and keeps more
  // once frames are found again. 0 keeps none. The default keeps one.
  void KeepFrames(size_t Count);
  // What keeping one Width x Height frame holds at most: its pixels and its encoding.
  static int64_t RetainedBytes(uint32_t Width, uint32_t Height) {
    return int64_t(Width) * Height * 4 + int64_t(Width) * Height * 3 / 2 + 1024;
  }

  struct TScratch;

 private:
  struct TJob;
  struct TFrameData;
  class TBuffers;

  std::vector<uint8_t> EncodeBody(const TFrameData& Data) const;

  TEncodeSetup FSetup;
  std::vector<uint8_t> FHeader, FLoopExtension;
  std::shared_ptr<TBuffers> FBuffers;  // pixel buffers and scratch reused from frame to frame
  // The frames kept, the newest first, each with a key drawn from a sample of its pixels.
  struct TKept {
    uint64_t Key;
    std::shared_ptr<TFrameData> Data;
  };
  size_t FKeepFrames;  // kept now
  size_t FKeepLimit;   // at most
  std::deque<TKept> FKept;
};

// The default mode's maker: the encoder needs nothing made in advance, and with what the budget
// has spare it keeps recent frames, so as to encode a frame that comes again once.
std::unique_ptr<TEncoderMaker> MakeWholeFrameEncoderMaker(uint32_t Width, uint32_t Height);
