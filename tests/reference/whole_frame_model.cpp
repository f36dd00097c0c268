/*
 * Encodes frames through the image model. Plan copies a frame's BGRA pixels into a job. Encode
 * reads only that job and the setup kept by Begin; it rebuilds a 32-bit bitmap, adds it to an
 * image of the screen's size, and writes just that frame.
 */
#include "tests/reference/whole_frame_model.h"

#include <cstring>

#include "gif/gif_model.h"
#include "platform/graphics.h"
#include "platform/streams.h"

namespace {

struct TModelJob : TFrameJob {
  uint32_t Width = 0, Height = 0;
  // The job holds its own pixels, so Encode reads nothing of the composed frame.
  std::vector<uint8_t> Pixels;  // a copy of the frame's
};

}  // namespace

void TModelFrameEncoder::Begin(const TEncodeSetup& Setup) {
  TWholeFrameEncoder::Begin(Setup);
  FSetup = Setup;
}

std::unique_ptr<TFrameJob> TModelFrameEncoder::Plan(const TComposedFrame& Frame,
                                                    uint32_t OutputIndex) {
  auto job = std::make_unique<TModelJob>();
  job->OutputIndex = OutputIndex;
  job->Width = Frame.Width;
  job->Height = Frame.Height;
  job->Pixels.assign(Frame.Bgra, Frame.Bgra + size_t(Frame.Width) * Frame.Height * 4);
  // The cost is the copied bytes, width × height × 4; for example, 10×10 gives 400.
  job->MemoryBytes = int64_t(job->Pixels.size());
  return job;
}

std::vector<uint8_t> TModelFrameEncoder::Encode(TFrameJob& AJob) const {
  const auto& job = static_cast<const TModelJob&>(AJob);
  const int width = int(job.Width), height = int(job.Height);
  std::vector<uint8_t> bytes;
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf32bit);
  bitmap.SetSize(width, height);
  // Rows go in one at a time through ScanLine, the only row address the bitmap gives.
  for (int y = 0; y < height; ++y)
    std::memcpy(bitmap.ScanLine(y), job.Pixels.data() + size_t(y) * width * 4, size_t(width) * 4);
  TGIFImage image;
  image.SetWidth(int(FSetup.ScreenWidth));
  image.SetHeight(int(FSetup.ScreenHeight));
  TGIFFrame* frame = image.Add(&bitmap);
  frame->Dormant();
  // Only output frame 0 gets the looping extension, and only when LoopCount is not negative.
  if (job.OutputIndex == 0 && FSetup.LoopCount >= 0)
    (new TGIFAppExtNSLoop(frame))->SetLoops(uint16_t(FSetup.LoopCount));
  TAppendStream sink(bytes);
  frame->SaveToStream(sink);
  return bytes;
}
