#include "app/core/reverse_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "app/core/UnitCommon.h"
#include "app/core/atomic_file.h"
#include "app/core/binary_alpha_source.h"
#include "app/core/faithful/faithful_maker.h"
#include "app/core/frame_pipeline.h"
#include "app/core/frame_timing.h"
#include "app/core/other_format_makers.h"
#include "app/core/output_choice.h"
#include "app/core/output_name.h"
#include "app/core/png_round_trip.h"
#include "app/core/scratch_file.h"
#include "app/core/thread_pool.h"
#include "app/core/whole_frame_encoder.h"
#include "platform/animation_format.h"
#include "platform/graphics.h"
#include "platform/open_frame_source.h"
#include "platform/size_text.h"
#include "platform/system.h"

namespace {
// How many times the work limit a backward walk may compose (a walk with room for its way back
// composes each frame about twice).
constexpr uint64_t kWalkFactor = 3;

}  // namespace

std::string ReverseOutputPath(const std::string& SourcePath, const std::string& OutputFolder) {
  return OutputFolder + "/" + ReverseFileName(SourcePath, std::nullopt, std::nullopt);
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
      SourcePath, [&](const TSourceLimits& Limits) { return OpenFrameSource(from, Limits); },
      OutputPath, nullptr, Hooks);
}

TReverseResult TFileReverser::ReverseFileTo(const std::string& SourcePath, TStream& Output,
                                            const TReverseHooks& Hooks,
                                            const std::string& ReadFrom) {
  const std::string& from = ReadFrom.empty() ? SourcePath : ReadFrom;
  return Reverse(
      SourcePath, [&](const TSourceLimits& Limits) { return OpenFrameSource(from, Limits); }, {},
      &Output, Hooks);
}

TReverseResult TFileReverser::ReverseBytesTo(std::vector<uint8_t>&& Source,
                                             const std::string& SourceName, TStream& Output,
                                             const TReverseHooks& Hooks) {
  return Reverse(
      SourceName,
      [&](const TSourceLimits& Limits) { return OpenFrameSource(std::move(Source), Limits); }, {},
      &Output, Hooks);
}

// One file in work: what the steps of its reversal share.
struct TFileReverser::TFileWork {
  IFrameSource& Source;
  uint32_t Count = 0, Width = 0, Height = 0;  // source frames, screen
  std::vector<uint32_t> Order;                // the source frames in output order
  TMemoryBudget& Budget;
  const std::string& OutputPath;
  TStream* Output;  // null: written atomically to OutputPath
  const TReverseHooks& Hooks;
  TReverseResult& Result;
};

