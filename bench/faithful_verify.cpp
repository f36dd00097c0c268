// faithful_verify SOURCE OUTPUT...: whether each OUTPUT plays SOURCE backwards, frame by frame as
// our decoder composes them (transparency included, two transparent pixels being equal), with the
// source's delays. One line per OUTPUT: "exact", "close <dB>" when the only differences are in
// frames of more than 256 colours (the worst such frame's PSNR over opaque pixels), or
// "wrong <what>". Used by faithful_size.sh to judge our outputs and gifsicle's alike.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/imaging.h"

namespace {

using TPixels = std::vector<uint32_t>;

TPixels Pixels(const TGPImage& Image, size_t Count) {
  TPixels p(Count);
  std::memcpy(p.data(), Image.FrameBits(), Count * 4);
  // Transparent pixels are equal whatever their colour bits.
  for (uint32_t& v : p)
    if (!(v >> 24)) v = 0;
  return p;
}

size_t ColorCount(TPixels P) {
  std::sort(P.begin(), P.end());
  return size_t(std::unique(P.begin(), P.end()) - P.begin());
}

std::string Verify(const std::string& SourcePath, const std::string& OutputPath) {
  // Trusted files: limits far above the command line's defaults.
  const TGPImage::TLimits limits{int64_t(4) << 30, nullptr, uint64_t(1) << 40};
  TGPImage source(SourcePath, limits), output(OutputPath, limits);
  if (source.GetLastStatus() != Ok) return "wrong source: " + source.LastError();
  if (output.GetLastStatus() != Ok) return "wrong unreadable: " + output.LastError();
  const uint32_t n = source.GetFrameCount(FrameDimensionTime);
  if (output.GetFrameCount(FrameDimensionTime) != n)
    return "wrong frames " + std::to_string(output.GetFrameCount(FrameDimensionTime)) + "/" +
           std::to_string(n);
  if (output.GetWidth() != source.GetWidth() || output.GetHeight() != source.GetHeight())
    return "wrong screen size";
  const std::vector<uint32_t> delays = source.FrameDelays(), got = output.FrameDelays();
  for (uint32_t k = 0; k < n; ++k)
    if (got[k] != delays[n - 1 - k]) return "wrong delay of frame " + std::to_string(k);
  const size_t count = size_t(source.GetWidth()) * source.GetHeight();
  double worst = 99;
  for (uint32_t k = 0; k < n; ++k) {
    if (source.SelectActiveFrame(FrameDimensionTime, n - 1 - k) != Ok ||
        output.SelectActiveFrame(FrameDimensionTime, k) != Ok)
      return "wrong undecodable frame " + std::to_string(k);
    const TPixels want = Pixels(source, count), have = Pixels(output, count);
    if (want == have) continue;
    size_t wrong = 0, alpha = 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
      wrong += want[i] != have[i];
      alpha += (want[i] == 0) != (have[i] == 0);
      if (want[i] && have[i])
        for (int s = 0; s < 24; s += 8) {
          const double d = double(want[i] >> s & 0xFF) - double(have[i] >> s & 0xFF);
          sum += d * d;
        }
    }
    if (alpha || ColorCount(want) <= 256)
      return "wrong frame " + std::to_string(k) + ": " + std::to_string(wrong) + " pixels (" +
             std::to_string(alpha) + " in transparency)";
    const double mse = sum / (3.0 * double(count));
    worst = std::min(worst, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
  }
  if (worst < 99) {
    char text[32];
    std::snprintf(text, sizeof text, "close %.2f", worst);
    return text;
  }
  return "exact";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: faithful_verify SOURCE OUTPUT...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) std::printf("%s\n", Verify(argv[1], argv[i]).c_str());
  return 0;
}
