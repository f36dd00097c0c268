// The seed's output as a frame encoder: every frame whole, blended over black, reduced by the
// octree quantizer with Floyd-Steinberg dithering to a 256-entry local table, the looping
// extension on the first frame. The bytes are those of a TGIFImage made of the same frames.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/core/frame_encoder.h"

class TSeedEncoder : public IFrameEncoder {
 public:
  // Reference: every frame goes through the image model (bitmap, frame import, the frame's own
  // writer), as the window's road does; otherwise the same bytes come from a direct road that
  // reuses its buffers and skips error diffusion where every colour is exact.
  explicit TSeedEncoder(bool Reference = false);
  ~TSeedEncoder() override;

  void Begin(const TEncodeSetup& Setup) override;
  std::unique_ptr<TFrameJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex) override;
  std::vector<uint8_t> Encode(TFrameJob& Job) const override;
  std::vector<uint8_t> Header() const override;
  std::vector<uint8_t> Trailer() const override;

  // What one encoding of a Width x Height frame holds besides its job, at most.
  static int64_t EncodeBytes(uint32_t Width, uint32_t Height);

  struct TScratch;

 private:
  struct TJob;
  class TBuffers;

  bool FReference;
  TEncodeSetup FSetup;
  std::vector<uint8_t> FHeader, FLoopExtension;
  std::shared_ptr<TBuffers> FBuffers;  // pixel buffers and scratch reused from frame to frame
};
