/*
 * Maps the byte options and hooks onto a TFileReverser run with the in-memory handoff, then copies
 * back its outcome, failure and source frame count. ReverseBytes gathers the streamed output in a
 * vector and hands it over only on success.
 */
#include "app/core/reverse_bytes.h"

#include "platform/gif_reader.h"

#include <utility>

TBytesResult ReverseBytesTo(std::vector<uint8_t> Source, const std::string& SourceName,
                            TStream& Output, const TBytesOptions& Options,
                            const TBytesHooks& Hooks) {
  // Used only when no shared Budget is given; it lives until the function returns, so it outlasts
  // the reverser that points at it.
  TMemoryBudget own(Options.MemoryLimit);
  TReverseOptions options;
  options.Mode = Options.Mode;
  options.LoopOverride = Options.LoopOverride;
  options.PingPong = Options.PingPong;
  // Always in memory, so no scratch folder or PNG encoder is needed.
  options.Handoff = TFrameHandoff::InMemory;
  options.MaxPixels = Options.MaxPixels;
  options.Budget = Options.Budget ? Options.Budget : &own;
  options.Pool = Options.Pool;
  TReverseHooks hooks;
  hooks.CancelRequested = Hooks.Cancelled;
  hooks.FrameProgress = Hooks.Progress;

  TBytesResult result;
  TFileReverser reverser(options);
  const TReverseResult reversed =
      reverser.ReverseBytesTo(std::move(Source), SourceName, Output, hooks);
  result.SourceFrames = reverser.SourceFrameCount();
  result.Outcome = reversed.Outcome;
  result.Failure = reversed.Failure;
  return result;
}

TBytesResult ReverseBytes(std::vector<uint8_t> Source, const std::string& SourceName,
                          const TBytesOptions& Options, const TBytesHooks& Hooks) {
  std::vector<uint8_t> bytes;
  TAppendStream output(bytes);
  TBytesResult result = ReverseBytesTo(std::move(Source), SourceName, output, Options, Hooks);
  // On Cancelled or Failed the partial bytes are dropped, leaving Output empty.
  if (result.Outcome == TReverseOutcome::Converted) result.Output = std::move(bytes);
  return result;
}

bool HasGifSignature(const uint8_t* Head, size_t Size) {
  return IsGifSignature(Head, Size);
}
