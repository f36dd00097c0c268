// The default mode's frame encoder on one thread, over the composed frames of real files: a
// photo-like animation of more than 256 colours per frame (every pixel dithered) and a cartoon
// whose frames sit in their palettes. Decoding is done once, outside the timing; each iteration
// plans and encodes every frame. KESTRINE_BENCH_GIF=PATH adds a file of one's own;
// KESTRINE_BENCH_FRAMES=N takes the first N frames only (for a run under a simulator).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/whole_frame_encoder.h"
#include "platform/imaging.h"

namespace {

struct TFrames {
  uint32_t Width = 0, Height = 0;
  std::vector<std::vector<uint8_t>> Bgra;
};

TFrames Compose(const std::string& Path) {
  TFrames out;
  TGPImage image(Path);
  if (image.GetLastStatus() != Ok) return out;
  uint32_t count = image.GetFrameCount(FrameDimensionTime);
  if (const char* limit = std::getenv("KESTRINE_BENCH_FRAMES"))
    count = std::min<uint32_t>(count, uint32_t(std::atoi(limit)));
  out.Width = image.GetWidth();
  out.Height = image.GetHeight();
  for (uint32_t i = 0; i < count; ++i) {
    if (image.SelectActiveFrame(FrameDimensionTime, i) != Ok) return {};
    const uint8_t* bits = image.FrameBits();
    out.Bgra.emplace_back(bits, bits + size_t(out.Width) * out.Height * 4);
  }
  return out;
}

void EncodeAll(benchmark::State& State, const std::string& Path) {
  static std::string loaded;
  static TFrames frames;
  if (loaded != Path) {
    frames = Compose(Path);
    loaded = Path;
  }
  if (frames.Bgra.empty()) {
    State.SkipWithError(("cannot decode " + Path).c_str());
    return;
  }
  int64_t bytes = 0;
  for (auto _ : State) {
    TWholeFrameEncoder encoder;
    TEncodeSetup setup;
    setup.ScreenWidth = frames.Width;
    setup.ScreenHeight = frames.Height;
    setup.FrameCount = uint32_t(frames.Bgra.size());
    encoder.Begin(setup);
    for (uint32_t i = 0; i < frames.Bgra.size(); ++i) {
      TComposedFrame frame{frames.Width, frames.Height, frames.Bgra[i].data(), i, 0};
      auto job = encoder.Plan(frame, i);
      bytes += int64_t(encoder.Encode(*job).size());
    }
  }
  const double pixels = double(frames.Width) * frames.Height * double(frames.Bgra.size());
  State.counters["ns/px"] =
      benchmark::Counter(pixels * double(State.iterations()) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  State.counters["out_bytes"] = double(bytes) / double(State.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = KESTRINE_CORPUS_DIR;
  benchmark::RegisterBenchmark("WholeFrameEncoder/photo(sample_big)", EncodeAll,
                               corpus + "/real/image-rs-image-gif/sample_big.gif")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WholeFrameEncoder/cartoon(xlaxanim)", EncodeAll,
                               corpus + "/real/xlax/xlaxanim.gif")
      ->Unit(benchmark::kMillisecond);
  if (const char* own = std::getenv("KESTRINE_BENCH_GIF"))
    benchmark::RegisterBenchmark("WholeFrameEncoder/own", EncodeAll, std::string(own))
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
