#include "app/core/reverse_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "app/core/UnitCommon.h"
#include "app/core/atomic_file.h"
#include "app/core/faithful_encoder.h"
#include "gif/gif_model.h"
#include "platform/graphics.h"
#include "platform/png.h"
#include "platform/system.h"

namespace {

std::string Bytes(uint64_t N) {
  if (N >= (uint64_t(1) << 30)) return Format("%.1f GiB", double(N) / double(uint64_t(1) << 30));
  return Format("%.1f MiB", double(N) / double(uint64_t(1) << 20));
}

// The scratch PNG has one fixed name per user, so two conversions at once (two windows, or
// threads) would read back each other's frames. Each save and read-back holds an exclusive lock
// on the scratch folder.
class TScratchLock {
 public:
  explicit TScratchLock(const std::string& Folder)
      : FHandle(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (FHandle < 0)
      throw Exception("Cannot open the scratch folder " + Folder + ": " + std::strerror(errno));
    while (::flock(FHandle, LOCK_EX) != 0)
      if (errno != EINTR) {
        int error = errno;
        ::close(FHandle);
        throw Exception("Cannot lock the scratch folder " + Folder + ": " + std::strerror(error));
      }
  }
  ~TScratchLock() { ::close(FHandle); }  // closing releases the lock
  TScratchLock(const TScratchLock&) = delete;
  TScratchLock& operator=(const TScratchLock&) = delete;

 private:
  int FHandle;
};

// The faithful mode: frames handed to the frame encoder in output order and streamed to the file.
TReverseOutcome WriteFaithful(TGPImage& Source, uint32_t Count, const TReverseOptions& Options,
                              const TReverseHooks& Hooks, const std::string& OutputPath) {
  const uint32_t outputs = OutputFrameCount(Count, Options.PingPong);
  TEncodeSetup setup;
  setup.ScreenWidth = Source.GetWidth();
  setup.ScreenHeight = Source.GetHeight();
  setup.FrameCount = outputs;
  setup.LoopCount = Options.LoopOverride.value_or(Source.LoopCount());
  setup.SourceColors = Source.TableColors(256, setup.MayBeTransparent);
  if (setup.MayBeTransparent) {
    const TComposedTransparency transparency = ComposedTransparency(Source);
    std::vector<uint32_t> order;
    for (uint32_t k = 0; k < outputs; ++k)
      order.push_back(SourceFrameOf(k, Count, Options.PingPong));
    setup.ClearBounds = ClearBounds(transparency, order);
    setup.TransparentPixels = transparency.Pixels;
  }
  const std::vector<uint32_t> delays = Source.FrameDelays();

  TFaithfulEncoder encoder;
  encoder.Begin(setup);
  TAtomicFileStream output(OutputPath);
  auto write = [&](const std::vector<uint8_t>& Bytes) {
    output.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  };
  write(encoder.Header());
  for (uint32_t k = 0; k < outputs; ++k) {
    if (Hooks.CancelRequested && Hooks.CancelRequested()) return TReverseOutcome::Cancelled;
    const uint32_t index = SourceFrameOf(k, Count, Options.PingPong);
    if (Source.SelectActiveFrame(FrameDimensionTime, index) != Ok)
      throw Exception(Source.LastError());
    TComposedFrame frame{setup.ScreenWidth, setup.ScreenHeight, Source.FrameBits(), index,
                         index < delays.size() ? delays[index] : 0};
    std::unique_ptr<TFrameJob> job = encoder.Plan(frame, k);
    write(encoder.Encode(*job));
    if (Hooks.ProcessMessages) Hooks.ProcessMessages();
    if (Hooks.SetFrameText) Hooks.SetFrameText(Format("%u/%uFrame", k + 1, outputs));
    if (Hooks.FrameProgress) Hooks.FrameProgress(k + 1, outputs);
  }
  write(encoder.Trailer());
  output.Commit();
  return TReverseOutcome::Converted;
}

}  // namespace

uint32_t OutputFrameCount(uint32_t N, bool PingPong) {
  return PingPong && N > 1 ? 2 * N - 2 : N;
}

uint32_t SourceFrameOf(uint32_t K, uint32_t N, bool PingPong) {
  return !PingPong || K < N ? N - 1 - K : K - N + 1;
}

std::string ReverseOutputPath(const std::string& SourcePath, const std::string& OutputFolder) {
  return OutputFolder + "/Reverse-" + std::filesystem::path(SourcePath).filename().string();
}

TFileReverser::TFileReverser() = default;
TFileReverser::TFileReverser(const TReverseOptions& Options) : FOptions(Options) {}
TFileReverser::~TFileReverser() = default;

void TFileReverser::CloseSource() {
  FFrameSource.reset();
}

