// LZW compression of one frame, next to giflib's encoder on the same pixels.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gif/lzw.h"

namespace {

// One 8-bit indexed frame, stored row-major as Width x Height pixels.
struct TFrame {
  int Width, Height;
  std::vector<uint8_t> Pixels;
};

// Uniform random indices: the worst case for LZW, almost every pixel ends a string.
const TFrame& RandomFrame() {
  // Built once on first use and shared by both encoders, so building the frame is never part of a
  // timed run.
  static const TFrame frame = [] {
    TFrame f{1024, 1024, std::vector<uint8_t>(1024 * 1024)};
    std::mt19937 rng(42);
    for (auto& p : f.Pixels) p = uint8_t(rng());
    return f;
  }();
  return frame;
}

// A photo-like frame: smooth colour fields with fine texture and sensor noise, reduced to a
// 6 x 7 x 6 colour cube with Floyd-Steinberg error diffusion, as a quantized photo looks.
const TFrame& PhotoFrame() {
  static const TFrame frame = [] {
    const int w = 1280, h = 720;
    TFrame f{w, h, std::vector<uint8_t>(size_t(w) * h)};
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    // Two error rows of w + 2 pixels by 3 channels, used alternately by row parity. Pixel x lives
    // at slot x + 1, so the neighbours x - 1 and x + 1 never fall outside the row.
    std::vector<float> err(size_t(w + 2) * 3 * 2, 0.0f);
    const int levels[3] = {6, 7, 6};
    for (int y = 0; y < h; ++y) {
      float* cur = &err[size_t(y & 1) * (w + 2) * 3];
      float* nxt = &err[size_t((y + 1) & 1) * (w + 2) * 3];
      // The next row is cleared before this row diffuses into it, because it still holds the
      // errors from two rows back.
      std::fill_n(nxt, (w + 2) * 3, 0.0f);
      for (int x = 0; x < w; ++x) {
        float fx = float(x) / w, fy = float(y) / h;
        float rgb[3] = {
            255 * (0.5f + 0.4f * std::sin(3.1f * fx + 1.3f * fy) * std::cos(2.3f * fy)),
            255 * (0.45f + 0.35f * std::cos(4.2f * fx * fy + 0.5f) + 0.1f * std::sin(40 * fx)),
            255 * (0.3f + 0.5f * fy * (1 - fx) + 0.08f * std::sin(25 * fy + 9 * fx)),
        };
        int idx = 0;
        for (int c = 0; c < 3; ++c) {
          float v = std::clamp(rgb[c] + noise(rng) + cur[(x + 1) * 3 + c], 0.0f, 255.0f);
          int q = int(std::lround(v * (levels[c] - 1) / 255.0f));
          float e = v - q * 255.0f / (levels[c] - 1);
          // Floyd-Steinberg weights: 7/16 goes right (slot x + 2), and 3/16, 5/16 and 1/16 go
          // below-left, below and below-right.
          cur[(x + 2) * 3 + c] += e * 7 / 16;
          nxt[x * 3 + c] += e * 3 / 16;
          nxt[(x + 1) * 3 + c] += e * 5 / 16;
          nxt[(x + 2) * 3 + c] += e * 1 / 16;
          // Mixed radix (q0 x 7 + q1) x 6 + q2; the largest is (5 x 7 + 6) x 6 + 5 = 251, so 252
          // colours fit in a byte.
          idx = idx * levels[c] + q;
        }
        f.Pixels[size_t(y) * w + x] = uint8_t(idx);
      }
    }
    return f;
  }();
  return frame;
}

// A cartoon-like frame: flat shapes of single palette colours, long strings throughout.
const TFrame& FlatFrame() {
  static const TFrame frame = [] {
    const int w = 1280, h = 720;
    TFrame f{w, h, std::vector<uint8_t>(size_t(w) * h, 17)};
    std::mt19937 rng(3);
    for (int k = 0; k < 60; ++k) {
      int cx = int(rng() % w), cy = int(rng() % h), r = 20 + int(rng() % 200);
      uint8_t color = uint8_t(rng());
      for (int y = std::max(0, cy - r); y < std::min(h, cy + r); ++y)
        for (int x = std::max(0, cx - r); x < std::min(w, cx + r); ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
            f.Pixels[size_t(y) * w + x] = color;
    }
    return f;
  }();
  return frame;
}

// A fresh encoder runs each iteration into a stream reset to size 0. The out_bytes counter reports
// the size from the last iteration.
void Kestrine(benchmark::State& state, const TFrame& f) {
  TMemoryStream out;
  for (auto _ : state) {
    out.SetSize(0);
    TLZWEncoder encoder;
    encoder.Compress(out, 8, f.Width, f.Height, false, f.Pixels.data(), 256);
    benchmark::DoNotOptimize(out.Memory());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.Pixels.size()));
  state.counters["out_bytes"] = double(out.Size());
}

struct TGifOut {
  std::vector<uint8_t> Bytes;
};

int WriteToVector(GifFileType* gif, const GifByteType* buf, int n) {
  auto* o = static_cast<TGifOut*>(gif->UserData);
  o->Bytes.insert(o->Bytes.end(), buf, buf + n);
  return n;
}

void Giflib(benchmark::State& state, const TFrame& f) {
  std::vector<uint8_t> pixels = f.Pixels;  // giflib takes non-const lines
  // Every colour is zero; the LZW data depends only on the indices.
  GifColorType colors[256] = {};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  TGifOut out;
  out.Bytes.reserve(f.Pixels.size() * 2);
  size_t imageData = 0;
  for (auto _ : state) {
    out.Bytes.clear();
    int err = 0;
    GifFileType* gif = EGifOpen(&out, WriteToVector, &err);
    bool ok = gif && EGifPutScreenDesc(gif, f.Width, f.Height, 8, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, f.Width, f.Height, false, nullptr) == GIF_OK;
    // Counting starts after the screen and image descriptors, so only the image data and the
    // trailer are measured.
    size_t start = out.Bytes.size();
    for (int y = 0; ok && y < f.Height; ++y)
      ok = EGifPutLine(gif, pixels.data() + size_t(y) * f.Width, f.Width) == GIF_OK;
    if (gif) EGifCloseFile(gif, &err);
    // A giflib failure skips this benchmark and leaves the loop.
    if (!ok) {
      state.SkipWithError("giflib failed");
      break;
    }
    // EGifCloseFile appends the one-byte GIF trailer, which is subtracted here.
    imageData = out.Bytes.size() - start - 1;  // less the trailer
    benchmark::DoNotOptimize(out.Bytes.data());
  }
  GifFreeMapObject(map);
  // Throughput counts input pixels, the same measure as the other encoder, so the two rates
  // compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.Pixels.size()));
  state.counters["out_bytes"] = double(imageData);
}

void BM_Random_Kestrine(benchmark::State& s) {
  Kestrine(s, RandomFrame());
}
void BM_Random_Giflib(benchmark::State& s) {
  Giflib(s, RandomFrame());
}
void BM_Photo_Kestrine(benchmark::State& s) {
  Kestrine(s, PhotoFrame());
}
void BM_Photo_Giflib(benchmark::State& s) {
  Giflib(s, PhotoFrame());
}
void BM_Flat_Kestrine(benchmark::State& s) {
  Kestrine(s, FlatFrame());
}
void BM_Flat_Giflib(benchmark::State& s) {
  Giflib(s, FlatFrame());
}

}  // namespace

BENCHMARK(BM_Random_Kestrine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Random_Giflib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Photo_Kestrine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Photo_Giflib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flat_Kestrine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flat_Giflib)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
