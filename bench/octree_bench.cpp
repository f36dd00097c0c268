// The octree quantizer over animations' composed frames, as the encoder feeds it: the plain tree
// (a descent per pixel, nodes allocated one by one) against the quantizer, on 4-byte frames and on
// 24-bit bitmaps. Both must give the same palettes for every frame; the setup stops otherwise.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "gif/octree.h"
#include "platform/imaging.h"
#include "tests/reference/octree_plain.h"

namespace {

struct TFrames {
  uint32_t Width = 0, Height = 0;
  std::vector<std::vector<uint8_t>> Bgra;
  std::vector<std::unique_ptr<TBitmap>> Bitmaps;  // the first frames as 24-bit bitmaps
};

// The encoder's quantizer, fed whole frames.
class TFrameQuantizer : public TColorQuantizer {
 public:
  using TColorQuantizer::TColorQuantizer;
  void Add(const uint8_t* Bgra, size_t Count) { AddBgraPixels(Bgra, Count); }
};

// The plain tree fed as the encoder fed it before: one insertion per run of one colour.
void AddPlain(TPlainColorQuantizer& Q, const uint8_t* Bgra, size_t Count) {
  const uint8_t* end = Bgra + 4 * Count;
  while (Bgra != end) {
    const uint8_t* p = Bgra + 4;
    while (p != end && std::memcmp(p, Bgra, 3) == 0) p += 4;
    Q.AddRun(Bgra[2], Bgra[1], Bgra[0], (p - Bgra) / 4);
    Bgra = p;
  }
}

template <class TQuantizer, class TFeed>
int Palette(const std::vector<uint8_t>& Frame, size_t Pixels, TFeed Feed, TRGBQuadArray& Table) {
  TQuantizer q(256, 6);
  Feed(q, Frame.data(), Pixels);
  q.GetColorTable(Table);
  return q.ColorCount();
}

void PlainFeed(TPlainColorQuantizer& Q, const uint8_t* P, size_t N) {
  AddPlain(Q, P, N);
}
void FastFeed(TFrameQuantizer& Q, const uint8_t* P, size_t N) {
  Q.Add(P, N);
}

void CheckSamePalettes(const TFrames& F) {
  const size_t pixels = size_t(F.Width) * F.Height;
  for (const auto& frame : F.Bgra) {
    TRGBQuadArray a{}, b{};
    int na = Palette<TPlainColorQuantizer>(frame, pixels, PlainFeed, a);
    int nb = Palette<TFrameQuantizer>(frame, pixels, FastFeed, b);
    if (na != nb || a != b) throw std::runtime_error("the quantizers' palettes differ");
  }
}

// Photographic colour (nearly every pixel a new colour), photographic grey, drawn (flat areas).
const char* const kFiles[] = {"real/image-rs-image-gif/sample_big.gif",
                              "real/image-rs-image-gif/gifplayer-muybridge.gif",
                              "real/xlax/xlaxanim.gif"};

const TFrames& Frames(int64_t File) {
  static std::map<int64_t, TFrames> cache;
  auto [it, fresh] = cache.try_emplace(File);
  if (fresh) {
    TFrames& f = it->second;
    const std::string path = std::string(KESTRINE_CORPUS_DIR) + "/" + kFiles[File];
    TGPImage image(path);
    if (image.GetLastStatus() != Ok) throw std::runtime_error(path + ": " + image.LastError());
    f.Width = image.GetWidth();
    f.Height = image.GetHeight();
    const size_t bytes = size_t(f.Width) * f.Height * 4;
    uint32_t n = image.GetFrameCount(FrameDimensionTime);
    for (uint32_t i = 0; i < n; ++i) {
      if (image.SelectActiveFrame(FrameDimensionTime, i) != Ok)
        throw std::runtime_error(path + ": " + image.LastError());
      const uint8_t* bits = image.FrameBits();
      f.Bgra.emplace_back(bits, bits + bytes);
      if (i < 16) {
        auto bmp = std::make_unique<TBitmap>();
        bmp->SetPixelFormat(pf24bit);
        bmp->SetSize(int(f.Width), int(f.Height));
        for (uint32_t y = 0; y < f.Height; ++y)
          for (uint32_t x = 0; x < f.Width; ++x)
            std::memcpy(bmp->ScanLine(int(y)) + 3 * x, bits + 4 * (size_t(y) * f.Width + x), 3);
        f.Bitmaps.push_back(std::move(bmp));
      }
    }
    CheckSamePalettes(f);
  }
  return it->second;
}

template <class TQuantizer, class TFeed>
void Run(benchmark::State& State, TFeed Feed) {
  const TFrames& f = Frames(State.range(0));
  const size_t pixels = size_t(f.Width) * f.Height;
  for (auto _ : State)
    for (const auto& frame : f.Bgra) {
      TRGBQuadArray table;
      benchmark::DoNotOptimize(Palette<TQuantizer>(frame, pixels, Feed, table));
      benchmark::DoNotOptimize(table);
    }
  State.counters["Mpx/s"] =
      benchmark::Counter(double(State.iterations()) * double(pixels * f.Bgra.size()) / 1e6,
                         benchmark::Counter::kIsRate);
}

void BM_FramesPlain(benchmark::State& State) {
  Run<TPlainColorQuantizer>(State, PlainFeed);
}
void BM_FramesQuantizer(benchmark::State& State) {
  Run<TFrameQuantizer>(State, FastFeed);
}

// The window's road: 24-bit bitmaps through the palette maker, against the plain tree fed the
// same rows pixel by pixel.
void BM_BitmapsPlain(benchmark::State& State) {
  const TFrames& f = Frames(State.range(0));
  for (auto _ : State)
    for (const auto& bmp : f.Bitmaps) {
      TPlainColorQuantizer q(256, 6);
      for (int y = 0; y < bmp->Height(); ++y) {
        const uint8_t* p = bmp->ScanLine(y);
        for (int x = 0; x < bmp->Width(); ++x, p += 3) q.AddPixel(p[2], p[1], p[0]);
      }
      TRGBQuadArray table;
      q.GetColorTable(table);
      benchmark::DoNotOptimize(table);
    }
}
void BM_BitmapsQuantizer(benchmark::State& State) {
  const TFrames& f = Frames(State.range(0));
  for (auto _ : State)
    for (const auto& bmp : f.Bitmaps) {
      TDIBReader reader(bmp.get(), pf24bit);
      TDIBQuantizer q(256, 6);
      q.ProcessImage(reader);
      TRGBQuadArray table;
      q.GetColorTable(table);
      benchmark::DoNotOptimize(table);
    }
}

BENCHMARK(BM_FramesPlain)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesQuantizer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitmapsPlain)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitmapsQuantizer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
