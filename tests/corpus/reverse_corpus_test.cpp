// Every real-world GIF of the corpus reversed: files the decoder refuses fail with its cause and
// write nothing; every other file gives a GIF that giflib reads back with the source's frames,
// last to first, as the decoder composes them (over black), within what the reduction to 256
// colours and dithering cost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "app/core/reverse_file.h"
#include "platform/imaging.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Smallest PSNR (dB) allowed between an output frame and its source frame, both averaged over 2 x 2
// blocks so that most of the dithering noise cancels. Measured over the corpus: the worst frame in
// its right place scores 44.5 dB (sample_big.gif), the median file's worst is lossless. The floor
// leaves 6.5 dB for changes in the reduction and still fails every frame that is one step off,
// or in the source's order, wherever that frame differs from the right one by more than 3 dB
// below the floor (checked per file below).
constexpr double kPsnrFloor = 38.0;

// A frame as 2 x 2 block sums of red, green and blue (0..1020), a last odd row or column summed
// doubled, so that every block weighs four samples.
struct TBlocks {
  int Width = 0, Height = 0;
  std::vector<uint16_t> Sums;
};

template <typename Pixel>
TBlocks Blocks(int Width, int Height, Pixel RGB) {
  TBlocks b;
  b.Width = (Width + 1) / 2;
  b.Height = (Height + 1) / 2;
  b.Sums.assign(size_t(b.Width) * b.Height * 3, 0);
  for (int y = 0; y < b.Height * 2; ++y)
    for (int x = 0; x < b.Width * 2; ++x) {
      uint32_t c = RGB(std::min(x, Width - 1), std::min(y, Height - 1));
      uint16_t* s = &b.Sums[(size_t(y / 2) * b.Width + x / 2) * 3];
      s[0] += uint16_t(c >> 16 & 0xFF);
      s[1] += uint16_t(c >> 8 & 0xFF);
      s[2] += uint16_t(c & 0xFF);
    }
  return b;
}

double Psnr(const TBlocks& A, const TBlocks& B) {
  double sum = 0;
  for (size_t i = 0; i < A.Sums.size(); ++i) {
    double d = (double(A.Sums[i]) - double(B.Sums[i])) / 4.0;
    sum += d * d;
  }
  double mse = sum / double(A.Sums.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class ReverseCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(ReverseCorpus, ReversesOrFailsWithTheDecodersCause) {
  KESTRINE_REQUIRE_CORPUS();
  const fs::path source = fs::path(KESTRINE_CORPUS_DIR) / GetParam();
  testsupport::TempDir out;
  TReverseOptions options;
  options.Handoff = TFrameHandoff::InMemory;
  TFileReverser reverser(options);
  const TReverseResult result = reverser.ReverseFile(source.string(), out.path().string(), {});

  TGPImage decoder(source.string());
  if (decoder.GetLastStatus() != Ok) {
    EXPECT_EQ(result.Outcome, TReverseOutcome::Failed);
    // The engine reads other formats too, and says so of a file that is none of them.
    const std::string cause = decoder.LastError() == "not a GIF file"
                                  ? "not a GIF, APNG or WebP file"
                                  : decoder.LastError();
    EXPECT_EQ(result.Error(), source.string() + ": " + cause);
    EXPECT_TRUE(revtest::Listing(out.path()).empty());
    return;
  }
  ASSERT_EQ(result.Outcome, TReverseOutcome::Converted) << result.Error();
  EXPECT_EQ(revtest::Listing(out.path()),
            std::vector<std::string>{"Reverse-" + source.filename().string()});

  // The source's frames as composed, over black.
  const uint32_t n = decoder.GetFrameCount(FrameDimensionTime);
  const int width = int(decoder.GetWidth()), height = int(decoder.GetHeight());
  std::vector<TBlocks> frames;
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(decoder.SelectActiveFrame(FrameDimensionTime, i), Ok) << decoder.LastError();
    const uint8_t* bgra = decoder.FrameBits();
    frames.push_back(Blocks(width, height, [&](int x, int y) {
      const uint8_t* p = bgra + (size_t(y) * width + x) * 4;
      return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }));
  }

  const std::vector<uint8_t> bytes = revtest::ReadBytes(result.OutputPath);
  EXPECT_EQ(revtest::Signature(bytes), "GIF89a");
  EXPECT_EQ(bytes.back(), 0x3B);
  revtest::TSlurped gif = revtest::Slurp(result.OutputPath);
  ASSERT_EQ(gif->ImageCount, int(n));
  EXPECT_EQ(gif->SWidth, width);
  EXPECT_EQ(gif->SHeight, height);
  EXPECT_EQ(gif->SColorMap, nullptr);

  // Wrong orders: one step off, and the source's own order. Each is measured against the output
  // and, for reference, against the right source frame.
  struct TWrong {
    const char* Name;
    uint32_t (*Map)(uint32_t K, uint32_t N);
    double Output = 99, Reference = 99;
  };
  TWrong wrongs[] = {{"one step off", [](uint32_t K, uint32_t N) { return N - 2 - K; }},
                     {"unreversed", [](uint32_t K, uint32_t) { return K; }}};
  double worst = 99;
  for (uint32_t k = 0; k < n; ++k) {
    const SavedImage& image = gif->SavedImages[k];
    ASSERT_EQ(image.ImageDesc.Left, 0);
    ASSERT_EQ(image.ImageDesc.Top, 0);
    ASSERT_EQ(image.ImageDesc.Width, width);
    ASSERT_EQ(image.ImageDesc.Height, height);
    ASSERT_NE(image.ImageDesc.ColorMap, nullptr);
    EXPECT_EQ(image.ImageDesc.ColorMap->ColorCount, 256);
    EXPECT_FALSE(image.ImageDesc.Interlace);
    // Only the looping block, only on frame 0: no delay, disposal or transparency of its own.
    if (k == 0) {
      ASSERT_EQ(image.ExtensionBlockCount, 2);
      EXPECT_EQ(image.ExtensionBlocks[0].Function, APPLICATION_EXT_FUNC_CODE);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.ExtensionBlocks[0].Bytes),
                            size_t(image.ExtensionBlocks[0].ByteCount)),
                "NETSCAPE2.0");
      ASSERT_EQ(image.ExtensionBlocks[1].ByteCount, 3);
      EXPECT_EQ(image.ExtensionBlocks[1].Bytes[0], 1);
      EXPECT_EQ(image.ExtensionBlocks[1].Bytes[1], 0);
      EXPECT_EQ(image.ExtensionBlocks[1].Bytes[2], 0);
    } else {
      EXPECT_EQ(image.ExtensionBlockCount, 0) << "frame " << k;
    }

    const std::vector<uint32_t> rgb = revtest::ImageRGB(gif.get(), int(k));
    const TBlocks got =
        Blocks(width, height, [&](int x, int y) { return rgb[size_t(y) * width + x]; });
    const double psnr = Psnr(got, frames[n - 1 - k]);
    worst = std::min(worst, psnr);
    EXPECT_GE(psnr, kPsnrFloor) << "output frame " << k << " against source frame " << n - 1 - k;
    for (TWrong& w : wrongs) {
      const uint32_t m = w.Map(k, n);
      if (m >= n) continue;
      w.Output = std::min(w.Output, Psnr(got, frames[m]));
      w.Reference = std::min(w.Reference, Psnr(frames[n - 1 - k], frames[m]));
    }
  }
  RecordProperty("frames", int(n));
  RecordProperty("worst_psnr", std::to_string(worst));
  std::printf("PSNR %s frames=%u worst=%.2f", GetParam().c_str(), n, worst);
  for (const TWrong& w : wrongs) {
    std::printf(" [%s: %.2f, sources %.2f]", w.Name, w.Output, w.Reference);
    // The floor is tight enough to see a frame out of place wherever it differs from the right
    // one.
    if (w.Reference < kPsnrFloor - 3) {
      EXPECT_LT(w.Output, kPsnrFloor) << w.Name;
    }
  }
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Real, ReverseCorpus, ::testing::ValuesIn(testsupport::RealCorpusFiles()),
                         [](const auto& Info) { return testsupport::CorpusTestName(Info.param); });

