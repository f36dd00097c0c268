#include "app/core/png_round_trip.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/graphics.h"
#include "platform/png.h"
#include "platform/streams.h"
#include "platform/system.h"

namespace {

// The scratch file's bytes are read back by this encoder alone: the writer's fastest level
// (zlib's fastest cost more than all the rest of a frame's work; stored blocks alone put every
// frame's whole size through the file). As the decoder's save does, a file not written completely
// is removed.
void SaveScratchPng(const std::string& FileName, uint32_t Width, uint32_t Height,
                    const uint8_t* Bgra) {
  TFileStream stream(FileName, fmCreate);
  try {
    SavePngBGRA32(stream, Width, Height, Bgra, kPngFastest);
  } catch (...) {
    struct stat st {};
    if (::fstat(stream.Handle(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(FileName.c_str());
    throw;
  }
}

struct TScratchJob : TFrameJob {
  std::unique_ptr<TFrameJob> Inner;
  std::unique_ptr<TScratchFile> File;
  uint32_t Width = 0, Height = 0, SourceIndex = 0;
  const uint8_t* Pixels = nullptr;  // the composed frame: the inner job's, or Copy
  std::vector<uint8_t> Copy;
};

}  // namespace

TPngRoundTripEncoder::TPngRoundTripEncoder(std::unique_ptr<IFrameEncoder> Inner)
    : FInner(std::move(Inner)) {}
TPngRoundTripEncoder::~TPngRoundTripEncoder() = default;

void TPngRoundTripEncoder::Saved(std::unique_ptr<TScratchFile> File) {
  FSaved = std::move(File);
}

std::string TPngRoundTripEncoder::SaveFailure(uint32_t SourceIndex, const TScratchFile& File,
                                              const std::string& Cause) {
  return Format("frame %u cannot be saved as %s: ", SourceIndex + 1, File.Path().c_str()) + Cause;
}

int64_t TPngRoundTripEncoder::ReadBackBytes(uint32_t Width, uint32_t Height) {
  // PngEqualsBGRA32 holds the scratch file and its rows inflated within twice the frame.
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
  job->Pixels = job->Inner->FramePixels();
  if (!job->Pixels) {
    job->Copy.assign(Frame.Bgra, Frame.Bgra + size_t(Frame.Width) * Frame.Height * 4);
    job->Pixels = job->Copy.data();
  }
  job->MemoryBytes = job->Inner->MemoryBytes + int64_t(job->Copy.size());
  return job;
}

std::vector<uint8_t> TPngRoundTripEncoder::Encode(TFrameJob& AJob) const {
  auto& job = static_cast<TScratchJob&>(AJob);
  try {
    SaveScratchPng(job.File->WritePath(), job.Width, job.Height, job.Pixels);
  } catch (const std::exception& e) {
    throw Exception(SaveFailure(job.SourceIndex, *job.File, e.what()));
  }
  // The PNG holds the frame losslessly with its alpha: read back, it is the composed frame, byte
  // for byte (the same check as loading it into a bitmap and comparing, without the copies).
  const bool same = job.File->Holds(job.Width, job.Height, job.Pixels);
  job.File.reset();
  if (!same)
    throw Exception(Format("frame %u read back from the scratch PNG differs from the frame saved",
                           job.SourceIndex + 1));
  job.Copy = {};
  return FInner->Encode(*job.Inner);
}
