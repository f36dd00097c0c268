// The WebAssembly module's entry points: the page's worker hands over a GIF's bytes and gets the
// reversal's bytes or its failure back. One conversion at a time (the worker runs one); no threads.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <vector>

#include "app/core/reverse_bytes.h"
#include "app/core/thread_pool.h"

namespace {

std::vector<uint8_t> GSource;
TBytesResult GResult;

// The jobs of a frame run on the worker's one thread, while it waits for them.
TThreadPool& Pool() {
  static TThreadPool pool(0);
  return pool;
}

}  // namespace

// Progress goes to the worker's onProgress, which posts it to the page at once.
EM_JS(void, KestrineProgress, (uint32_t Done, uint32_t Total), {
  if (Module["onProgress"]) Module["onProgress"](Done, Total);
});

extern "C" {

// Room for a source of Size bytes; the worker copies the file there. Null when memory runs out.
EMSCRIPTEN_KEEPALIVE uint8_t* kestrine_source(uint32_t Size) {
  GResult = TBytesResult{};
  try {
    GSource.assign(Size, 0);
  } catch (const std::bad_alloc&) {
    GSource = {};
    return nullptr;
  }
  return GSource.data();
}

// Reverses the source. Loop: -1 keeps the mode's own (forever, or with Faithful the source's).
// Returns 0 converted, 1 cancelled, 2 failed.
EMSCRIPTEN_KEEPALIVE int kestrine_reverse(const char* Name, int Faithful, int PingPong, int Loop,
                                          double MemoryLimit, double MaxPixels) {
  TBytesOptions options;
  options.Mode = Faithful ? TOutputMode::Faithful : TOutputMode::WholeFrames;
  options.PingPong = PingPong != 0;
  if (Loop >= 0) options.LoopOverride = Loop;
  if (MemoryLimit > 0) options.MemoryLimit = int64_t(MemoryLimit);
  if (MaxPixels > 0) options.MaxPixels = uint64_t(MaxPixels);
  options.Pool = &Pool();
  TBytesHooks hooks;
  hooks.Progress = [](uint32_t Done, uint32_t Total) { KestrineProgress(Done, Total); };
  GResult = ReverseBytes(std::move(GSource), Name, options, hooks);
  GSource = {};
  switch (GResult.Outcome) {
    case TReverseOutcome::Converted:
      return 0;
    case TReverseOutcome::Cancelled:
      return 1;
    default:
      return 2;
  }
}

EMSCRIPTEN_KEEPALIVE const uint8_t* kestrine_output() {
  return GResult.Output.data();
}
EMSCRIPTEN_KEEPALIVE uint32_t kestrine_output_size() {
  return uint32_t(GResult.Output.size());
}
EMSCRIPTEN_KEEPALIVE uint32_t kestrine_frames() {
  return GResult.SourceFrames;
}
// The failure's kind: 1 not a GIF, 2 damaged, 3 memory, 4 work limit, 5 unreadable, 6 output.
EMSCRIPTEN_KEEPALIVE int kestrine_failure() {
  return int(GResult.Failure);
}
EMSCRIPTEN_KEEPALIVE const char* kestrine_error() {
  return GResult.Error.c_str();
}
// Lets the result's memory go.
EMSCRIPTEN_KEEPALIVE void kestrine_release() {
  GResult = TBytesResult{};
}
}