TReverseResult TFileReverser::Reverse(const std::string& SourcePath, const TOpen& Open,
                                      const std::string& OutputPath, TStream* Output,
                                      const TReverseHooks& Hooks) {
  TReverseResult result;
  result.OutputPath = OutputPath;
  auto fail = [&](TFailure Failure) {
    result.Outcome = TReverseOutcome::Failed;
    result.Failure = std::move(Failure);
    result.Failure.File = SourcePath;
    return result;
  };

  try {
    if (TFailure failure = OpenSource(Open, Hooks)) return fail(std::move(failure));
    const TAnimationFormat from = FFrameSource->Facts().Format;
    bool faithful = FOptions.Mode == TOutputMode::Faithful;
    std::optional<TAnimationFormat> into = FOptions.Into;
    if (!faithful && from != TAnimationFormat::Gif) {
      if (!FOptions.OthersAsSource)
        return fail({TFailureKind::NotGif,
                     0,
                     {},
                     {},
                     {},
                     Format("the classic output takes GIF files only, and this is %s",
                            from == TAnimationFormat::Png ? "an APNG" : "a WebP")});
      faithful = true;
      into = from;
    }
    const TAnimationFormat output = into.value_or(from);
    if (!faithful && output != TAnimationFormat::Gif)
      return fail({TFailureKind::NotGif, 0, {}, {}, {}, "the classic output is a GIF"});
    // A GIF of another format's frames takes them as a GIF can show them.
    std::optional<TBinaryAlphaSource> binary;
    if (output == TAnimationFormat::Gif && from != TAnimationFormat::Gif)
      binary.emplace(*FFrameSource);
    IFrameSource& source = binary ? static_cast<IFrameSource&>(*binary) : *FFrameSource;
    TFileWork work{source,
                   FSourceFrameCount,
                   source.Width(),
                   source.Height(),
                   ReversedOrder(FSourceFrameCount, FOptions.PingPong),
                   FOptions.Budget ? *FOptions.Budget : *FOwnBudget,
                   OutputPath,
                   Output,
                   Hooks,
                   result};
    // Both handoffs stream: the frames go to the output as they are finished, a few in flight at
    // a time, encoded on the pool while the next frame is composed. The faithful mode always takes
    // its frames straight from the decoder.
    TEncodeSetup setup;
    setup.ScreenWidth = work.Width;
    setup.ScreenHeight = work.Height;
    setup.FrameCount = uint32_t(work.Order.size());
    setup.Pool = FOptions.Pool ? FOptions.Pool : &TThreadPool::Shared();
    setup.LoopCount =
        FOptions.LoopOverride.value_or(faithful || FOptions.LoopAsSource ? source.LoopCount() : 0);
    std::unique_ptr<TEncoderMaker> maker;
    if (output == TAnimationFormat::Gif)
      maker = faithful ? MakeFaithfulEncoderMaker(source, setup, work.Count, work.Order.size())
                       : MakeWholeFrameEncoderMaker(work.Width, work.Height);
    else
      maker = MakeOtherFormatMaker(output, source, work.Order, FOptions.Speed);
    if (!maker)
      return fail({TFailureKind::NotGif,
                   0,
                   {},
                   {},
                   {},
                   Format("this build writes GIF files only, not %s", FormatName(output))});
    const TPipelineEnd end = FOptions.Handoff == TFrameHandoff::ScratchPng && !faithful
                                 ? ReverseThroughScratchPng(work, *maker, std::move(setup))
                                 : ReverseInMemory(work, *maker, std::move(setup));
    result.Outcome =
        end == TPipelineEnd::Cancelled ? TReverseOutcome::Cancelled : TReverseOutcome::Converted;
    return result;
  } catch (const std::bad_alloc&) {
    return fail({TFailureKind::Memory, ENOMEM, {}, {}, {}, "out of memory"});
  } catch (const EMemoryBudget& e) {
    return fail(e.FailureOr(TFailureKind::Memory));
  } catch (const EStreamError& e) {
    return fail(e.FailureOr(TFailureKind::Output));
  } catch (const Exception& e) {
    return fail(e.FailureOr(TFailureKind::Damaged));
  } catch (const std::exception& e) {
    return fail({TFailureKind::Damaged, 0, {}, {}, {}, e.what()});
  }
}

TFailure TFileReverser::OpenSource(const TOpen& Open, const TReverseHooks& Hooks) {
  // The previous source goes first, so that two files are never held at once.
  FFrameSource.reset();
  FSourceFrameCount = 0;
  TOpenedSource opened = Open({FOptions.DecoderBudget, FOptions.Budget, FOptions.MaxPixels});
  FFrameSource = std::move(opened.Source);
  if (Hooks.SourceRead) Hooks.SourceRead();

  const uint32_t count = FFrameSource ? FFrameSource->FrameCount() : 0;
  FSourceFrameCount = count;
  if (Hooks.SetFrameText) Hooks.SetFrameText(Format("Total %u Frames", count));
  if (Hooks.FrameProgress) Hooks.FrameProgress(0, count);

  if (opened.Failure) return opened.Failure;
  if (count == 0) return {TFailureKind::Damaged, 0, {}, {}, {}, "the file has no frames"};
  return {};
}

