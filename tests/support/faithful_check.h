// Checks of a faithful reversal: the output is decoded twice, by our decoder and by giflib's slurp
// with the composition done here, and each output frame is compared with the source frames it
// shows (exact where a frame has at most 256 colours; identical consecutive frames may be one),
// together with delays and loop count.
#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/frame_pipeline.h"
#include "app/core/reverse_file.h"
#include "platform/imaging.h"
#include "support/reverse_support.h"

namespace faithfulcheck {

// A frame as 0xAARRGGBB per pixel, transparent pixels 0.
using TPixels = std::vector<uint32_t>;

inline TPixels Pixels(const TGPImage& Image, uint32_t Width, uint32_t Height) {
  TPixels p(size_t(Width) * Height);
  std::memcpy(p.data(), Image.FrameBits(), p.size() * 4);
  return p;
}

// Distinct colours of a frame, a transparent pixel counting as one.
inline size_t ColorCount(TPixels P) {
  std::sort(P.begin(), P.end());
  return size_t(std::unique(P.begin(), P.end()) - P.begin());
}

// PSNR (dB) over the pixels opaque in both, 99 when they are equal.
inline double OpaquePsnr(const TPixels& A, const TPixels& B) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < A.size(); ++i) {
    if (!(A[i] >> 24) || !(B[i] >> 24)) continue;
    for (int s = 0; s < 24; s += 8) {
      const double d = double(A[i] >> s & 0xFF) - double(B[i] >> s & 0xFF);
      sum += d * d;
    }
    n += 3;
  }
  if (n == 0 || sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

inline size_t TransparencyDifferences(const TPixels& A, const TPixels& B) {
  size_t n = 0;
  for (size_t i = 0; i < A.size(); ++i) n += (A[i] >> 24 == 0) != (B[i] >> 24 == 0);
  return n;
}

// giflib's view of a file: the slurped images composed on a transparent screen (disposal 2 clears
// to transparent, 3 restores), the delays and the looping extension's count (-1 without one).
class TGiflibPlayer {
 public:
  explicit TGiflibPlayer(const std::filesystem::path& Path) : FGif(revtest::Slurp(Path)) {
    FCanvas.assign(size_t(FGif->SWidth) * FGif->SHeight, 0);
  }
  int Count() const { return FGif->ImageCount; }
  int Width() const { return FGif->SWidth; }
  int Height() const { return FGif->SHeight; }

  int32_t LoopCount() const {
    if (FGif->ImageCount == 0) return -1;
    const SavedImage& first = FGif->SavedImages[0];
    for (int i = 0; i + 1 < first.ExtensionBlockCount; ++i) {
      const ExtensionBlock& b = first.ExtensionBlocks[i];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
          std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0) {
        const ExtensionBlock& data = first.ExtensionBlocks[i + 1];
        if (data.ByteCount >= 3 && data.Bytes[0] == 1) return data.Bytes[1] | data.Bytes[2] << 8;
      }
    }
    return -1;
  }

  GraphicsControlBlock Control(int I) const {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(FGif.get(), I, &gcb);
    return gcb;
  }

  // Draws the next image and returns the screen as displayed.
  const TPixels& Next() {
    if (FPending == DISPOSE_BACKGROUND) {
      for (int y = FRect[1]; y < FRect[1] + FRect[3]; ++y)
        for (int x = FRect[0]; x < FRect[0] + FRect[2]; ++x) FCanvas[Index(x, y)] = 0;
    } else if (FPending == DISPOSE_PREVIOUS) {
      FCanvas = FSaved;
    }
    const SavedImage& image = FGif->SavedImages[FNext];
    const GraphicsControlBlock gcb = Control(FNext);
    const ColorMapObject* map =
        image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : FGif->SColorMap;
    const GifImageDesc& d = image.ImageDesc;
    FRect[0] = d.Left;
    FRect[1] = d.Top;
    FRect[2] = std::max(0, std::min(d.Width, FGif->SWidth - d.Left));
    FRect[3] = std::max(0, std::min(d.Height, FGif->SHeight - d.Top));
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) FSaved = FCanvas;
    for (int y = 0; y < FRect[3]; ++y)
      for (int x = 0; x < FRect[2]; ++x) {
        const int index = image.RasterBits[size_t(y) * d.Width + x];
        if (index == gcb.TransparentColor) continue;
        const GifColorType& c = map->Colors[index];
        FCanvas[Index(d.Left + x, d.Top + y)] =
            0xFF000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
      }
    FPending = gcb.DisposalMode;
    ++FNext;
    return FCanvas;
  }

 private:
  size_t Index(int X, int Y) const { return size_t(Y) * FGif->SWidth + X; }
  revtest::TSlurped FGif;
  TPixels FCanvas, FSaved;
  int FNext = 0;
  int FPending = DISPOSAL_UNSPECIFIED;
  int FRect[4] = {};
};

struct TSummary {
  uint32_t Frames = 0;     // frames compared
  uint32_t Quantized = 0;  // of them, frames of more than 256 colours
  double WorstPsnr = 99;   // over those
};

