// Every real-world GIF of the corpus reversed in the faithful mode, plain and ping-pong: files the
// decoder refuses fail with its cause; every other output, read back by our decoder and by
// giflib, shows the source's frames in reverse with their delays and the source's loop count,
// pixel for pixel wherever a frame has at most 256 colours.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/core/reverse_file.h"
#include "support/faithful_check.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Frames of more than 256 colours are quantized and dithered: the smallest PSNR (dB, per pixel,
// opaque pixels) allowed against their source frame. Measured over the corpus: the worst such
// frame scores 37.2 dB (sample_big.gif), the next worst file's 48.4 dB.
constexpr double kPsnrFloor = 32.0;

// Under the sanitizers comparing every frame of the longest files takes minutes; every file is
// still converted whole and its frame count, delays and loop count checked, but the pictures of
// at most this many frames per output (the first, around a ping-pong's turn and the last).
constexpr uint32_t kFramesCompared = 90;

class FaithfulCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FaithfulCorpus, PlaysTheSourceBackwards) {
  KESTRINE_REQUIRE_CORPUS();
  const fs::path source = fs::path(KESTRINE_CORPUS_DIR) / GetParam();
  TGPImage decoder(source.string());
  const int32_t loop = decoder.LoopCount();
  for (const bool pingPong : {false, true}) {
    SCOPED_TRACE(pingPong ? "ping-pong" : "reversed");
    testsupport::TempDir out;
    TReverseOptions options;
    options.Handoff = TFrameHandoff::InMemory;
    options.Mode = TOutputMode::Faithful;
    options.PingPong = pingPong;
    const TReverseResult result =
        TFileReverser(options).ReverseFile(source.string(), out.path().string(), {});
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
    const faithfulcheck::TSummary summary = faithfulcheck::Check(
        source, result.OutputPath, pingPong, loop, kPsnrFloor, kFramesCompared);
    if (!pingPong)
      std::printf("FAITHFUL %s compared=%u quantized=%u worst=%.2f bytes=%ju/%ju\n",
                  GetParam().c_str(), summary.Frames, summary.Quantized, summary.WorstPsnr,
                  uintmax_t(fs::file_size(result.OutputPath)), uintmax_t(fs::file_size(source)));
  }
}

INSTANTIATE_TEST_SUITE_P(Real, FaithfulCorpus, ::testing::ValuesIn(testsupport::RealCorpusFiles()),
                         [](const auto& Info) { return testsupport::CorpusTestName(Info.param); });

}  // namespace
