// Frame decoding alone: every frame of a few corpus animations (a photograph, a cartoon, a
// screen-sized page) decoded to indices, row by row, by our row decoder and by giflib's line
// decoder, which it falls back to. KESTRINE_BENCH_GIF=PATH adds a file of one's own.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/gif_reader.h"
#include "platform/lzw_decoder.h"
#include "tests/support/frame_rows.h"

namespace {

// Each frame is rebuilt as a stand-alone one-image GIF so that both decoders read the same bytes.
// DataAt is where the frame's image data starts in Bytes. Our decoder starts reading there, while
// giflib parses from the first byte, header included.
struct TSection {
  std::vector<uint8_t> Bytes;  // a one-image GIF: synthetic header, then the frame's data
  size_t DataAt = 0;
  uint32_t Width = 0, Height = 0;
};

// Returns no sections when the file is missing, empty or rejected by the reader, and Register then
// skips the file. Frames that are truncated or have no area are left out.
std::vector<TSection> Frames(const std::string& Path) {
  std::ifstream file(Path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  TMemoryBudget budget;
  // The limit of 2^40 passed to the reader keeps large corpus files from being refused.
  TGifReader reader(budget, uint64_t(1) << 40);
  std::vector<TSection> out;
  if (bytes.empty() || reader.LoadMemory(bytes.data(), bytes.size()) != Ok) return out;
  for (uint32_t f = 0; f < reader.FrameCount(); ++f) {
    const TFrameRecord& g = reader.Frame(f);
    if (g.Truncated || g.Width == 0 || g.Height == 0) continue;
    TSection s{framerows::OneImageGif(bytes.data() + g.DataOffset, g.DataEnd - g.DataOffset,
                                      g.Width, g.Height),
               0, g.Width, g.Height};
    // This takes the frame's data to be the tail of Bytes. For example, 1000 bytes holding 900
    // bytes of data gives DataAt 100.
    s.DataAt = s.Bytes.size() - (g.DataEnd - g.DataOffset);
    out.push_back(std::move(s));
  }
  return out;
}

void Ours(benchmark::State& State, const std::vector<TSection>& Sections) {
  // GIF widths are 16-bit, so any row of up to 65535 indices fits in this buffer.
  std::vector<uint8_t> row(65536);
  int64_t pixels = 0;
  for (auto _ : State) {
    for (const TSection& s : Sections) {
      TLzwRowDecoder decoder(s.Bytes.data() + s.DataAt, s.Bytes.size() - s.DataAt);
      // Decoding stops after Height rows or at the first Read that fails.
      for (uint32_t r = 0; r < s.Height && decoder.Read(row.data(), s.Width); ++r)
        benchmark::DoNotOptimize(row.data());
      pixels += int64_t(s.Width) * s.Height;
    }
  }
  // kIsRate divides by the elapsed time, so this counter is millions of pixels decoded per second
  // over all iterations.
  State.counters["Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
}

void Giflib(benchmark::State& State, const std::vector<TSection>& Sections) {
  std::vector<uint8_t> row(65536);
  int64_t pixels = 0;
  for (auto _ : State) {
    for (const TSection& s : Sections) {
      // giflib reads the whole one-image GIF from memory, so its timing includes opening the file
      // and parsing the headers for every frame.
      giflibmemory::TReadCursor in{&s.Bytes};
      int error = 0;
      GifFileType* gif = DGifOpen(&in, giflibmemory::ReadFromMemory, &error);
      GifRecordType type;
      // giflib needs the record type and the image header to be read before DGifGetLine will
      // return rows.
      if (gif && DGifGetRecordType(gif, &type) == GIF_OK && DGifGetImageHeader(gif) == GIF_OK) {
        for (uint32_t r = 0; r < s.Height && DGifGetLine(gif, row.data(), int(s.Width)) == GIF_OK;
             ++r)
          benchmark::DoNotOptimize(row.data());
      }
      if (gif) DGifCloseFile(gif, &error);
      pixels += int64_t(s.Width) * s.Height;
    }
  }
  State.counters["Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
}

void Register(const std::string& Name, const std::string& Path) {
  // Lives until the benchmarks have run.
  const auto& s = *new std::vector<TSection>(Frames(Path));
  // A file with no usable frames registers no benchmarks.
  if (s.empty()) return;
  benchmark::RegisterBenchmark(("ours/" + Name).c_str(), [&s](benchmark::State& St) {
    Ours(St, s);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("giflib/" + Name).c_str(), [&s](benchmark::State& St) {
    Giflib(St, s);
  })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = std::string(KESTRINE_CORPUS_DIR) + "/real/";
  Register("sample_big", corpus + "image-rs-image-gif/sample_big.gif");
  Register("xlaxanim", corpus + "xlax/xlaxanim.gif");
  Register("muybridge", corpus + "image-rs-image-gif/gifplayer-muybridge.gif");
  // A path given in this variable adds an "own" pair of benchmarks next to the corpus files.
  if (const char* own = std::getenv("KESTRINE_BENCH_GIF")) Register("own", own);
  // Registration happens before Initialize and RunSpecifiedBenchmarks, so flags such as benchmark
  // filters apply to these names.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
