/*
 * Begin validates the screen, has the planner read the setup, picks the global table and readies
 * the merger; it must run before Plan and Header. Plan sends each composed frame through the
 * planner, then the merger. The job returned may therefore be a skipped placeholder, or may chain
 * the held last frame through Then, which Encode writes in turn.
 */
#include "app/core/faithful/faithful_encoder.h"

#include <algorithm>

#include "app/core/faithful/frame_writer.h"
#include "gif/gif_model.h"
#include "platform/streams.h"

void TFaithfulEncoder::Begin(const TEncodeSetup& Setup) {
  // GIF stores each screen side in 16 bits, so 65535 is the largest; a zero side is refused too.
  if (Setup.ScreenWidth == 0 || Setup.ScreenHeight == 0 || Setup.ScreenWidth > 65535 ||
      Setup.ScreenHeight > 65535)
    throw GIFException("Invalid image size");
  FWidth = Setup.ScreenWidth;
  FHeight = Setup.ScreenHeight;
  FPlanner.Begin(Setup, FFaithful);
  // ChooseGlobalTable needs AnyClear, which only the planner's Begin has worked out; the planner
  // then gets the table's AllExact back.
  FGlobal = faithful::ChooseGlobalTable(FFaithful, FPlanner.AnyClear());
  FPlanner.SetAllExact(FGlobal.AllExact);
  FMerger.Begin(Setup.FrameCount);
}

std::unique_ptr<TFrameJob> TFaithfulEncoder::Plan(const TComposedFrame& Frame,
                                                  uint32_t OutputIndex) {
  std::unique_ptr<faithful::TFaithfulJob> job = FMerger.Take(FPlanner.Plan(Frame, OutputIndex));
  // The frames of the job are written one after the other: the largest rectangle's buffers.
  job->EncodeBytes = 0;
  for (const faithful::TFaithfulJob* j = job.get(); j; j = j->Then.get())
    if (!j->Skip)
      job->EncodeBytes = std::max(job->EncodeBytes, faithful::WriteFrameBytes(j->Width, j->Height));
  return job;
}

std::vector<uint8_t> TFaithfulEncoder::Encode(TFrameJob& Job) const {
  std::vector<uint8_t> bytes;
  for (auto* job = &static_cast<const faithful::TFaithfulJob&>(Job); job; job = job->Then.get()) {
    if (job->Skip) continue;
    const std::vector<uint8_t> frame = faithful::WriteFrame(*job, FWidth, FHeight, FGlobal);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

std::vector<uint8_t> TFaithfulEncoder::Header() const {
  TGIFHeader header(nullptr);
  header.SetWidth(uint16_t(FWidth));
  header.SetHeight(uint16_t(FHeight));
  std::vector<TGIFColor> table;
  for (uint32_t c : FGlobal.Colors)
    table.push_back({uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  if (!table.empty()) header.ColorMap()->ImportColorMap(table.data(), int(table.size()));
  std::vector<uint8_t> bytes;
  TAppendStream stream(bytes);
  // Every frame may carry a graphic control extension.
  header.SaveToStream(stream, gv89a);
  return bytes;
}

std::vector<uint8_t> TFaithfulEncoder::Trailer() const {
  return {kGIFTrailer};
}

int64_t TFaithfulEncoder::EncodeBytes(uint32_t Width, uint32_t Height) {
  return faithful::WriteFrameBytes(Width, Height);
}

int64_t TFaithfulEncoder::StateBytes(const TEncodeSetup& Setup, const TFaithfulSetup& Faithful) {
  // The planner's screen, and the frame the merger holds back (its pixels and which of them are
  // unchanged, at most the screen's).
  return faithful::TPlanner::StateBytes(Setup, Faithful) +
         int64_t(Setup.ScreenWidth) * Setup.ScreenHeight * 5;
}
