/*
 * Decodes animated WebP files with libwebp's WebPAnimDecoder into TPlayed, the reference the tests
 * compare against, and supplies helpers for PNG files, shell tools and comparison.
 * DecodeWithLibwebp gives whole-canvas frames in blue, green, red, alpha order with transparent
 * pixels zeroed by ClearTransparent, so they compare byte for byte with the reader's frames.
 * Merged and Psnr then compare such frames.
 */
#include "support/webp_fixtures.h"

#include <webp/demux.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/png.h"
#include "platform/streams.h"

namespace webpfix {

bool DecodeWithLibwebp(const std::vector<uint8_t>& File, TPlayed& Out) {
  Out = {};
  const WebPData data{File.data(), File.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return false;
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (!decoder) return false;
  WebPAnimInfo info;
  bool ok = WebPAnimDecoderGetInfo(decoder, &info) != 0;
  Out.Width = info.canvas_width;
  Out.Height = info.canvas_height;
  Out.LoopCount = info.loop_count;
  Out.Background = info.bgcolor;
  int previous = 0;
  while (ok && WebPAnimDecoderHasMoreFrames(decoder)) {
    uint8_t* rgba = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder, &rgba, &timestamp)) {
      ok = false;
      break;
    }
    // Each frame is the whole canvas, Width x Height x 4 bytes. Swapping bytes 0 and 2 of each
    // pixel turns RGBA into BGRA.
    std::vector<uint8_t> frame(rgba, rgba + size_t(Out.Width) * Out.Height * 4);
    for (size_t i = 0; i < frame.size(); i += 4) std::swap(frame[i], frame[i + 2]);
    ClearTransparent(frame);
    Out.Frames.push_back(std::move(frame));
    // Timestamps mark each frame's end, so 100 then 250 give durations 100 and 150.
    Out.DurationsMs.push_back(uint32_t(timestamp - previous));
    previous = timestamp;
  }
  WebPAnimDecoderDelete(decoder);
  return ok;
}

TPlayed Merged(const TPlayed& Played) {
  TPlayed out = Played;
  out.Frames.clear();
  out.DurationsMs.clear();
  for (size_t i = 0; i < Played.Frames.size(); ++i) {
    // The comparison covers every byte of the frame. For example, frames A, A, B lasting 40, 40,
    // 60 become A, B lasting 80, 60.
    if (!out.Frames.empty() && out.Frames.back() == Played.Frames[i]) {
      out.DurationsMs.back() += Played.DurationsMs[i];
      continue;
    }
    out.Frames.push_back(Played.Frames[i]);
    out.DurationsMs.push_back(Played.DurationsMs[i]);
  }
  return out;
}

bool HaveTool(const std::string& Name) {
  return std::system(("command -v " + Name + " >/dev/null 2>&1").c_str()) == 0;
}

bool Run(const std::string& Command) {
  // ">&2" sends the command's standard output to standard error.
  return std::system((Command + " >&2").c_str()) == 0;
}

void WritePng(const std::filesystem::path& Path, uint32_t Width, uint32_t Height,
              const std::vector<uint8_t>& Bgra) {
  TFileStream out(Path.string(), fmCreate);
  SavePngBGRA32(out, Width, Height, Bgra.data(), 6);
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ClearTransparent(std::vector<uint8_t>& Bgra) {
  for (size_t i = 0; i + 3 < Bgra.size(); i += 4)
    if (Bgra[i + 3] == 0) Bgra[i] = Bgra[i + 1] = Bgra[i + 2] = 0;
}

double Psnr(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  if (A.size() != B.size() || A.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < A.size(); ++i) {
    const double d = double(A[i]) - double(B[i]);
    sum += d * d;
  }
  if (sum == 0) return std::numeric_limits<double>::infinity();
  // For example, a mean squared difference of 1 gives 10 log10(65025), about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * double(A.size()) / sum);
}

}  // namespace webpfix
