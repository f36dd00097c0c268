// Reversal of one GIF file: every composed source frame, last to first, into a new GIF named
// "Reverse-" + the source's file name. It loops forever by default, as the source does in the
// faithful mode or when asked, or as many times as asked (TReverseOptions). Plain C++; the window
// (or the command-line tool) supplies the hooks. A reversal opens the source, has the output
// mode's encoder made by its maker (TEncoderMaker in frame_encoder.h) once the memory it needs is
// had, and runs the frame pipeline, the frames handed over in memory or through the scratch PNG
// (png_round_trip.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/failure.h"
#include "platform/frame_source.h"
#include "platform/image_encoders.h"
#include "platform/memory_budget.h"
#include "platform/streams.h"

class TThreadPool;
class TEncoderMaker;
struct TEncodeSetup;
struct TOutputChoice;
struct TOpenedSource;
enum class TPipelineEnd;

// What the caller lets the reversal do while it works.
struct TReverseHooks {
  // Shows the per-frame progress text ("Total %d Frames", then "k/NFrame").
  std::function<void(const std::string& Text)> SetFrameText;
  // Lets the caller handle pending events once per frame.
  std::function<void()> ProcessMessages;
  // Polled before every frame; true stops the file without writing anything.
  std::function<bool()> CancelRequested;
  // The same progress as numbers: (0, N) once the frame count is known, then (k, N) after the
  // k-th frame.
  std::function<void(uint32_t Done, uint32_t Total)> FrameProgress;
  // Called once the source has been read whole (or found unreadable): its name may be replaced
  // from then on without changing what is converted.
  std::function<void()> SourceRead;
};

enum class TReverseOutcome { Converted, Cancelled, Failed };

struct TReverseResult {
  TReverseOutcome Outcome = TReverseOutcome::Failed;
  std::string OutputPath;  // the file written (Converted) or that would have been written
  TFailure Failure;        // Failed: what happened, its File the source
  // Frames whose delay, scaled by TReverseOptions::Speed, was raised to 2 centiseconds.
  uint32_t DelaysRaised = 0;

  // The engine's words for the failure ("SOURCE: cause"); empty when there is none.
  std::string Error() const { return FailureText(Failure); }
};

// OutputFolder + "/" + "Reverse-" + the file name of SourcePath.
std::string ReverseOutputPath(const std::string& SourcePath, const std::string& OutputFolder);

// The interface the batch run drives, so that tests can put a fake in its place.
class IFileReverser {
 public:
  virtual ~IFileReverser() = default;
  virtual TReverseResult ReverseFile(const std::string& SourcePath, const std::string& OutputFolder,
                                     const TReverseHooks& Hooks) = 0;
  // The mode, ping-pong and loop of the files reversed from now on.
  virtual void SetOutputChoice(const TOutputChoice& Choice) = 0;
};

// How a composed frame is handed from the decoder to the encoder. Both give the same bitmap, so
// the output bytes do not depend on the handoff.
enum class TFrameHandoff {
  ScratchPng,  // saved as "temp.png" in the scratch folder and read back (the window's PNG round
               // trip)
  InMemory,    // copied straight out of the decoder (the command-line tool's way)
};

// What the output keeps of the source. WholeFrames, the default (TWholeFrameEncoder): every frame
// whole, reduced to 256 colours, no delays, looping forever. Faithful: the source's delays,
// transparency, loop count and exact colours, only changed rectangles (TFaithfulEncoder).
enum class TOutputMode { WholeFrames, Faithful };

struct TReverseOptions {
  TOutputMode Mode = TOutputMode::WholeFrames;
  // The looping extension's count (0: forever); unset: forever (default mode) or the source's.
  std::optional<int32_t> LoopOverride;
  // Without an override: the source's loop count in the default mode too (the faithful mode's
  // own rule).
  bool LoopAsSource = false;
  bool PingPong = false;
  // Faithful mode: every delay divided by it (2: twice as fast); 1 leaves them as they are.
  double Speed = 1;
  // The output's format; unset: the source's. The WholeFrames mode writes GIFs of GIF sources
  // only: another format is refused, unless OthersAsSource, with which a source of another format
  // is reversed into its own format the faithful way whatever Mode says (the window, whose
  // default mode is a GIF's).
  std::optional<TAnimationFormat> Into;
  bool OthersAsSource = false;
  TFrameHandoff Handoff = TFrameHandoff::ScratchPng;
  // The encoder the scratch PNG is saved with; all zero (none found) fails every file.
  TGUID PngEncoderClsid{};
  // Where "temp.png" lives; empty: GetTempFolder().
  std::string ScratchFolder;
  // What the decoder may hold; a file beyond it fails before any frame is converted.
  int64_t DecoderBudget = kDefaultMemoryBudget;
  // The decoder's work limit: a file whose frames x screen pixels pass it fails at once.
  uint64_t MaxPixels = kDefaultWorkLimit;
  // The run's memory budget, shared by every file in work: the frames in flight between decoder
  // and output are reserved against it. Null: a budget of the default size for this reverser.
  TMemoryBudget* Budget = nullptr;
  // Where the frames are encoded; null: the process's pool.
  TThreadPool* Pool = nullptr;
};

