// End to end: a true-colour picture goes through the whole encoder (reduction, import, LZW,
// stream) and giflib reads the file back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "gif/gif_model.h"
#include "gif/giflib_decode.h"

namespace {

// Interleaved red, green, blue.
struct TPicture {
  int W = 0, H = 0;
  std::vector<uint8_t> Px;
  uint8_t* At(int x, int y) { return &Px[(size_t(y) * W + x) * 3]; }
  const uint8_t* At(int x, int y) const { return &Px[(size_t(y) * W + x) * 3]; }
};

uint8_t Clamp(double v) {
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// Something like a photograph: a sky going from blue at the top to orange at the bottom, green
// rising from left to right, a few soft discs of strong colour, and grain. Nothing in it is
// symmetric under a flip, a mirror or a swap of red and blue.
TPicture PhotoLike(int W, int H) {
  TPicture p{W, H, std::vector<uint8_t>(size_t(W) * H * 3)};
  std::mt19937 rng(2024);
  struct Disc {
    double X, Y, R;
    double Red, Green, Blue;
  };
  const Disc discs[] = {{0.25, 0.3, 0.12, 230, 40, 60},
                        {0.7, 0.65, 0.18, 30, 160, 90},
                        {0.55, 0.2, 0.08, 250, 240, 200},
                        {0.15, 0.8, 0.1, 70, 20, 120}};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double fy = double(y) / (H - 1), fx = double(x) / (W - 1);
      double r = 40 + 200 * fy, g = 40 + 150 * fx, b = 220 - 170 * fy;
      for (const Disc& d : discs) {
        double dist = std::hypot(fx - d.X, (fy - d.Y) * H / W) / d.R;
        double a = std::clamp(1.5 - dist, 0.0, 1.0);  // soft edge
        r += a * (d.Red - r), g += a * (d.Green - g), b += a * (d.Blue - b);
      }
      auto grain = [&] { return int(rng() % 13) - 6; };
      uint8_t* px = p.At(x, y);
      px[0] = Clamp(r + grain()), px[1] = Clamp(g + grain()), px[2] = Clamp(b + grain());
    }
  return p;
}

std::unique_ptr<TBitmap> ToBitmap(const TPicture& P) {
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetPixelFormat(pf24bit);
  bmp->SetSize(P.W, P.H);
  for (int y = 0; y < P.H; ++y)
    for (int x = 0; x < P.W; ++x) {
      uint8_t* d = bmp->ScanLine(y) + 3 * x;
      const uint8_t* s = P.At(x, y);
      d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
  return bmp;
}

// Mean of each channel over a (2 Radius + 1)^2 box, clamped at the borders: what the eye sees of
// dithered pixels.
TPicture BoxBlur(const TPicture& P, int Radius) {
  TPicture out{P.W, P.H, std::vector<uint8_t>(P.Px.size())};
  for (int y = 0; y < P.H; ++y)
    for (int x = 0; x < P.W; ++x) {
      int sum[3] = {}, n = 0;
      for (int dy = -Radius; dy <= Radius; ++dy)
        for (int dx = -Radius; dx <= Radius; ++dx) {
          int sx = std::clamp(x + dx, 0, P.W - 1), sy = std::clamp(y + dy, 0, P.H - 1);
          for (int c = 0; c < 3; ++c) sum[c] += P.At(sx, sy)[c];
          ++n;
        }
      for (int c = 0; c < 3; ++c) out.At(x, y)[c] = uint8_t((sum[c] + n / 2) / n);
    }
  return out;
}

struct TError {
  double MeanAbs[3];  // per channel, red, green, blue
  double WorstMeanAbs;
  double Psnr;  // over the box-blurred pictures, all channels, in dB
};

TError Compare(const TPicture& Source, const TPicture& Decoded) {
  TError e{};
  double squared = 0;
  for (size_t i = 0; i < Source.Px.size(); ++i)
    e.MeanAbs[i % 3] += std::abs(int(Source.Px[i]) - int(Decoded.Px[i]));
  const double pixels = double(Source.W) * Source.H;
  for (double& m : e.MeanAbs) m /= pixels;
  e.WorstMeanAbs = *std::max_element(e.MeanAbs, e.MeanAbs + 3);
  TPicture a = BoxBlur(Source, 2), b = BoxBlur(Decoded, 2);
  for (size_t i = 0; i < a.Px.size(); ++i) {
    double d = double(a.Px[i]) - b.Px[i];
    squared += d * d;
  }
  double mse = squared / double(a.Px.size());
  e.Psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  return e;
}

// The faults a broken reduction or writer would make, simulated on a good result.
TPicture SwapRedAndBlue(TPicture P) {
  for (size_t i = 0; i < P.Px.size(); i += 3) std::swap(P.Px[i], P.Px[i + 2]);
  return P;
}

TPicture FlipRows(TPicture P) {
  for (int y = 0; y < P.H / 2; ++y)
    std::swap_ranges(P.At(0, y), P.At(0, y) + 3 * P.W, P.At(0, P.H - 1 - y));
  return P;
}

// Every second row mirrored: a serpentine walk that writes the return rows the wrong way.
TPicture MirrorOddRows(TPicture P) {
  for (int y = 1; y < P.H; y += 2)
    for (int x = 0; x < P.W / 2; ++x)
      std::swap_ranges(P.At(x, y), P.At(x, y) + 3, P.At(P.W - 1 - x, y));
  return P;
}

// Measured with this picture: mean absolute error per channel 5.9 / 5.5 / 4.9 (dither noise and
// the grain that no palette keeps) and PSNR of the blurred pictures 45.0 dB. The faults land at a
// worst channel error of 78 and 10.3 dB (red and blue swapped), 77 and 10.4 dB (rows flipped) and
// 49 and 16.4 dB (every second row mirrored). The bounds leave the good result about a third more
// error (1.8x the blurred RMS error) and put every fault far outside. They also catch a reduction
// that loses its dithering (39.3 dB) or keeps only 64 colours (35.9 dB).
constexpr double kMaxMeanAbsError = 8.0;
constexpr double kMinBlurredPsnr = 40.0;

bool WithinTolerance(const TError& E) {
  return E.WorstMeanAbs <= kMaxMeanAbsError && E.Psnr >= kMinBlurredPsnr;
}

TEST(EncodeRoundTrip, TrueColourPictureSurvivesReductionAndEncoding) {
  const int W = 320, H = 240;
  const TPicture source = PhotoLike(W, H);
  auto bitmap = ToBitmap(source);

  TGIFImage image;
  TGIFFrame* frame = image.Add(bitmap.get());
  new TGIFAppExtNSLoop(frame);
  TMemoryStream stream;
  image.SaveToStream(stream);
  const std::vector<uint8_t>& bytes = stream.Bytes();

  giflibdecode::ExpectDecodesToModel(bytes, image);
  auto decoded = giflibdecode::Decode(bytes);
  ASSERT_TRUE(decoded.Ok) << decoded.Error;
  EXPECT_EQ(decoded.Version, "89a");
  EXPECT_EQ(decoded.ScreenWidth, W);
  EXPECT_EQ(decoded.ScreenHeight, H);
  EXPECT_TRUE(decoded.GlobalMap.empty());
  ASSERT_EQ(decoded.Frames.size(), 1u);
  const auto& f = decoded.Frames[0];
  ASSERT_EQ(f.LocalMap.size(), 256u);
  ASSERT_EQ(f.Pixels.size(), size_t(W) * H);

  TPicture result{W, H, std::vector<uint8_t>(size_t(W) * H * 3)};
  for (size_t i = 0; i < f.Pixels.size(); ++i) {
    const TGIFColor& c = f.LocalMap[f.Pixels[i]];
    result.Px[3 * i] = c.Red, result.Px[3 * i + 1] = c.Green, result.Px[3 * i + 2] = c.Blue;
  }

  TError good = Compare(source, result);
  std::printf("mean abs error R %.2f G %.2f B %.2f, blurred PSNR %.1f dB\n", good.MeanAbs[0],
              good.MeanAbs[1], good.MeanAbs[2], good.Psnr);
  EXPECT_TRUE(WithinTolerance(good))
      << "worst channel mean abs error " << good.WorstMeanAbs << ", blurred PSNR " << good.Psnr;

  const struct {
    const char* Name;
    TPicture Faulty;
  } faults[] = {{"red and blue swapped", SwapRedAndBlue(result)},
                {"rows flipped", FlipRows(result)},
                {"every second row mirrored", MirrorOddRows(result)}};
  for (const auto& fault : faults) {
    TError e = Compare(source, fault.Faulty);
    std::printf("%s: worst mean abs error %.1f, blurred PSNR %.1f dB\n", fault.Name, e.WorstMeanAbs,
                e.Psnr);
    EXPECT_FALSE(WithinTolerance(e)) << fault.Name << " would pass unnoticed";
  }
}

}  // namespace