TReverseResult TFileReverser::ReverseFile(const std::string& SourcePath,
                                          const std::string& OutputFolder,
                                          const TReverseHooks& Hooks) {
  return ReverseFileTo(SourcePath, ReverseOutputPath(SourcePath, OutputFolder), Hooks);
}

TReverseResult TFileReverser::ReverseFileTo(const std::string& SourcePath,
                                            const std::string& OutputPath,
                                            const TReverseHooks& Hooks) {
  TReverseResult result;
  result.OutputPath = OutputPath;
  auto fail = [&](const std::string& Cause) {
    result.Outcome = TReverseOutcome::Failed;
    result.Error = SourcePath + ": " + Cause;
    return result;
  };
  auto setText = [&](const std::string& Text) {
    if (Hooks.SetFrameText) Hooks.SetFrameText(Text);
  };

  try {
    // The previous source goes first, so that two files are never held at once.
    FFrameSource.reset();
    FSourceFrameCount = 0;
    FFrameSource = std::make_unique<TGPImage>(SourcePath, FOptions.DecoderBudget);
    TGPImage& source = *FFrameSource;
    const std::string loadError = source.GetLastStatus() == Ok ? "" : source.LastError();

    uint32_t count = 0;
    if (uint32_t dimensions = source.GetFrameDimensionsCount()) {
      std::vector<TGUID> ids(dimensions);
      if (source.GetFrameDimensionsList(ids.data(), dimensions) == Ok)
        count = source.GetFrameCount(ids[0]);
    }
    FSourceFrameCount = count;
    setText(Format("Total %u Frames", count));
    if (Hooks.FrameProgress) Hooks.FrameProgress(0, count);

    if (!loadError.empty()) return fail(loadError);
    if (count == 0)
      return fail(source.LastError().empty() ? "the file has no frames" : source.LastError());
    if (FOptions.Mode == TOutputMode::Faithful) {
      result.Outcome = WriteFaithful(source, count, FOptions, Hooks, result.OutputPath);
      return result;
    }
    const uint32_t sourceCount = count;
    count = OutputFrameCount(count, FOptions.PingPong);
    const uint64_t width = source.GetWidth(), height = source.GetHeight();
    const uint64_t outputBytes = uint64_t(count) * width * height;
    if (outputBytes > uint64_t(FOptions.OutputBudget))
      return fail(Format("%u frames of %llu × %llu need %s, more than the memory budget of %s",
                         count, static_cast<unsigned long long>(width),
                         static_cast<unsigned long long>(height), Bytes(outputBytes).c_str(),
                         Bytes(uint64_t(FOptions.OutputBudget)).c_str()));

    std::string scratch;
    if (FOptions.Road == TFrameRoad::ScratchPng) {
      scratch = FOptions.ScratchFolder.empty() ? GetTempFolder() : FOptions.ScratchFolder;
      if (scratch.back() != '/') scratch += '/';
    }

    auto image = std::make_unique<TGIFImage>();
    TBitmap bitmap;
    for (uint32_t done = 0; done < count; ++done) {
      const uint32_t index = SourceFrameOf(done, sourceCount, FOptions.PingPong);
      if (Hooks.CancelRequested && Hooks.CancelRequested()) {
        result.Outcome = TReverseOutcome::Cancelled;
        return result;
      }
      if (source.SelectActiveFrame(FrameDimensionTime, index) != Ok)
        return fail(source.LastError());

      if (FOptions.Road == TFrameRoad::ScratchPng) {
        const std::string tempPath = scratch + "temp.png";
        TScratchLock lock(scratch);
        if (source.Save(tempPath, FOptions.PngEncoderClsid) != Ok)
          return fail(Format("frame %u cannot be saved as %s: ", index + 1, tempPath.c_str()) +
                      source.LastError());
        TPicture picture;
        picture.LoadFromFile(tempPath);
        bitmap.Assign(picture.Graphic());
      } else if (source.ToBitmap(bitmap) != Ok) {
        return fail(source.LastError());
      }

      // The output needs only each frame's indices and colours, not the bitmap they came from.
      if (TGIFFrame* frame = image->Add(&bitmap)) frame->Dormant();

      if (Hooks.ProcessMessages) Hooks.ProcessMessages();
      setText(Format("%u/%uFrame", done + 1, count));
      if (Hooks.FrameProgress) Hooks.FrameProgress(done + 1, count);
    }

    auto* loop = new TGIFAppExtNSLoop(image->Images()->Frames(0));
    loop->SetLoops(uint16_t(FOptions.LoopOverride.value_or(0)));
    image->SetAnimationSpeed(100);

    TAtomicFileStream output(result.OutputPath);
    image->SaveToStream(output);
    output.Commit();
    result.Outcome = TReverseOutcome::Converted;
    return result;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
