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
#include "app/core/scratch_file.h"
#include "gif/gif_model.h"
#include "platform/graphics.h"
#include "platform/png.h"
#include "platform/system.h"

namespace {

std::string Bytes(uint64_t N) {
  if (N >= (uint64_t(1) << 30)) return Format("%.1f GiB", double(N) / double(uint64_t(1) << 30));
  return Format("%.1f MiB", double(N) / double(uint64_t(1) << 20));
}

}  // namespace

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
                                            const TReverseHooks& Hooks,
                                            const std::string& ReadFrom) {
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
    FFrameSource = std::make_unique<TGPImage>(
        ReadFrom.empty() ? SourcePath : ReadFrom,
        TGPImage::TLimits{FOptions.DecoderBudget, nullptr, FOptions.MaxPixels});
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
      const uint32_t index = count - 1 - done;
      if (Hooks.CancelRequested && Hooks.CancelRequested()) {
        result.Outcome = TReverseOutcome::Cancelled;
        return result;
      }
      if (source.SelectActiveFrame(FrameDimensionTime, index) != Ok)
        return fail(source.LastError());

      if (FOptions.Road == TFrameRoad::ScratchPng) {
        TScratchFile temp(scratch);
        if (source.Save(temp.WritePath(), FOptions.PngEncoderClsid) != Ok)
          return fail(Format("frame %u cannot be saved as %s: ", index + 1, temp.Path().c_str()) +
                      source.LastError());
        temp.LoadInto(bitmap);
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
    loop->SetLoops(0);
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
