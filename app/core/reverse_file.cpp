#include "app/core/reverse_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <vector>

#include "app/core/UnitCommon.h"
#include "app/core/atomic_file.h"
#include "app/core/faithful_encoder.h"
#include "app/core/frame_pipeline.h"
#include "app/core/output_choice.h"
#include "app/core/png_round_trip.h"
#include "app/core/scratch_file.h"
#include "app/core/whole_frame_encoder.h"
#include "platform/gif_reader.h"
#include "platform/graphics.h"
#include "platform/system.h"

namespace {
// How many times the work limit a backward walk may compose (a walk with room for its way back
// composes each frame about twice).
constexpr uint64_t kWalkFactor = 3;
}  // namespace

std::string ReverseOutputPath(const std::string& SourcePath, const std::string& OutputFolder) {
  return OutputFolder + "/Reverse-" + std::filesystem::path(SourcePath).filename().string();
}

TFileReverser::TFileReverser() : TFileReverser(TReverseOptions{}) {}
TFileReverser::TFileReverser(const TReverseOptions& Options) : FOptions(Options) {
  if (!FOptions.Budget) FOwnBudget = std::make_unique<TMemoryBudget>();
}
TFileReverser::~TFileReverser() = default;

void TFileReverser::SetOutputChoice(const TOutputChoice& Choice) {
  Choice.ApplyTo(FOptions);
}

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
  const std::string& from = ReadFrom.empty() ? SourcePath : ReadFrom;
  return Reverse(
      SourcePath, [&](TGPImage& Source) { return Source.LoadFromFile(from); }, OutputPath, nullptr,
      Hooks);
}

TReverseResult TFileReverser::ReverseFileTo(const std::string& SourcePath, TStream& Output,
                                            const TReverseHooks& Hooks,
                                            const std::string& ReadFrom) {
  const std::string& from = ReadFrom.empty() ? SourcePath : ReadFrom;
  return Reverse(
      SourcePath, [&](TGPImage& Source) { return Source.LoadFromFile(from); }, {}, &Output, Hooks);
}

TReverseResult TFileReverser::ReverseBytesTo(std::vector<uint8_t>&& Source,
                                             const std::string& SourceName, TStream& Output,
                                             const TReverseHooks& Hooks) {
  return Reverse(
      SourceName, [&](TGPImage& Image) { return Image.LoadFromBytes(std::move(Source)); }, {},
      &Output, Hooks);
}

namespace {

TReverseFailure FailureOfStatus(TStatus Status) {
  switch (Status) {
    case UnknownImageFormat:
      return TReverseFailure::NotGif;
    case OutOfMemory:
      return TReverseFailure::Memory;
    case ValueOverflow:
      return TReverseFailure::WorkLimit;
    case FileNotFound:
    case AccessDenied:
    case Win32Error:
      return TReverseFailure::Unreadable;
    default:
      return TReverseFailure::Damaged;
  }
}

}  // namespace

