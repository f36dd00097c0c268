// The compositor on long animations whose every frame covers the canvas: each undo entry of a
// backward walk is then a whole canvas, and what the walk costs is mostly the fresh memory it
// touches. Walks forwards, backwards and in a random order over a 1000 x 175 animation of 260
// full-canvas frames with transparency (shaped like the corpus's sample_big.gif, which is walked
// too when the corpus is there), with the decoder's peak memory and the compositions per frame.
// Times are CPU times of the walking thread, kernel time included: page faults count.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/imaging.h"

namespace {

using benchsupport::CpuSeconds;
using benchsupport::WriteTemporary;

// Full-canvas frames: a moving gradient with noise, a tenth of each frame transparent (index 0),
// most frames kept (disposal 1), every fifth cleared after it is shown (disposal 2).
std::vector<uint8_t> MakeFullCanvas(int Width, int Height, int Frames) {
  std::vector<uint8_t> out;
  GifFileType* gif = benchsupport::OpenAnimation(out, Width, Height, 5);
  std::minstd_rand rng(42);
  std::vector<GifPixelType> row(static_cast<size_t>(Width));
  for (int f = 0; f < Frames; ++f) {
    GraphicsControlBlock gcb{f % 5 == 4 ? 2 : 1, false, 4, 0};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    EGifPutImageDesc(gif, 0, 0, Width, Height, false, nullptr);
    for (int y = 0; y < Height; ++y) {
      for (int x = 0; x < Width; ++x) {
        const uint32_t r = uint32_t(rng());
        row[size_t(x)] = r % 10 == 0 ? 0 : GifPixelType(1 + (x / 4 + y / 4 + f * 2) % 200);
        if (r % 17 == 0) row[size_t(x)] = GifPixelType(1 + r % 255);
      }
      EGifPutLine(gif, row.data(), Width);
    }
  }
  int error = 0;
  EGifCloseFile(gif, &error);
  return out;
}

const std::string& FullCanvasPath() {
  static const std::string path =
      WriteTemporary(MakeFullCanvas(1000, 175, 260), "kestrine-compositor-bench");
  return path;
}

const std::string& CorpusPath() {
  static const std::string path = KESTRINE_CORPUS_DIR "/real/image-rs-image-gif/sample_big.gif";
  return path;
}

enum class TOrder { Forward, Backward, Random };

// Opens the file under the default budget and selects its frames in the order; the opening
// counts, for it is part of every walk.
void Walk(benchmark::State& State, const std::string& Path, TOrder Order) {
  if (!std::filesystem::exists(Path)) {
    State.SkipWithError("no such file");
    return;
  }
  double seconds = 0;
  int64_t peak = 0;
  uint64_t compositions = 0, selections = 0;
  for (auto _ : State) {
    const double start = CpuSeconds();
    TGPImage image(Path);
    if (image.GetLastStatus() != Ok) throw std::runtime_error(image.LastError());
    const uint32_t n = image.GetFrameCount(FrameDimensionTime);
    std::minstd_rand rng(7);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t k = Order == TOrder::Forward    ? i
                         : Order == TOrder::Backward ? n - 1 - i
                                                     : rng() % n;
      if (image.SelectActiveFrame(FrameDimensionTime, k) != Ok)
        throw std::runtime_error(image.LastError());
      benchmark::DoNotOptimize(image.FrameBits());
      peak = std::max(peak, image.MemoryInUse());
    }
    seconds += CpuSeconds() - start;
    compositions += image.CompositionCount();
    selections += n;
  }
  State.counters["seconds"] = seconds / double(State.iterations());
  State.counters["decoder_MB"] = double(peak) / (1 << 20);
  State.counters["compositions_per_frame"] = double(compositions) / double(selections);
}

void BM_FullCanvasForward(benchmark::State& State) {
  Walk(State, FullCanvasPath(), TOrder::Forward);
}
void BM_FullCanvasBackward(benchmark::State& State) {
  Walk(State, FullCanvasPath(), TOrder::Backward);
}
void BM_FullCanvasRandom(benchmark::State& State) {
  Walk(State, FullCanvasPath(), TOrder::Random);
}
void BM_SampleBigForward(benchmark::State& State) {
  Walk(State, CorpusPath(), TOrder::Forward);
}
void BM_SampleBigBackward(benchmark::State& State) {
  Walk(State, CorpusPath(), TOrder::Backward);
}

BENCHMARK(BM_FullCanvasForward)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_FullCanvasBackward)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_FullCanvasRandom)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_SampleBigForward)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_SampleBigBackward)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string path = FullCanvasPath();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(path.c_str());
  return 0;
}
