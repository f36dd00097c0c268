// The PNG round trip, the window's handoff for the default mode: every frame is saved as the
// scratch PNG (with the PNG writer's fastest level) and read back from it before it is
// encoded, as the window has always done. The walk makes each frame's scratch file in frame order
// and checks the encoder; writing and reading back run on the pool beside the encodings of other
// frames, so the walk only composes. A frame whose PNG does not give back exactly its pixels fails
// the file instead of being encoded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/core/frame_encoder.h"
#include "app/core/scratch_file.h"

class TPngRoundTripEncoder : public IFrameEncoder {
 public:
  explicit TPngRoundTripEncoder(std::unique_ptr<IFrameEncoder> Inner);
  ~TPngRoundTripEncoder() override;

  // The scratch file made for the next frame to plan; Plan takes it along.
  void Saved(std::unique_ptr<TScratchFile> File);
  // "frame N cannot be saved as PATH: CAUSE", for SourceIndex (from 0).
  static std::string SaveFailure(uint32_t SourceIndex, const TScratchFile& File,
                                 const std::string& Cause);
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