TReverseResult TFileReverser::Reverse(const std::string& SourcePath,
                                      const std::function<TStatus(TGPImage&)>& Load,
                                      const std::string& OutputPath, TStream* Output,
                                      const TReverseHooks& Hooks) {
  TReverseResult result;
  result.OutputPath = OutputPath;
  TReverseFailure kind = TReverseFailure::Damaged;
  auto fail = [&](const std::string& Cause) {
    result.Outcome = TReverseOutcome::Failed;
    result.Error = SourcePath + ": " + Cause;
    result.Failure = kind;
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
        TGPImage::TLimits{FOptions.DecoderBudget, FOptions.Budget, FOptions.MaxPixels});
    TGPImage& source = *FFrameSource;
    const std::string loadError = Load(source) == Ok ? "" : source.LastError();
    if (!loadError.empty()) kind = FailureOfStatus(source.GetLastStatus());
    result.OutOfBudget = source.GetLastStatus() == OutOfMemory;
    if (Hooks.SourceRead) Hooks.SourceRead();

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
    // The source frames in output order: last to first, with ping-pong back again.
    const std::vector<uint32_t> order = ReversedOrder(count, FOptions.PingPong);
    const uint32_t width = source.GetWidth(), height = source.GetHeight();

    // The work limit stands for the time a file may take: a backward walk that would compose
    // several times what it counts, for want of memory to keep the way back, is refused at once.
    auto refuseLongWalk = [&] {
      const uint64_t pixels = source.BackwardWalkPixels();
      const uint64_t limit = FOptions.MaxPixels > UINT64_MAX / kWalkFactor
                                 ? UINT64_MAX
                                 : FOptions.MaxPixels * kWalkFactor;
      if (pixels > limit)
        throw EMemoryBudget(Format(
            "walking its %u frames of %u × %u backwards would compose %llu pixels within the "
            "memory budget of %s, more than %llu times the work limit of %llu pixels; more "
            "memory lets it keep more of the way back",
            unsigned(count), unsigned(width), unsigned(height),
            static_cast<unsigned long long>(pixels),
            SizeText(uint64_t(source.MemoryBudget())).c_str(),
            static_cast<unsigned long long>(kWalkFactor),
            static_cast<unsigned long long>(FOptions.MaxPixels)));
    };

    // Both handoffs stream: the frames go to the output as they are finished, a few in flight at
    // a time, encoded on the pool while the next frame is composed. The window's PNG round trip
    // passes each frame through the scratch PNG on the way, as it always has; the faithful mode
    // always takes its frames straight from the decoder.
    const bool faithful = FOptions.Mode == TOutputMode::Faithful;
    const bool pngRoundTrip = FOptions.Handoff == TFrameHandoff::ScratchPng && !faithful;
    std::string scratch;
    if (pngRoundTrip) {
      scratch = FOptions.ScratchFolder.empty() ? GetTempFolder() : FOptions.ScratchFolder;
      if (scratch.back() != '/') scratch += '/';
    }

    TMemoryBudget& budget = FOptions.Budget ? *FOptions.Budget : *FOwnBudget;
    // Before the encoder, so that it is given back only after the frames the encoder keeps.
    TBudgetReservation retained;
    TBudgetAccount kept(budget);  // what the encoder keeps for the whole file
    std::unique_ptr<IFrameEncoder> encoder;
    TWholeFrameEncoder* wholeFrames = nullptr;
    TPngRoundTripEncoder* scratchEncoder = nullptr;
    TEncodeSetup setup;
    setup.ScreenWidth = width;
    setup.ScreenHeight = height;
    setup.FrameCount = uint32_t(order.size());
    setup.LoopCount =
        FOptions.LoopOverride.value_or(faithful || FOptions.LoopAsSource ? source.LoopCount() : 0);
    int64_t encodeBytes, state = 0;
    const int64_t frameBytes = int64_t(width) * height * 4;
    if (faithful) {
      setup.SourceColors = source.TableColors(256, setup.MayBeTransparent);
      // The job's own pixels are counted by the job; the encoding tries a few layouts at once.
      encodeBytes = TWholeFrameEncoder::EncodeBytes(width, height) * 2;
      state = TFaithfulEncoder::StateBytes(setup);
    } else {
      encodeBytes = TWholeFrameEncoder::EncodeBytes(width, height);
      if (pngRoundTrip) encodeBytes += TPngRoundTripEncoder::ReadBackBytes(width, height);
    }
    // What the encoder keeps, the walk that learns where frames turn transparent, and room for
    // a first frame in flight, taken before any of them is allocated: a file that cannot have
    // them all is refused before it holds more than its decoder. The decoder's checkpoints and
    // undo log give way to them when the budget is short, and take what they leave.
    const int64_t walk = faithful && setup.MayBeTransparent
                             ? ComposedTransparencyBytes(width, height, count, order.size())
                             : 0;
    const int64_t need = state + walk + frameBytes + encodeBytes;
    bool fits = kept.TrySet(need);
    if (!fits) {
      source.DropWalkMemory();
      fits = kept.TrySet(need);
      source.PlanWalkMemory();
    }
    if (!fits)
      throw EMemoryBudget(Format(
          "%s needs %s for a screen of %u × %u beside its decoder, more than %s",
          faithful ? "the faithful mode" : "the conversion", SizeText(uint64_t(need)).c_str(),
          unsigned(width), unsigned(height), BudgetText(budget, source.MemoryInUse()).c_str()));
    refuseLongWalk();
    if (faithful) {
      if (setup.MayBeTransparent) {
        // Where frames turn transparent decides the disposals: one forward walk to learn it.
        TComposedTransparency transparency = ComposedTransparency(source);
        setup.ClearBounds = ClearBounds(transparency, order);
        setup.TransparentPixels = std::move(transparency.Pixels);
        if (!transparency.Colors.empty()) setup.SourceColors = transparency.Colors;
        setup.FirstColors = transparency.LastColors;
      } else if (setup.SourceColors.empty() &&
                 source.SelectActiveFrame(FrameDimensionTime, order[0]) == Ok) {
        // The walk starts there anyway.
        setup.FirstColors = FrameColors(source.FrameBits(), size_t(width) * height);
      }
      encoder = std::make_unique<TFaithfulEncoder>();
    } else {
      auto wholeFrameEncoder = std::make_unique<TWholeFrameEncoder>();
      wholeFrames = wholeFrameEncoder.get();
      if (pngRoundTrip) {
        encoder = std::make_unique<TPngRoundTripEncoder>(std::move(wholeFrameEncoder));
        scratchEncoder = static_cast<TPngRoundTripEncoder*>(encoder.get());
      } else {
        encoder = std::move(wholeFrameEncoder);
      }
    }
    encoder->Begin(setup);
    // The walk's results now live in the encoder; the first frame's room goes to the pipeline.
    setup = TEncodeSetup{};
    kept.TrySet(state);
    std::optional<TAtomicFileStream> file;
    if (!Output) file.emplace(result.OutputPath);
    TStream& output = Output ? *Output : *file;
    TPipelineSettings settings;
    settings.Budget = &budget;
    // The default mode keeps recent frames so as to encode a frame that comes again once: as
    // many as a thirty-second of the budget holds (at most 64), and only beside room for the
    // first frame in flight; otherwise every frame is encoded.
    if (wholeFrames) {
      const int64_t each = TWholeFrameEncoder::RetainedBytes(width, height);
      const int64_t room = settings.Budget->Available() - frameBytes - encodeBytes;
      const int64_t count = std::min<int64_t>(
          {64, settings.Budget->Limit() / 32 / each, std::max<int64_t>(room, 0) / each});
      if (count > 0) retained = TBudgetReservation::Take(*settings.Budget, count * each);
      wholeFrames->KeepFrames(retained ? size_t(count) : 0);
    }
    settings.Pool = FOptions.Pool;
    settings.EncodeBytes = encodeBytes;
    TPipelineHooks pipe;
    const std::vector<uint32_t> delays = source.FrameDelays();
    pipe.Compose = [&](uint32_t Index) {
      if (source.SelectActiveFrame(FrameDimensionTime, Index) != Ok) {
        kind = FailureOfStatus(source.GetLastStatus());
        throw Exception(source.LastError());
      }
      if (scratchEncoder) {
        auto temp = std::make_unique<TScratchFile>(scratch);
        if (source.Save(temp->WritePath(), FOptions.PngEncoderClsid) != Ok)
          throw Exception(
              Format("frame %u cannot be saved as %s: ", Index + 1, temp->Path().c_str()) +
              source.LastError());
        scratchEncoder->Saved(std::move(temp));  // read back on the pool
      }
      uint32_t delay = Index < delays.size() ? delays[Index] : 0;
      if (FOptions.Speed != 1) {
        // Scaled as browsers play it: under 2 centiseconds as 10, and never faster than 2.
        const double scaled = std::round((delay < 2 ? 10 : delay) / FOptions.Speed);
        delay = uint32_t(std::clamp(scaled, 2.0, 65535.0));
        result.DelaysRaised += scaled < 2;
      }
      return TComposedFrame{width, height, source.FrameBits(), Index, delay};
    };
    pipe.Write = [&](const uint8_t* Bytes, size_t Count) {
      output.WriteBuffer(Bytes, int64_t(Count));
    };
    pipe.Cancelled = Hooks.CancelRequested;
    pipe.Progress = [&](uint32_t Done, uint32_t Total) {
      if (Hooks.ProcessMessages) Hooks.ProcessMessages();
      setText(Format("%u/%uFrame", Done, Total));
      if (Hooks.FrameProgress) Hooks.FrameProgress(Done, Total);
    };
    if (RunFramePipeline(*encoder, order, frameBytes, settings, pipe) == TPipelineEnd::Cancelled) {
      result.Outcome = TReverseOutcome::Cancelled;
      return result;
    }
    if (file) file->Commit();
    result.Outcome = TReverseOutcome::Converted;
    return result;
  } catch (const std::bad_alloc&) {
    kind = TReverseFailure::Memory;
    return fail("out of memory");
  } catch (const EMemoryBudget& e) {
    kind = TReverseFailure::Memory;
    result.OutOfBudget = true;
    return fail(e.what());
  } catch (const EStreamError& e) {
    kind = TReverseFailure::Output;
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
