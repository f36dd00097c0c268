// The faithful output mode: a GIF that plays exactly like its source played backwards. Each frame
// keeps its source frame's delay and transparency; a composed frame of at most 256 colours (a
// transparent pixel counting as one) is written with exactly those colours, undithered, and only
// frames with more go through the octree quantizer, each pixel taking its nearest colour. From the
// second frame on only the rectangle that differs from what is on screen is written.
//
// The stages, each in its file: the maker (faithful_maker) learns what it needs of the source,
// with the setup walk (setup_walk) where that helps; the global table (global_table) is chosen
// from that before the first frame; the planner (planner) decides each frame's rectangle and
// disposal in output order, and identical frames are merged (frame_merge); the frame writer
// (frame_writer) writes each frame on any thread.
//
// What every decoder must agree on: a first frame that leaves part of the screen uncovered has a
// transparent index (ImageMagick and Pillow paint the uncovered part opaque otherwise), and a
// frame goes without a graphic control extension only where its delay is the one a decoder
// assumes then, whether it resets delays to 0 or carries the previous one over.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/faithful/faithful_maker.h"
#include "app/core/faithful/frame_merge.h"
#include "app/core/faithful/global_table.h"
#include "app/core/faithful/planner.h"
#include "app/core/frame_encoder.h"

class TFaithfulEncoder : public IFrameEncoder {
 public:
  explicit TFaithfulEncoder(TFaithfulSetup Faithful = {}) : FFaithful(std::move(Faithful)) {}

  void Begin(const TEncodeSetup& Setup) override;
  // What the encoder holds at most between frames and while planning one (besides the job it
  // returns) for such a setup.
  static int64_t StateBytes(const TEncodeSetup& Setup, const TFaithfulSetup& Faithful);
  // What encoding one frame of a Width x Height screen holds at most besides its job.
  static int64_t EncodeBytes(uint32_t Width, uint32_t Height);
  std::unique_ptr<TFrameJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex) override;
  std::vector<uint8_t> Encode(TFrameJob& Job) const override;
  std::vector<uint8_t> Header() const override;
  std::vector<uint8_t> Trailer() const override;

  // The global colour table chosen by Begin (0xFFRRGGBB, in table order; a transparent slot is
  // 0).
  const std::vector<uint32_t>& GlobalColors() const { return FGlobal.Colors; }

 private:
  TFaithfulSetup FFaithful;
  uint32_t FWidth = 0, FHeight = 0;
  faithful::TGlobalTable FGlobal;
  faithful::TPlanner FPlanner;
  faithful::TFrameMerger FMerger;
};
