// The reversal over bytes: a GIF file's bytes in, the reversed GIF's bytes out, for front ends
// that hold no files (the browser page, standard input and output). It is the file reversal's own
// in-memory handoff (TFileReverser), so the bytes equal those of the same source reversed as a
// file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/reverse_file.h"

struct TBytesOptions {
  TOutputMode Mode = TOutputMode::WholeFrames;
  std::optional<int32_t> LoopOverride;  // the looping extension's count (0: forever)
  bool PingPong = false;
  // What the reversal may hold at once (source bytes, decoder, frames in flight), unless Budget
  // is given: then that shared budget is charged instead.
  int64_t MemoryLimit = TMemoryBudget::kDefaultLimit;
  TMemoryBudget* Budget = nullptr;
  uint64_t MaxPixels = kDefaultWorkLimit;  // the work limit
  TThreadPool* Pool = nullptr;             // null: the process's pool
};

struct TBytesHooks {
  // (0, N) once the frame count is known, then (k, N) after the k-th output frame.
  std::function<void(uint32_t Done, uint32_t Total)> Progress;
  // Polled before every frame; true stops the reversal (Outcome Cancelled).
  std::function<bool()> Cancelled;
};

struct TBytesResult {
  TReverseOutcome Outcome = TReverseOutcome::Failed;
  TFailure Failure;  // Failed: what happened, its File the source
  uint32_t SourceFrames = 0;
  std::vector<uint8_t> Output;  // Converted: the reversed GIF

  std::string Error() const { return FailureText(Failure); }  // "SOURCE: cause"
};

// Reverses Source (taken over: it is held, charged to the budget, only while it is decoded).
// SourceName is what messages call it.
TBytesResult ReverseBytes(std::vector<uint8_t> Source, const std::string& SourceName,
                          const TBytesOptions& Options, const TBytesHooks& Hooks = {});

// The same, writing the output to Output as it is made (nothing is written there on a failure
// before the first frame; a later failure leaves part of it, which the caller discards).
TBytesResult ReverseBytesTo(std::vector<uint8_t> Source, const std::string& SourceName,
                            TStream& Output, const TBytesOptions& Options,
                            const TBytesHooks& Hooks = {});

// Whether Head (the first bytes of a source, at least 6 to say yes) starts like a GIF file.
bool HasGifSignature(const uint8_t* Head, size_t Size);