TPipelineEnd TFileReverser::ReverseInMemory(TFileWork& Work, TEncoderMaker& Maker,
                                            TEncodeSetup Setup) {
  return RunFrames(Work, Maker, std::move(Setup), {});
}

namespace {

// The PNG round trip's maker: the inner mode's encoder, each frame read back from the scratch PNG
// on the pool before it is encoded.
class TPngRoundTripMaker : public TEncoderMaker {
 public:
  TPngRoundTripMaker(TEncoderMaker& Inner, uint32_t Width, uint32_t Height) : FInner(Inner) {
    Name = Inner.Name;
    StateBytes = Inner.StateBytes;
    SetupBytes = Inner.SetupBytes;
    EncodeBytes = Inner.EncodeBytes + TPngRoundTripEncoder::ReadBackBytes(Width, Height);
  }
  std::unique_ptr<IFrameEncoder> Make(IFrameSource& Source, TEncodeSetup Setup,
                                      const std::vector<uint32_t>& Order) override {
    auto encoder =
        std::make_unique<TPngRoundTripEncoder>(FInner.Make(Source, std::move(Setup), Order));
    Encoder = encoder.get();
    return encoder;
  }
  TBudgetReservation TakeSpare(TMemoryBudget& Budget, int64_t FirstFrameBytes) override {
    return FInner.TakeSpare(Budget, FirstFrameBytes);
  }

  TPngRoundTripEncoder* Encoder = nullptr;

 private:
  TEncoderMaker& FInner;
};

}  // namespace

TPipelineEnd TFileReverser::ReverseThroughScratchPng(TFileWork& Work, TEncoderMaker& Maker,
                                                     TEncodeSetup Setup) {
  std::string scratch = FOptions.ScratchFolder.empty() ? GetTempFolder() : FOptions.ScratchFolder;
  if (scratch.back() != '/') scratch += '/';
  TPngRoundTripMaker roundTrip(Maker, Work.Width, Work.Height);
  return RunFrames(Work, roundTrip, std::move(Setup), [&](uint32_t Index) {
    // Made here in frame order; written and read back on the pool.
    auto temp = std::make_unique<TScratchFile>(scratch);
    std::string cause;
    if (CheckFrameSave(FOptions.PngEncoderClsid, Work.Source.FrameBits(), cause) != Ok)
      throw Exception(TPngRoundTripEncoder::SaveFailure(Index, *temp, cause));
    roundTrip.Encoder->Saved(std::move(temp));
  });
}

// What the encoder keeps, the walk that sets it up, and room for a first frame in flight, taken
// before any of them is allocated: a file that cannot have them all is refused before it holds
// more than its decoder. The decoder's checkpoints and undo log give way to them when the budget
// is short, and take what they leave.
void TFileReverser::ReserveForEncoder(TFileWork& Work, const TEncoderMaker& Maker,
                                      TBudgetAccount& Kept) const {
  IFrameSource& source = Work.Source;
  const int64_t frameBytes = int64_t(Work.Width) * Work.Height * 4;
  const int64_t need = Maker.StateBytes + Maker.SetupBytes + frameBytes + Maker.EncodeBytes;
  bool fits = Kept.TrySet(need);
  int64_t left = 0;  // what the budget has beside the decoder, its walk's memory given back
  if (!fits) {
    source.DropWalkMemory();
    fits = Kept.TrySet(need);
    left = Work.Budget.Available();
    source.PlanWalkMemory();
  }
  if (!fits)
    throw EMemoryBudget(Format(
        "%s needs %s for a screen of %u × %u beside its decoder, more than the %s left of the "
        "memory budget of %s",
        Maker.Name, SizeText(uint64_t(need)).c_str(), unsigned(Work.Width), unsigned(Work.Height),
        SizeText(uint64_t(std::max<int64_t>(left, 0))).c_str(),
        SizeText(uint64_t(Work.Budget.Limit())).c_str()));
  // The work limit stands for the time a file may take: a backward walk that would compose
  // several times what it counts, for want of memory to keep the way back, is refused before it
  // starts. Readying the walk may compose the last frame once, to learn what the frames change.
  source.PrepareBackwardWalk();
  const uint64_t pixels = source.BackwardWalkPixels();
  const uint64_t limit =
      FOptions.MaxPixels > UINT64_MAX / kWalkFactor ? UINT64_MAX : FOptions.MaxPixels * kWalkFactor;
  if (pixels > limit)
    throw EMemoryBudget(Format(
        "walking its %u frames of %u × %u backwards would compose %llu pixels within the "
        "memory budget of %s, more than %llu times the work limit of %llu pixels; a memory "
        "budget of %s lets it keep the whole way back",
        unsigned(Work.Count), unsigned(Work.Width), unsigned(Work.Height),
        static_cast<unsigned long long>(pixels), SizeText(uint64_t(source.MemoryBudget())).c_str(),
        static_cast<unsigned long long>(kWalkFactor),
        static_cast<unsigned long long>(FOptions.MaxPixels),
        SizeAtLeast(uint64_t(source.BudgetForWholeWalk())).c_str()));
}

