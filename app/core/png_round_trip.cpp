#include "app/core/png_round_trip.h"

#include <cstring>

#include "platform/graphics.h"
#include "platform/system.h"

namespace {

struct TScratchJob : TFrameJob {
  std::unique_ptr<TFrameJob> Inner;
  std::unique_ptr<TScratchFile> File;
  uint32_t Width = 0, Height = 0, SourceIndex = 0;
  std::vector<uint8_t> Pixels;  // the composed frame, to hold the read-back to
};

}  // namespace

TPngRoundTripEncoder::TPngRoundTripEncoder(std::unique_ptr<IFrameEncoder> Inner)
    : FInner(std::move(Inner)) {}
TPngRoundTripEncoder::~TPngRoundTripEncoder() = default;

void TPngRoundTripEncoder::Saved(std::unique_ptr<TScratchFile> File) {
  FSaved = std::move(File);
}

int64_t TPngRoundTripEncoder::ReadBackBytes(uint32_t Width, uint32_t Height) {
  // The PNG's rows and the bitmap they become, each at most 4 bytes a pixel.
  return 2 * int64_t(Width) * Height * 4;
}

std::unique_ptr<TFrameJob> TPngRoundTripEncoder::Plan(const TComposedFrame& Frame,
                                                      uint32_t OutputIndex) {
  if (!FSaved)
    throw Exception(Format("frame %u was not saved as the scratch PNG", Frame.SourceIndex + 1));
  auto job = std::make_unique<TScratchJob>();
  job->OutputIndex = OutputIndex;
  job->Inner = FInner->Plan(Frame, OutputIndex);
  job->File = std::move(FSaved);
  job->Width = Frame.Width;
  job->Height = Frame.Height;
  job->SourceIndex = Frame.SourceIndex;
  job->Pixels.assign(Frame.Bgra, Frame.Bgra + size_t(Frame.Width) * Frame.Height * 4);
  job->MemoryBytes = job->Inner->MemoryBytes + int64_t(job->Pixels.size());
  return job;
}

std::vector<uint8_t> TPngRoundTripEncoder::Encode(TFrameJob& AJob) const {
  auto& job = static_cast<TScratchJob&>(AJob);
  {
    TBitmap bitmap;
    job.File->LoadInto(bitmap);
    job.File.reset();
    // The PNG holds the frame losslessly with its alpha, and a transparent pixel is 0 in every
    // byte either way: the rows read back are the composed frame's, byte for byte.
    const size_t row = size_t(job.Width) * 4;
    bool same = bitmap.PixelFormat() == pf32bit && bitmap.Width() == int(job.Width) &&
                bitmap.Height() == int(job.Height);
    for (uint32_t y = 0; same && y < job.Height; ++y)
      same = std::memcmp(bitmap.ScanLine(int(y)), job.Pixels.data() + y * row, row) == 0;
    if (!same)
      throw Exception(Format("frame %u read back from the scratch PNG differs from the frame saved",
                             job.SourceIndex + 1));
  }
  job.Pixels = {};
  return FInner->Encode(*job.Inner);
}
