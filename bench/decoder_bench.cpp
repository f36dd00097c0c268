// Frame selection in the image decoder: every frame of a 300-frame 320 x 240 animation (partial
// rectangles, every disposal, transparency) selected from the last to the first against from the
// first to the last. Checkpoints keep the backward walk linear: its time must stay under twice
// the forward walk's, with the default budget and with a tight one. Then a 1920 x 1080 screen
// recording of 600 frames (one full frame, then 32 x 32 patches: 1.24 Gpx composed, 37 KB on
// disk) walked both ways, with the decoder's own memory and the process's peak. Times are CPU
// times.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/imaging.h"

namespace {

using benchsupport::CpuSeconds;
using benchsupport::Sink;
using benchsupport::WriteTemporary;

constexpr int kFrames = 300, kWidth = 320, kHeight = 240;

std::vector<uint8_t> MakeAnimation() {
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t Range) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % Range;
  };
  std::vector<uint8_t> out;
  GifFileType* gif = benchsupport::OpenAnimation(out, kWidth, kHeight, 7);
  std::vector<GifPixelType> row(kWidth);
  for (int f = 0; f < kFrames; ++f) {
    int w = kWidth, h = kHeight, left = 0, top = 0;
    if (f > 0) {
      w = 40 + int(next(kWidth - 40));
      h = 30 + int(next(kHeight - 30));
      left = int(next(uint32_t(kWidth - w + 1)));
      top = int(next(uint32_t(kHeight - h + 1)));
    }
    GraphicsControlBlock gcb{int(next(4)), false, 4, next(3) == 0 ? 0 : NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    EGifPutImageDesc(gif, left, top, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) {
      // Gradients broken by runs of noise: about the entropy of rendered animation frames.
      for (int x = 0; x < w; ++x)
        row[size_t(x)] = GifPixelType(next(16) == 0 ? next(256) : (x + y + f * 3) & 0xFF);
      EGifPutLine(gif, row.data(), w);
    }
  }
  int error = 0;
  EGifCloseFile(gif, &error);
  return out;
}

// A screen recording: a full first frame, then small patches that stay (disposal 1), 40 ms each;
// every image has its own 2-colour table.
std::vector<uint8_t> MakeScreencast(int Width, int Height, int Frames) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, Sink, &error);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, Width, Height, 8, 0, nullptr);
  std::vector<GifPixelType> row(size_t(Width), 0);
  for (int f = 0; f < Frames; ++f) {
    const int w = f ? 32 : Width, h = f ? 32 : Height;
    const int left = f ? (f * 37) % (Width - 32) : 0, top = f ? (f * 23) % (Height - 32) : 0;
    GifColorType colors[2] = {
        {uint8_t(f ? f * 50 : 240), uint8_t(f ? f * 90 : 240), uint8_t(f ? f * 130 : 240)},
        {0, 0, 0}};
    ColorMapObject* map = GifMakeMapObject(2, colors);
    GraphicsControlBlock gcb{1, false, 4, NO_TRANSPARENT_COLOR};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    EGifPutImageDesc(gif, left, top, w, h, false, map);
    GifFreeMapObject(map);
    for (int y = 0; y < h; ++y) EGifPutLine(gif, row.data(), w);
  }
  EGifCloseFile(gif, &error);
  return out;
}

const std::string& AnimationPath() {
  static const std::string path = WriteTemporary(MakeAnimation(), "kestrine-decoder-bench");
  return path;
}

const std::string& ScreencastPath() {
  static const std::string path =
      WriteTemporary(MakeScreencast(1920, 1080, 600), "kestrine-decoder-bench");
  return path;
}

double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// CPU time of this thread: the machine may be shared, and the ratio is about work done.
// Opens a file and selects every frame in the given direction; returns the CPU seconds, and the
// most the decoder held at once in PeakBytes.
double Walk(bool Backward, int64_t Budget, const std::string& Path = AnimationPath(),
            int64_t* PeakBytes = nullptr) {
  double start = CpuSeconds();
  TGPImage image(Path, Budget);
  if (image.GetLastStatus() != Ok) throw std::runtime_error(image.LastError());
  uint32_t n = image.GetFrameCount(FrameDimensionTime);
  int64_t peak = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = Backward ? n - 1 - i : i;
    if (image.SelectActiveFrame(FrameDimensionTime, k) != Ok)
      throw std::runtime_error(image.LastError());
    benchmark::DoNotOptimize(image.FrameBits());
    peak = std::max(peak, image.MemoryInUse());
  }
  if (PeakBytes) *PeakBytes = std::max(*PeakBytes, peak);
  return CpuSeconds() - start;
}

int64_t Budget(const benchmark::State& State) {
  return State.range(0) << 20;
}

void Report(benchmark::State& State, double Seconds, int64_t Walks) {
  State.counters["seconds"] = Seconds / double(Walks);
  State.counters["frames_per_second"] = double(kFrames) * double(Walks) / Seconds;
  State.counters["peak_rss_MB"] = PeakMegabytes();
}

void BM_SelectFirstToLast(benchmark::State& State) {
  AnimationPath();
  double seconds = 0;
  for (auto _ : State) seconds += Walk(false, Budget(State));
  Report(State, seconds, State.iterations());
}

void BM_SelectLastToFirst(benchmark::State& State) {
  AnimationPath();
  double seconds = 0;
  for (auto _ : State) seconds += Walk(true, Budget(State));
  Report(State, seconds, State.iterations());
}

// Both walks in each iteration; the counter is the backward time over the forward time.
void BM_BackwardOverForward(benchmark::State& State) {
  AnimationPath();
  double forward = 0, backward = 0;
  for (auto _ : State) {
    forward += Walk(false, Budget(State));
    backward += Walk(true, Budget(State));
  }
  State.counters["ratio"] = backward / forward;
  State.counters["peak_rss_MB"] = PeakMegabytes();
}

// The screen recording, walked from the last frame to the first, and both ways for the ratio.
void BM_ScreencastLastToFirst(benchmark::State& State) {
  ScreencastPath();
  double seconds = 0;
  int64_t decoder = 0;
  for (auto _ : State) seconds += Walk(true, Budget(State), ScreencastPath(), &decoder);
  State.counters["seconds"] = seconds / double(State.iterations());
  State.counters["frames_per_second"] = 600.0 * double(State.iterations()) / seconds;
  State.counters["decoder_MB"] = double(decoder) / (1 << 20);
  State.counters["peak_rss_MB"] = PeakMegabytes();
}

void BM_ScreencastBackwardOverForward(benchmark::State& State) {
  ScreencastPath();
  double forward = 0, backward = 0;
  for (auto _ : State) {
    forward += Walk(false, Budget(State), ScreencastPath());
    backward += Walk(true, Budget(State), ScreencastPath());
  }
  State.counters["ratio"] = backward / forward;
}

// First, so that the peak it reports is its own.
BENCHMARK(BM_ScreencastLastToFirst)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ScreencastBackwardOverForward)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// Budgets in MiB: the default, and one that leaves room for about 90 canvases beside the file
// (a third of the frames: the backward walk then recomposes most segments once).
BENCHMARK(BM_SelectFirstToLast)
    ->Arg(1024)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_SelectLastToFirst)
    ->Arg(1024)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_BackwardOverForward)
    ->Arg(1024)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string path = AnimationPath(), cast = ScreencastPath();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(path.c_str());
  unlink(cast.c_str());
  return 0;
}
