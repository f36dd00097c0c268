// The PNG round trip, the window's handoff for the default mode: the decoder saves every frame as
// the scratch PNG, and the frame is read back from it before it is encoded, as the window has
// always done. The reading
// back runs on the pool beside the encodings, so the walk only composes and saves: a frame whose
// PNG does not give back exactly its pixels fails the file instead of being encoded.
#pragma once

#include <memory>
#include <vector>

#include "app/core/frame_encoder.h"
#include "app/core/scratch_file.h"

class TPngRoundTripEncoder : public IFrameEncoder {
 public:
  explicit TPngRoundTripEncoder(std::unique_ptr<IFrameEncoder> Inner);
  ~TPngRoundTripEncoder() override;

  // The scratch file the next frame to plan was saved into; Plan takes it along.
  void Saved(std::unique_ptr<TScratchFile> File);
  // What reading one Width x Height frame back holds at most besides the job.
  static int64_t ReadBackBytes(uint32_t Width, uint32_t Height);

  void Begin(const TEncodeSetup& Setup) override { FInner->Begin(Setup); }
  std::unique_ptr<TFrameJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex) override;
  std::vector<uint8_t> Encode(TFrameJob& Job) const override;
  std::vector<uint8_t> Header() const override { return FInner->Header(); }
  std::vector<uint8_t> Trailer() const override { return FInner->Trailer(); }

 private:
  std::unique_ptr<IFrameEncoder> FInner;
  std::unique_ptr<TScratchFile> FSaved;
};
