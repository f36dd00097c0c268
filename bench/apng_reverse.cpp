// A GIF composed by our decoder and written reversed as APNG by the APNG writer, for
// bench/apng_size.sh: the writer's size and time against other tools on the same frames.
//   apng_reverse IN.gif OUT.png [--threads N] [--level N] [--no-background] [--no-previous]
//                [--no-over] [--no-filters] [--frames DIR] [--expect FILE]
// --frames writes the reversed frames as DIR/frameNNNN.png with their delays (DIR/frameNNNN.txt,
// as apngasm reads them); --expect writes one line per output frame: the CRC-32 of its RGBA
// pixels (transparent ones all 0) and its duration in seconds, for bench/apng_verify.py.
// Prints the output's bytes, the colour type and the seconds taken (frames written aside).
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/apng_encoder.h"
#include "platform/frame_source.h"
#include "platform/imaging.h"

namespace {

// The GIF decoder as a frame source, as far as the colour plan asks.
class TGifFrames : public IFrameSource {
 public:
  // Holds a reference only, so the decoder image must outlive this source; every query is
  // forwarded to it except Facts.
  explicit TGifFrames(TGPImage& Image) : FImage(Image) {}
  // FFacts is default-constructed and nothing here fills it, so the colour plan sees default
  // facts.
  const TAnimationFacts& Facts() const override { return FFacts; }
  uint32_t FrameCount() const override { return FImage.GetFrameCount(FrameDimensionTime); }
  uint32_t Width() const override { return FImage.GetWidth(); }
  uint32_t Height() const override { return FImage.GetHeight(); }
  // Each GIF delay, in hundredths of a second, becomes the fraction cs/100; for example, a delay
  // of 4 becomes 4/100, which is 0.04 s.
  std::vector<TFrameDuration> Durations() const override {
    std::vector<TFrameDuration> d;
    for (uint32_t cs : FImage.FrameDelays()) d.push_back({cs, 100});
    return d;
  }
  int32_t LoopCount() const override { return FImage.LoopCount(); }
  // Returns an empty failure on success; main treats any result that tests true as an error and
  // reports the image's last error text.
  TFailure Select(uint32_t Index) override {
    if (FImage.SelectActiveFrame(FrameDimensionTime, Index) != Ok) return FImage.LastFailure();
    return {};
  }
  const uint8_t* FrameBits() const override { return FImage.FrameBits(); }
  TPixelRect ChangedArea() const override { return FImage.ChangedArea(); }
  std::vector<uint32_t> TableColors(size_t Limit, bool& MayBeTransparent) const override {
    return FImage.TableColors(Limit, MayBeTransparent);
  }
  int64_t MemoryBudget() const override { return FImage.MemoryBudget(); }

