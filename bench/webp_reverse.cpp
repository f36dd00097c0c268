// Reverses an animated WebP with the WebP reader and encoder, for bench/webp_sizes.sh: writes
// OUT and prints one line: frames, source bytes, output bytes, milliseconds (reading, encoding
// and assembling), and the lowest PSNR of an output frame against its source frame as libwebp
// plays the output ("exact" when every frame is equal).
//   webp_reverse IN.webp OUT.webp [lossless|lossy [QUALITY]]
//   webp_reverse --backwards SOURCE.webp OUTPUT.webp
// tells how OUTPUT plays SOURCE backwards: frames, durations, loop count, lowest PSNR.
// Without a mode the source's own (lossless when every frame is). With WEBP_REVERSE_NO_CHECK set
// in the environment the frames are not kept for the PSNR, so that a heap profile shows what the
// reader and the encoder hold. With WEBP_REVERSE_DUMP=DIR the output's frames are written there
// too, as DIR/NNNN.png with their durations in milliseconds in DIR/durations (for other tools).
#include <webp/demux.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "app/core/webp_encoder.h"
#include "platform/png.h"
#include "platform/streams.h"
#include "platform/webp_reader.h"

namespace {

double Psnr(const uint8_t* A, const uint8_t* B, size_t N) {
  double sum = 0;
  for (size_t i = 0; i < N; ++i) sum += (double(A[i]) - B[i]) * (double(A[i]) - B[i]);
  return sum == 0 ? std::numeric_limits<double>::infinity()
                  : 10 * std::log10(255.0 * 255.0 * double(N) / sum);
}

// The source's frames, durations and loop count against the output's, frame for frame backwards.
int Backwards(const char* Source, const char* Output) {
  TWebPReader a, b;
  for (auto [reader, name] : {std::pair{&a, Source}, std::pair{&b, Output}})
    if (TFailure failure = reader->LoadFile(name)) {
      std::printf("%s: %s\n", name, failure.Cause.c_str());
      return 1;
    }
  const uint32_t n = a.FrameCount();
  std::vector<TFrameDuration> reversed = a.Durations();
  std::reverse(reversed.begin(), reversed.end());
  std::printf("frames %u/%u, durations %s, loop %s", b.FrameCount(), n,
              b.Durations() == reversed ? "reversed" : "differ",
              a.LoopCount() == b.LoopCount() ? "kept" : "differs");
  if (b.FrameCount() != n || a.Width() != b.Width() || a.Height() != b.Height()) {
    std::printf("\n");
    return 0;
  }
  const size_t bytes = size_t(a.Width()) * a.Height() * 4;
  std::vector<std::vector<uint8_t>> source;
  for (uint32_t k = 0; k < n && !a.Select(k); ++k)
    source.emplace_back(a.FrameBits(), a.FrameBits() + bytes);
  double lowest = source.size() == n ? std::numeric_limits<double>::infinity() : 0;
  for (uint32_t k = 0; k < source.size() && !b.Select(k); ++k)
    lowest = std::min(lowest, Psnr(source[n - 1 - k].data(), b.FrameBits(), bytes));
  std::printf(", lowest PSNR %s\n",
              std::isinf(lowest) ? "exact" : (std::to_string(lowest) + " dB").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: webp_reverse IN.webp OUT.webp [lossless|lossy [QUALITY]]\n");
    return 2;
  }
  if (std::string(argv[1]) == "--backwards") return argc == 4 ? Backwards(argv[2], argv[3]) : 2;
  const auto start = std::chrono::steady_clock::now();
  TWebPReader reader;
  if (TFailure failure = reader.LoadFile(argv[1])) {
    std::fprintf(stderr, "%s: %s\n", argv[1], failure.Cause.c_str());
    return 1;
  }
  TWebPSettings settings;
  settings.Lossless = argc > 3 ? std::string(argv[3]) == "lossless" : reader.Facts().WebPLossless;
  if (argc > 4) settings.Quality = float(std::atof(argv[4]));
  settings.Background = reader.Facts().WebPBackground;
  const std::vector<TFrameDuration> durations = reader.Durations();
  const uint32_t n = reader.FrameCount(), w = reader.Width(), h = reader.Height();
  const size_t bytes = size_t(w) * h * 4;
  for (uint32_t k = n; k-- > 0;) settings.Durations.push_back(durations[k]);
  TWebPEncoder encoder(settings);
  encoder.Begin({w, h, n, reader.LoopCount()});
  const bool check = std::getenv("WEBP_REVERSE_NO_CHECK") == nullptr;
  std::vector<std::vector<uint8_t>> frames;  // the source's frames
  const char* dump = std::getenv("WEBP_REVERSE_DUMP");
  if (dump) {
    std::ofstream list(std::string(dump) + "/durations");
    const std::vector<uint32_t> stamps = WebPTimestamps(settings.Durations);
    for (uint32_t k = 0; k < n; ++k) list << stamps[k + 1] - stamps[k] << "\n";
  }
  // Decoded once forward and kept (the reader alone walks backwards by replaying from the start),
  // or, for a heap profile, selected backwards.
  if (check)
    for (uint32_t k = 0; k < n; ++k) {
      if (TFailure failure = reader.Select(k)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], failure.Cause.c_str());
        return 1;
      }
      frames.emplace_back(reader.FrameBits(), reader.FrameBits() + bytes);
    }
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t index = n - 1 - k;
    if (!check)
      if (TFailure failure = reader.Select(index)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], failure.Cause.c_str());
        return 1;
      }
    const uint8_t* bits = check ? frames[index].data() : reader.FrameBits();
    encoder.Plan(TComposedFrame{w, h, bits, index, 0}, k);
    if (dump) {
      char name[16];
      std::snprintf(name, sizeof name, "/%04u.png", k);
      TFileStream png(dump + std::string(name), fmCreate);
      SavePngBGRA32(png, w, h, bits, 1);
    }
  }
  const std::vector<uint8_t> out = encoder.Trailer();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));

  if (!check) {
    std::printf("%u frames, %zu bytes, %.0f ms\n", n, out.size(), ms);
    return 0;
  }
  // The output as libwebp plays it, each source frame against the frame shown when it starts.
  const std::vector<uint32_t> stamps = WebPTimestamps(settings.Durations);
  const WebPData data{out.data(), out.size()};
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_BGRA;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  double lowest = std::numeric_limits<double>::infinity();
  size_t next = 0;
  std::vector<uint8_t> shown(bytes);
  int previousEnd = 0;
  while (decoder && WebPAnimDecoderHasMoreFrames(decoder)) {
    uint8_t* px = nullptr;
    int end = 0;
    if (!WebPAnimDecoderGetNext(decoder, &px, &end)) break;
    std::memcpy(shown.data(), px, bytes);
    for (size_t i = 0; i < bytes; i += 4)
      if (shown[i + 3] == 0) shown[i] = shown[i + 1] = shown[i + 2] = 0;
    while (next < n && (stamps[next] < uint32_t(end) ||
                        (end == previousEnd && stamps[next] == uint32_t(end)))) {
      lowest = std::min(lowest, Psnr(frames[n - 1 - next].data(), shown.data(), bytes));
      ++next;
    }
    previousEnd = end;
  }
  WebPAnimDecoderDelete(decoder);
  if (next < n) lowest = 0;  // frames the output never shows
  std::printf("%u frames, %zu -> %zu bytes, %.0f ms, lowest PSNR %s\n", n,
              size_t(std::ifstream(argv[1], std::ios::binary | std::ios::ate).tellg()), out.size(),
              ms, std::isinf(lowest) ? "exact" : (std::to_string(lowest) + " dB").c_str());
  return 0;
}