// The real reversal. Keeps the decoder of the last source open until the next file, as the main
// window's program-wide state does.
class TFileReverser : public IFileReverser {
 public:
  TFileReverser();
  explicit TFileReverser(const TReverseOptions& Options);
  ~TFileReverser() override;
  TReverseResult ReverseFile(const std::string& SourcePath, const std::string& OutputFolder,
                             const TReverseHooks& Hooks) override;
  // The same reversal written to any output file name (written atomically). ReadFrom, when set,
  // is where the decoder reads the source (e.g. "/proc/self/fd/N" of a file held open); messages
  // still name SourcePath.
  TReverseResult ReverseFileTo(const std::string& SourcePath, const std::string& OutputPath,
                               const TReverseHooks& Hooks, const std::string& ReadFrom = {});
  // The same reversal of a file written to Output as it is made (on failure Output may hold a
  // part of it).
  TReverseResult ReverseFileTo(const std::string& SourcePath, TStream& Output,
                               const TReverseHooks& Hooks, const std::string& ReadFrom = {});
  // The same reversal of a GIF file's bytes, taken over and charged to the budget while held,
  // written to Output as it is made (streamed, in either handoff's bytes). Nothing but the output
  // is written; on failure Output may hold a part of it. Messages name SourceName.
  TReverseResult ReverseBytesTo(std::vector<uint8_t>&& Source, const std::string& SourceName,
                                TStream& Output, const TReverseHooks& Hooks);
  uint32_t SourceFrameCount() const { return FSourceFrameCount; }
  // The current (or last) source; null before the first file and after one that cannot be opened.
  const IFrameSource* FrameSource() const { return FFrameSource.get(); }

  const TReverseOptions& Options() const { return FOptions; }
  void SetPngEncoderClsid(const TGUID& Clsid) { FOptions.PngEncoderClsid = Clsid; }
  void SetOutputChoice(const TOutputChoice& Choice) override;
  // Releases the last source file and the decoder's memory now rather than at the next file.
  void CloseSource();

 private:
  // What opens the source, within the limits given (OpenFrameSource of a file or of bytes).
  using TOpen = std::function<TOpenedSource(const TSourceLimits&)>;
  // Opens the source with Open, then writes the output to Output, or when that is null,
  // atomically to OutputPath.
  TReverseResult Reverse(const std::string& SourceName, const TOpen& Open,
                         const std::string& OutputPath, TStream* Output,
                         const TReverseHooks& Hooks);
  struct TFileWork;
  // Opens the source and tells the hooks its frame count; the failure when it cannot be reversed,
  // else none.
  TFailure OpenSource(const TOpen& Open, const TReverseHooks& Hooks);
  // The two handoffs: frames straight from the decoder, or each through the scratch PNG (the only
  // one that needs the scratch folder).
  TPipelineEnd ReverseInMemory(TFileWork& Work, TEncoderMaker& Maker, TEncodeSetup Setup);
  TPipelineEnd ReverseThroughScratchPng(TFileWork& Work, TEncoderMaker& Maker, TEncodeSetup Setup);
  // Sets the memory the encoder needs into Kept, or refuses the file (EMemoryBudget).
  void ReserveForEncoder(TFileWork& Work, const TEncoderMaker& Maker, TBudgetAccount& Kept) const;
  // Makes the encoder and runs the frame pipeline into the output; Composed, when set, is called
  // with each frame's index once the decoder has composed it.
  TPipelineEnd RunFrames(TFileWork& Work, TEncoderMaker& Maker, TEncodeSetup Setup,
                         const std::function<void(uint32_t)>& Composed);

  TReverseOptions FOptions;
  std::unique_ptr<TMemoryBudget> FOwnBudget;
  std::unique_ptr<IFrameSource> FFrameSource;
  uint32_t FSourceFrameCount = 0;
};
