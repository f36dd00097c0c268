// The animated WebP writer: the output frames go to libwebp's animation encoder, which finds
// each frame's changed rectangle, its disposal and blending, and keeps the smallest candidate.
//
// - Plan adds the frame to that encoder (it copies the pixels and encodes at once, so Plan does
//   the work and Encode and Header give nothing); Trailer assembles the whole file.
// - Durations: the output timestamps are the running sum of the output frames' durations, rounded
//   to milliseconds, so that the reversal's durations are exactly the source's reversed (a GIF's
//   centiseconds become ten milliseconds each).
// - Loop count: GIF's terms in, WebP's plays out (0 forever, -1 once, N repeats N + 1 plays).
// - Lossless (every pixel kept, the colour under alpha 0 being nothing), or lossy: each frame is
//   first encoded alone at the quality and decoded, and kept lossy only when that plays at least
//   kWebPMinimumPsnr (and a margin) from the frame; else the sharp colour conversion, then a
//   higher quality are tried, and last the frame is written lossless. That costs one to three more
//   encodings and decodings of every lossy frame.
//
// Memory, for a W x H screen: libwebp's three canvases, the lossy check's copy and decoding and
// one frame's encoding at a time (StateBytes), and the encoded frames, which it keeps until the
// end: about the size of the output file, twice that while Trailer assembles it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/frame_encoder.h"
#include "platform/frame_source.h"

struct WebPAnimEncoder;

// The quality of the lossy encoding and what each frame keeps at least (the tests measure it on
// animations of photographs, gradients and drawings, lossy and lossless at the source).
constexpr float kWebPLossyQuality = 90;
constexpr double kWebPMinimumPsnr = 40;

struct TWebPSettings {
  // One per output frame, in the source's terms.
  std::vector<TFrameDuration> Durations;
  uint32_t Background = 0xFFFFFFFF;  // 0xAARRGGBB, as the source's file names it
  bool Lossless = true;
  float Quality = kWebPLossyQuality;  // of the lossy encoding
};

// The output frames' timestamps in milliseconds: the rounded running sum of the durations, one
// more than there are durations (the last is where the animation ends). Each frame lasts at most
// what a WebP frame can (2^24 - 1 ms).
std::vector<uint32_t> WebPTimestamps(const std::vector<TFrameDuration>& Durations);
// A loop count in GIF's terms as WebP's number of plays (0 forever), at most 65535.
uint32_t WebPLoopCount(int32_t GifLoopCount);

class TWebPEncoder final : public IFrameEncoder {
 public:
  explicit TWebPEncoder(TWebPSettings Settings);
  ~TWebPEncoder() override;

  // The screen and the loop count are the setup's; the frames it announces are the durations'.
  void Begin(const TEncodeSetup& Setup) override;
  // Raises Exception with a failure of kind Memory (libwebp's memory ran out) or Damaged.
  std::unique_ptr<TFrameJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex) override;
  std::vector<uint8_t> Encode(TFrameJob& Job) const override;
  std::vector<uint8_t> Header() const override;
  // The whole file, once every frame is planned; the encoder holds nothing after.
  std::vector<uint8_t> Trailer() const override;

  // What the encoder holds for a Width x Height screen besides the encoded frames, at most.
  static int64_t StateBytes(uint32_t Width, uint32_t Height);

 private:
  TWebPSettings FSettings;
  TEncodeSetup FSetup;
  std::vector<uint32_t> FTimestamps;
  mutable WebPAnimEncoder* FEncoder = nullptr;
  uint32_t FPlanned = 0;
};
