// The WebAssembly module's entry points: the page's worker hands over a GIF's bytes and gets the
// reversal's bytes back in parts as they are written, or its failure. The heap holds the source
// and the frames in flight, never the whole result, so a result may be larger than the heap.
// One conversion at a time (the worker runs one); no threads.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <vector>

#include "app/core/reverse_bytes.h"
#include "app/core/thread_pool.h"
#include "platform/streams.h"

// A part of the output goes to the worker's onOutput, which copies it out of the heap at once.
EM_JS(void, KestrineOutput, (const uint8_t* Data, uint32_t Size),
      { Module["onOutput"](HEAPU8.slice(Data >>> 0, (Data >>> 0) + Size)); });

// Progress goes to the worker's onProgress, which posts it to the page at once.
EM_JS(void, KestrineProgress, (uint32_t Done, uint32_t Total), {
  if (Module["onProgress"]) Module["onProgress"](Done, Total);
});

namespace {

// Collects the output into parts of a few MiB: fewer, larger parts for the page to join.
class TPartStream : public TStream {
 public:
  static constexpr size_t kPartSize = size_t(4) << 20;

  int64_t Write(const void* Buffer, int64_t Count) override {
    const auto* bytes = static_cast<const uint8_t*>(Buffer);
    FPart.insert(FPart.end(), bytes, bytes + Count);
    FWritten += Count;
    if (FPart.size() >= kPartSize) Flush();
    return Count;
  }
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return FWritten; }

  void Flush() {
    if (!FPart.empty()) KestrineOutput(FPart.data(), uint32_t(FPart.size()));
    FPart.clear();
  }

 private:
  std::vector<uint8_t> FPart;
  int64_t FWritten = 0;
};

std::vector<uint8_t> GSource;
TBytesResult GResult;
std::string GError;  // the failure's words, held for the worker to read

// The jobs of a frame run on the worker's one thread, while it waits for them.
TThreadPool& Pool() {
  static TThreadPool pool(0);
  return pool;
}

}  // namespace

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

// Reverses the source, its output going to onOutput in parts (those of a failed or cancelled
// run are the caller's to drop). Loop: -1 keeps the mode's own (forever, or with Faithful the
// source's). Returns 0 converted, 1 cancelled, 2 failed.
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
  TPartStream output;
  GResult = ReverseBytesTo(std::move(GSource), Name, output, options, hooks);
  GSource = {};
  switch (GResult.Outcome) {
    case TReverseOutcome::Converted:
      output.Flush();
      return 0;
    case TReverseOutcome::Cancelled:
      return 1;
    default:
      return 2;
  }
}

EMSCRIPTEN_KEEPALIVE uint32_t kestrine_frames() {
  return GResult.SourceFrames;
}
// The failure's kind: 1 not a GIF, 2 damaged, 3 memory, 4 work limit, 5 unreadable, 6 output.
EMSCRIPTEN_KEEPALIVE int kestrine_failure() {
  return int(GResult.Failure.Kind);
}
EMSCRIPTEN_KEEPALIVE const char* kestrine_error() {
  GError = FailureText(GResult.Failure);
  return GError.c_str();
}
// Lets the result's memory go.
EMSCRIPTEN_KEEPALIVE void kestrine_release() {
  GResult = TBytesResult{};
  GError.clear();
}
}
