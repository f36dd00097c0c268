// The frames of one output file in flight: the calling thread walks the source in output order,
// composing each frame and planning it; the encodings run on the process's thread pool; the
// finished frames are written in output order as soon as each is ready. Memory is bounded by the
// frames in flight, each reserved against the run's budget before it is composed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/core/frame_encoder.h"
#include "platform/memory_budget.h"
#include "platform/system.h"

class TThreadPool;

// The source frames of the output, in output order: last to first, and with PingPong then back
// to the last, the turning frames not repeated (2N - 2 frames; one frame for N = 1).
std::vector<uint32_t> ReversedOrder(uint32_t Count, bool PingPong = false);

// A frame in flight could not be had within the memory budget.
class EMemoryBudget : public Exception {
 public:
  using Exception::Exception;
};

struct TPipelineSettings {
  TMemoryBudget* Budget = nullptr;  // null: nothing is reserved
  TThreadPool* Pool = nullptr;      // null: TThreadPool::Shared()
  // Frames in flight: at most this many, holding at most what so many whole frames would; 0:
  // what twice the pool's threads plus two whole frames would, in up to 64 frames a thread.
  uint32_t MaxInFlight = 0;
  // What one frame in flight holds at most besides its job (the encoding's buffers); the job's
  // own MemoryBytes come on top. The frame being planned has that and a whole frame reserved; a
  // planned one keeps what its job holds and (TFrameJob::EncodeBytes) what encoding it takes.
  int64_t EncodeBytes = 0;
};

struct TPipelineHooks {
  // Composes source frame SourceIndex; the frame stays valid until the next call. Throws on
  // failure (the cause is the exception's text).
  std::function<TComposedFrame(uint32_t SourceIndex)> Compose;
  // Takes the next bytes of the output; throws on failure.
  std::function<void(const uint8_t* Bytes, size_t Count)> Write;
  // Polled before each frame; true stops the run.
  std::function<bool()> Cancelled;
  // After frame Done of Total has been handed to the encoder.
  std::function<void(uint32_t Done, uint32_t Total)> Progress;
};

enum class TPipelineEnd { Written, Cancelled };

// Encodes the frames of Order with Encoder (Begin already called), writing Header, the frames and
// Trailer through Hooks.Write. FrameBytes: the size of the largest composed frame, reserved before
// any frame is composed. Throws EMemoryBudget when not even one frame fits in the budget, and
// whatever Compose, Write or an encoding throws (also when a cancel comes after an encoding in
// flight failed: the failure is the cause); nothing is left running on any way out.
TPipelineEnd RunFramePipeline(IFrameEncoder& Encoder, const std::vector<uint32_t>& Order,
                              int64_t FrameBytes, const TPipelineSettings& Settings,
                              const TPipelineHooks& Hooks);
