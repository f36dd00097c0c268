// The image model's owner graph at large frame counts: building an image of N one-pixel frames
// the way a reversal does (a bitmap imported per frame) and freeing it. Both must grow linearly
// in N; the fitted complexity is printed at the end of each family.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>

#include "gif/gif_model.h"

namespace {

TBitmap& OnePixel() {
  static TBitmap* bitmap = [] {
    auto* bmp = new TBitmap;
    bmp->SetPixelFormat(pf32bit);
    bmp->SetSize(1, 1);
    return bmp;
  }();
  return *bitmap;
}

std::unique_ptr<TGIFImage> Build(int64_t Frames) {
  auto image = std::make_unique<TGIFImage>();
  for (int64_t i = 0; i < Frames; ++i)
    if (TGIFFrame* frame = image->Add(&OnePixel())) frame->Dormant();
  return image;
}

void BM_BuildFrames(benchmark::State& state) {
  double heapPerFrame = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto image = Build(state.range(0));
    benchmark::DoNotOptimize(image.get());
    state.PauseTiming();
    heapPerFrame = double(mallinfo2().uordblks - before) / double(state.range(0));
    image.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  // What the model holds per frame (heap bytes), for the memory budget.
  state.counters["heap_bytes/frame"] = heapPerFrame;
  state.counters["frames/s"] =
      benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BuildFrames)
    ->Arg(12500)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// What a cancelled or finished reversal pays between its last poll and returning.
void BM_FreeFrames(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto image = Build(state.range(0));
    state.ResumeTiming();
    image.reset();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FreeFrames)
    ->Arg(12500)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Deleting each frame on its own, newest first and oldest first: both ends are found at once.
void BM_DeleteFramesOneByOne(benchmark::State& state) {
  const bool newestFirst = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto image = Build(state.range(0));
    state.ResumeTiming();
    TGIFImageList* frames = image->Images();
    while (frames->Count() > 0) delete frames->Frames(newestFirst ? frames->Count() - 1 : 0);
  }
}
BENCHMARK(BM_DeleteFramesOneByOne)
    ->ArgsProduct({{12500, 50000, 200000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