TPipelineEnd TFileReverser::RunFrames(TFileWork& Work, TEncoderMaker& Maker, TEncodeSetup Setup,
                                      const std::function<void(uint32_t)>& Composed) {
  IFrameSource& source = Work.Source;
  // Before the encoder, so that it is given back only after the frames the encoder keeps.
  TBudgetReservation spare;
  TBudgetAccount kept(Work.Budget);  // what the encoder keeps for the whole file
  ReserveForEncoder(Work, Maker, kept);
  std::unique_ptr<IFrameEncoder> encoder = Maker.Make(source, std::move(Setup), Work.Order);
  // The walk's results now live in the encoder; the first frame's room goes to the pipeline.
  kept.TrySet(Maker.StateBytes);
  std::optional<TAtomicFileStream> file;
  if (!Work.Output) file.emplace(Work.OutputPath);
  TStream& output = Work.Output ? *Work.Output : *file;
  const int64_t frameBytes = int64_t(Work.Width) * Work.Height * 4;
  spare = Maker.TakeSpare(Work.Budget, frameBytes + Maker.EncodeBytes);
  TPipelineSettings settings;
  settings.Budget = &Work.Budget;
  settings.Pool = FOptions.Pool;
  settings.EncodeBytes = Maker.EncodeBytes;

  TPipelineHooks pipe;
  const std::vector<TFrameDuration> durations = source.Durations();
  pipe.Compose = [&](uint32_t Index) {
    if (TFailure failure = source.Select(Index)) throw Exception(failure);
    if (Composed) Composed(Index);
    const uint32_t delay =
        ScaledDelay(Index < durations.size() ? Centiseconds(durations[Index]) : 0, FOptions.Speed,
                    Work.Result.DelaysRaised);
    TComposedFrame frame{Work.Width, Work.Height, source.FrameBits(), Index, delay};
    frame.Changed = source.ChangedArea();
    return frame;
  };
  pipe.Write = [&](const uint8_t* Bytes, size_t Count) {
    output.WriteBuffer(Bytes, int64_t(Count));
  };
  pipe.Cancelled = Work.Hooks.CancelRequested;
  pipe.Progress = [&](uint32_t Done, uint32_t Total) {
    if (Work.Hooks.ProcessMessages) Work.Hooks.ProcessMessages();
    if (Work.Hooks.SetFrameText) Work.Hooks.SetFrameText(Format("%u/%uFrame", Done, Total));
    if (Work.Hooks.FrameProgress) Work.Hooks.FrameProgress(Done, Total);
  };
  const TPipelineEnd end = RunFramePipeline(*encoder, Work.Order, frameBytes, settings, pipe);
  if (end == TPipelineEnd::Written && file) file->Commit();
  return end;
}
