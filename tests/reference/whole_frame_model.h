// The default mode's frames through the image model, as the window's road makes them: each frame
// a 32-bit bitmap added to an image of the output's screen and written by the frame's own writer.
// TWholeFrameEncoder's direct road (app/core/whole_frame_encoder.h) is held to its bytes; the
// header, the looping extension and the trailer are the encoder's own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/whole_frame_encoder.h"

class TModelFrameEncoder : public TWholeFrameEncoder {
 public:
  void Begin(const TEncodeSetup& Setup) override;
  std::unique_ptr<TFrameJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex) override;
  std::vector<uint8_t> Encode(TFrameJob& Job) const override;

 private:
  TEncodeSetup FSetup;
};