// The command-line tool passes frames in memory; its files are byte for byte those of the window's
// PNG round trip, with one thread or several.
TEST(ReverseCorpusHandoffs, TheCommandLineWritesTheWindowsBytes) {
  KESTRINE_REQUIRE_CORPUS();
  const std::vector<std::string> files = {
      "image-rs-image-gif/moon_impact.gif",     // junk after the trailer
      "image-rs-image-gif/interlaced.gif",      // interlaced, one frame
      "gdk-pixbuf-tests/test-animation.gif",    // transparency
      "phpsysinfo/ajax-loader.gif",             //
      "wordpress/border-anim-h.gif",            // 6 x 1
      "libjxl-testdata/animation_patches.gif",  // partial frames on a wide screen
      "pidgin-themes/QIP-pidgin_bj.gif",        // 133 frames
      "qtquickcontrols2-5-doc-html/qtquickcontrols2-busyindicator.gif",
  };
  testsupport::TempDir dir;
  for (const char* sub : {"png", "j1", "j2"}) fs::create_directory(dir.path() / sub);
  TReverseOptions options;
  options.Handoff = TFrameHandoff::ScratchPng;
  options.PngEncoderClsid = KestrinePngEncoderClsid;
  options.ScratchFolder = dir.path().string();
  std::vector<std::string> paths;
  for (const std::string& f : files) {
    paths.push_back((fs::path(KESTRINE_CORPUS_DIR) / "real" / f).string());
    TReverseResult r =
        TFileReverser(options).ReverseFile(paths.back(), (dir.path() / "png").string(), {});
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  }
  for (const char* jobs : {"1", "2"}) {
    std::vector<std::string> args = {KESTRINE_CLI,
                                     "-q",
                                     "--classic",
                                     "-j",
                                     jobs,
                                     "-o",
                                     (dir.path() / (std::string("j") + jobs)).string()};
    args.insert(args.end(), paths.begin(), paths.end());
    revtest::TChild child = revtest::Run(args, dir.path());
    ASSERT_EQ(child.Status, 0) << child.Err;
    for (const std::string& f : files) {
      const std::string name = "Reverse-" + fs::path(f).filename().string();
      EXPECT_EQ(revtest::ReadBytes(dir.path() / (std::string("j") + jobs) / name),
                revtest::ReadBytes(dir.path() / "png" / name))
          << f << " with " << jobs << " threads";
    }
  }
}

}  // namespace