 private:
  TGPImage& FImage;
  TAnimationFacts FFacts;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IN.gif OUT.png [options]\n", argv[0]);
    return 2;
  }
  TApngSettings settings;
  unsigned threads = 1;
  std::string framesDir, expectFile;
  // Options start after IN and OUT. A value option given as the last argument has no value, so it
  // falls through to "unknown option" and exit code 2.
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc)
      threads = unsigned(std::stoul(argv[++i]));
    else if (a == "--level" && i + 1 < argc)
      settings.CompressionLevel = std::stoi(argv[++i]);
    else if (a == "--no-background")
      settings.UseBackground = false;
    else if (a == "--no-previous")
      settings.UsePrevious = false;
    else if (a == "--no-over")
      settings.UseOver = false;
    else if (a == "--no-filters")
      settings.AdaptiveFilters = false;
    else if (a == "--frames" && i + 1 < argc)
      framesDir = argv[++i];
    else if (a == "--expect" && i + 1 < argc)
      expectFile = argv[++i];
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // Time spent here is subtracted at the end, so the printed seconds cover only decoding, planning
  // and encoding.
  double aside = 0;  // seconds spent writing frames and expectations
  // Opens the GIF under a memory budget of 4 GiB (4 << 30 bytes).
  TGPImage image(argv[1], int64_t(4) << 30);
  if (image.GetLastStatus() != Ok) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.LastError().c_str());
    return 1;
  }
  TGifFrames source(image);
  const uint32_t n = source.FrameCount(), w = source.Width(), h = source.Height();
  std::vector<uint32_t> order(n);
  // Output frame k shows source frame n - 1 - k; with n = 3, order is 2, 1, 0.
  for (uint32_t i = 0; i < n; ++i) order[i] = n - 1 - i;
  const std::vector<TFrameDuration> delays = source.Durations();
  settings.Width = w;
  settings.Height = h;
  settings.LoopCount = source.LoopCount();
  // Durations are stored in output order, so Durations[k] is the delay of source frame order[k],
  // and the frame files and expectations below can index them by k.
  for (uint32_t i : order) settings.Durations.push_back(delays[i]);
  // The colour plan walks the source in the same reversed order before any frame is planned; a
  // failure ends the run with code 1 and writes nothing.
  settings.Colors = PlanApngColors(source, order);
  if (settings.Colors.Failure) {
    std::fprintf(stderr, "%s: %s\n", argv[1], settings.Colors.Failure.Cause.c_str());
    return 1;
  }

  TApngEncoder encoder(settings);
  TEncodeSetup setup;
  setup.ScreenWidth = w;
  setup.ScreenHeight = h;
  setup.FrameCount = n;
  setup.LoopCount = settings.LoopCount;
  // Begin must come before Header and before any Plan call, because the header bytes open the
  // output buffer.
  encoder.Begin(setup);
  std::vector<uint8_t> out = encoder.Header();
  std::vector<std::unique_ptr<TFrameJob>> jobs;
  std::vector<std::vector<uint8_t>> bytes(n);
  std::ofstream expect;
  if (!expectFile.empty()) expect.open(expectFile);
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  for (uint32_t k = 0; k < n; ++k) {
    // Frames are selected and planned one at a time in output order, because each plan reads the
    // pixels of the frame currently selected.
    if (source.Select(order[k])) {
      std::fprintf(stderr, "%s: %s\n", argv[1], image.LastError().c_str());
      return 1;
    }
    TComposedFrame f;
    f.Width = w;
    f.Height = h;
    f.Bgra = source.FrameBits();
    f.SourceIndex = order[k];
    // Nothing precedes the first output frame, so it is marked as changing the whole canvas. Later
    // frames take the decoder's changed area for the frame just selected.
    f.Changed = k == 0 ? TPixelRect{0, 0, w, h} : source.ChangedArea();
    jobs.push_back(encoder.Plan(f, k));
    const auto asideStart = std::chrono::steady_clock::now();
    if (!framesDir.empty()) {
      char name[64];
      // Frame files are numbered from 1, so k = 0 gives "/frame0001".
      std::snprintf(name, sizeof name, "/frame%04u", k + 1);
      SaveFramePng(framesDir + name + ".png", w, h, f.Bgra);
      // Writes one line such as "delay=4/100", taken from the output-order duration.
      std::ofstream(framesDir + name + ".txt")
          << "delay=" << settings.Durations[k].Num << "/" << settings.Durations[k].Den << "\n";
    }
    if (expect.is_open()) {
      // Copies BGRA into RGBA by swapping bytes 0 and 2, so the CRC is over the byte order that
      // the verifier expects.
      for (size_t i = 0; i < size_t(w) * h; ++i) {
        const uint8_t* p = f.Bgra + i * 4;
        uint8_t* q = &rgba[i * 4];
        q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
      }
      // The CRC-32 starts from 0 over the whole canvas, followed by the frame's duration in
      // seconds.
      expect << crc32(0, rgba.data(), uInt(rgba.size())) << " " << settings.Durations[k].Seconds()
             << "\n";
    }
    aside += std::chrono::duration<double>(std::chrono::steady_clock::now() - asideStart).count();
  }
  // The shared atomic counter hands each thread the next unclaimed job until all are taken. Each
  // result goes into bytes[k], so the frame order does not depend on which thread finishes first.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t k; (k = next++) < jobs.size();) bytes[k] = encoder.Encode(*jobs[k]);
    });
  for (auto& t : pool) t.join();
  // Frame bytes are joined in output order only after every thread has joined, then the trailer is
  // appended.
  for (const auto& b : bytes) out.insert(out.end(), b.begin(), b.end());
  const std::vector<uint8_t> trailer = encoder.Trailer();
  out.insert(out.end(), trailer.begin(), trailer.end());
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - aside;
  std::printf("%zu bytes, colour type %u, %.3f s\n", out.size(), settings.Colors.ColorType,
              seconds);
  return 0;
}