// Which run of the expected frames (source frames Order[j], with Delays) each output frame shows,
// from its delay (Got): consecutive frames of one picture may be one output frame whose delay is
// the sum of theirs, where each of them has a delay of at least 2 (browsers show 0 and 1 as 10,
// so only such frames merge without changing the time a picture stands). Runs[k] is the first
// expected frame of output frame k, Runs.back() the count of expected frames shown.
inline std::vector<uint32_t> Runs(const std::vector<uint32_t>& Order,
                                  const std::vector<uint32_t>& Delays,
                                  const std::vector<uint32_t>& Got) {
  std::vector<uint32_t> runs;
  uint32_t j = 0;
  const uint32_t count = uint32_t(Order.size());
  for (uint32_t k = 0; k < Got.size() && j < count; ++k) {
    runs.push_back(j);
    uint32_t sum = Delays[Order[j]];
    for (++j; sum < Got[k] && j < count && Delays[Order[j - 1]] >= 2 && Delays[Order[j]] >= 2; ++j)
      sum += Delays[Order[j]];
    EXPECT_EQ(Got[k], sum) << "delay of output frame " << k;
  }
  runs.push_back(j);
  return runs;
}

// Compares Output with Source: output frame k shows the source frames of its run (Runs) of
// ReversedOrder(N, PingPong), with their delays added, the loop count is Loop, and both decoders
// see the same frames. With more than MaxFrames output frames, the pictures of about MaxFrames of
// them are compared: the first ones, those around the turn of a ping-pong and the last ones.
inline TSummary Check(const std::filesystem::path& Source, const std::filesystem::path& Output,
                      bool PingPong, int32_t Loop, double PsnrFloor, uint32_t MaxFrames = ~0u) {
  TSummary summary;
  TGPImage source(Source.string()), output(Output.string());
  EXPECT_EQ(source.GetLastStatus(), Ok) << source.LastError();
  EXPECT_EQ(output.GetLastStatus(), Ok) << output.LastError();
  if (source.GetLastStatus() != Ok || output.GetLastStatus() != Ok) return summary;
  TGiflibPlayer giflib(Output);
  const uint32_t n = source.GetFrameCount(FrameDimensionTime);
  const std::vector<uint32_t> order = ReversedOrder(n, PingPong);
  const uint32_t count = output.GetFrameCount(FrameDimensionTime);
  const uint32_t width = source.GetWidth(), height = source.GetHeight();
  EXPECT_LE(count, uint32_t(order.size()));
  EXPECT_EQ(uint32_t(giflib.Count()), count);
  EXPECT_EQ(output.GetWidth(), width);
  EXPECT_EQ(output.GetHeight(), height);
  EXPECT_EQ(uint32_t(giflib.Width()), width);
  EXPECT_EQ(uint32_t(giflib.Height()), height);
  EXPECT_EQ(output.LoopCount(), Loop);
  EXPECT_EQ(giflib.LoopCount(), Loop);
  if (count > order.size() || uint32_t(giflib.Count()) != count || output.GetWidth() != width ||
      output.GetHeight() != height)
    return summary;

  const std::vector<uint32_t> delays = source.FrameDelays(), got = output.FrameDelays();
  const std::vector<uint32_t> runs = Runs(order, delays, got);
  EXPECT_EQ(runs.size(), size_t(count) + 1);
  EXPECT_EQ(runs.back(), uint32_t(order.size())) << "every source frame is shown";
  if (runs.size() != size_t(count) + 1) return summary;
  for (uint32_t k = 0; k < count; ++k)
    EXPECT_EQ(uint32_t(giflib.Control(int(k)).DelayTime), got[k]) << "giflib, frame " << k;
  const uint32_t side = MaxFrames / 3;
  auto compared = [&](uint32_t K) {
    return count <= MaxFrames || K < side || K + side >= count ||
           (PingPong && K + side >= n && K < n + side);
  };
  for (uint32_t k = 0; k < count; ++k) {
    const TPixels& other = giflib.Next();
    if (!compared(k)) continue;
    if (output.SelectActiveFrame(FrameDimensionTime, k) != Ok) {
      ADD_FAILURE() << output.LastError();
      return summary;
    }
    const TPixels have = Pixels(output, width, height);
    EXPECT_TRUE(other == have) << "giflib composes another frame than our decoder, frame " << k;
    for (uint32_t j = runs[k]; j < runs[k + 1]; ++j) {
      const uint32_t s = order[j];
      SCOPED_TRACE("output frame " + std::to_string(k) + " (source frame " + std::to_string(s) +
                   ")");
      if (source.SelectActiveFrame(FrameDimensionTime, s) != Ok) {
        ADD_FAILURE() << source.LastError();
        return summary;
      }
      const TPixels want = Pixels(source, width, height);
      ++summary.Frames;
      if (want == have) continue;
      if (ColorCount(want) <= 256) {
        size_t wrong = 0;
        for (size_t i = 0; i < want.size(); ++i) wrong += want[i] != have[i];
        ADD_FAILURE() << wrong << " pixels differ in a frame of at most 256 colours";
      } else {
        ++summary.Quantized;
        EXPECT_EQ(TransparencyDifferences(want, have), 0u);
        const double psnr = OpaquePsnr(want, have);
        summary.WorstPsnr = std::min(summary.WorstPsnr, psnr);
        EXPECT_GE(psnr, PsnrFloor);
      }
    }
  }
  return summary;
}

}  // namespace faithfulcheck
