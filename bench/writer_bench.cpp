// Saving a multi-frame image (to memory and to a file) next to the LZW work alone, and importing
// bitmaps as frames.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "gif/gif_model.h"
#include "gif/lzw.h"

namespace {

constexpr int kWidth = 640, kHeight = 480, kFrames = 8;

// A smooth picture with grain, shifted a little per frame, as the frames of a video look.
std::unique_ptr<TBitmap> Picture(int Shift) {
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetPixelFormat(pf24bit);
  bmp->SetSize(kWidth, kHeight);
  std::mt19937 rng{unsigned(Shift)};
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = bmp->ScanLine(y);
    for (int x = 0; x < kWidth; ++x) {
      float fx = float(x + Shift * 4) / kWidth, fy = float(y) / kHeight;
      float rgb[3] = {128 + 100 * std::sin(3.1f * fx + 1.3f * fy),
                      128 + 90 * std::cos(4.2f * fx * fy + 0.5f), 60 + 150 * fy * (1 - fx)};
      for (int c = 0; c < 3; ++c)
        row[3 * x + 2 - c] = uint8_t(std::clamp(rgb[c] + float(int(rng() % 9) - 4), 0.0f, 255.0f));
    }
  }
  return bmp;
}

// The image a reversal writes: reduced true-colour frames and a looping block on frame 0.
TGIFImage& Animation() {
  static TGIFImage* image = [] {
    auto* gif = new TGIFImage;
    for (int i = 0; i < kFrames; ++i) gif->Add(Picture(i).get());
    new TGIFAppExtNSLoop(gif->Images()->Frames(0));
    return gif;
  }();
  return *image;
}

void BM_SaveToMemory(benchmark::State& state) {
  TGIFImage& image = Animation();
  TMemoryStream out;
  for (auto _ : state) {
    out.SetSize(0);
    image.SaveToStream(out);
    benchmark::DoNotOptimize(out.Memory());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * kFrames);
  state.counters["out_bytes"] = double(out.Size());
}

// The same pixels through the LZW encoder alone: what the writer adds is the difference.
void BM_LZWOnly(benchmark::State& state) {
  TGIFImage& image = Animation();
  TMemoryStream out;
  for (auto _ : state) {
    out.SetSize(0);
    for (int i = 0; i < kFrames; ++i) {
      TGIFFrame* frame = image.Images()->Frames(i);
      TLZWEncoder encoder;
      encoder.Compress(out, 8, kWidth, kHeight, false, frame->Data(), 256);
    }
    benchmark::DoNotOptimize(out.Memory());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * kFrames);
}

// Unbuffered file writes: one system call per sub-block.
void BM_SaveToFile(benchmark::State& state) {
  TGIFImage& image = Animation();
  const std::string path = "/tmp/kestrine-writer-bench-" + std::to_string(getpid()) + ".gif";
  for (auto _ : state) image.SaveToFile(path);
  std::remove(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * kFrames);
}

// An 8-bit bitmap taken over: copy, unpack and the index range check, no reduction.
void BM_ImportPaletteBitmap(benchmark::State& state) {
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetPixelFormat(pf8bit);
  bmp->SetSize(kWidth, kHeight);
  std::vector<TRGBQuad> table(200);
  for (int i = 0; i < 200; ++i) table[i] = TRGBQuad{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  bmp->SetColorTable(table);
  std::mt19937 rng(5);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) bmp->ScanLine(y)[x] = uint8_t(rng() % 200);
  TGIFImage image;
  for (auto _ : state) {
    image.Add(bmp.get());
    image.Images()->Delete(0);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

// A true-colour bitmap: reduction (octree, dithering) and import.
void BM_ImportTrueColourBitmap(benchmark::State& state) {
  auto bmp = Picture(0);
  TGIFImage image;
  for (auto _ : state) {
    image.Add(bmp.get());
    image.Images()->Delete(0);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}

}  // namespace

BENCHMARK(BM_SaveToMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LZWOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportPaletteBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportTrueColourBitmap)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
