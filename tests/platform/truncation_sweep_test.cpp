// Every prefix of a few small files: each opens or fails with a cause, never crashes (the
// sanitizers of `make test` stop any bad read), and every frame of a prefix that opens is the
// whole file's frame, as only a frame the file holds whole is accepted.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/imaging.h"
#include "support/gif_fixtures.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Every frame, walked from the last to the first; empty when a frame cannot be drawn.
std::vector<std::vector<uint32_t>> Frames(TGPImage& Image, std::string& Cause) {
  std::vector<std::vector<uint32_t>> frames(Image.GetFrameCount(FrameDimensionTime));
  for (size_t k = frames.size(); k-- > 0;) {
    if (Image.SelectActiveFrame(FrameDimensionTime, uint32_t(k)) != Ok) {
      Cause = Image.LastError();
      return {};
    }
    frames[k].resize(size_t(Image.GetWidth()) * Image.GetHeight());
    std::memcpy(frames[k].data(), Image.FrameBits(), frames[k].size() * 4);
  }
  return frames;
}

TEST(TruncationSweep, EveryPrefixOpensOrFailsWithACauseAndGivesOnlyWholeFrames) {
  std::mt19937 rng(11);
  giffix::TGif interlaced = giffix::RandomAnimation(rng, 5, 18, 11);
  for (giffix::TFrame& f : interlaced.Frames) f.Interlaced = true;
  const struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
  } files[] = {
      {"samples/bouncing.gif",
       ReadFile(std::string(KESTRINE_SOURCE_DIR) + "/samples/bouncing.gif")},
      {"a random animation", giffix::Encode(giffix::RandomAnimation(rng, 6, 20, 12))},
      {"an interlaced one", giffix::Encode(interlaced)},
  };
  TGPImage::TLimits limits;
  limits.MemoryBudget = int64_t(16) << 20;
  for (const auto& file : files) {
    SCOPED_TRACE(file.Name);
    ASSERT_GT(file.Bytes.size(), 100u);
    TGPImage whole(limits);
    ASSERT_EQ(whole.LoadFromMemory(file.Bytes.data(), file.Bytes.size()), Ok) << whole.LastError();
    std::string cause;
    const auto expected = Frames(whole, cause);
    ASSERT_FALSE(expected.empty()) << cause;

    size_t opened = 0;
    for (size_t size = 0; size < file.Bytes.size(); ++size) {
      TGPImage image(limits);
      if (image.LoadFromMemory(file.Bytes.data(), size) != Ok) {
        EXPECT_FALSE(image.LastError().empty()) << size << " bytes";
        continue;
      }
      ++opened;
      const auto frames = Frames(image, cause);
      ASSERT_FALSE(frames.empty()) << size << " bytes: " << cause;
      ASSERT_LE(frames.size(), expected.size()) << size << " bytes";
      for (size_t k = 0; k < frames.size(); ++k)
        ASSERT_EQ(frames[k], expected[k]) << size << " bytes, frame " << k;
    }
    EXPECT_GT(opened, 0u);  // the cuts after a whole frame open
  }
}

}  // namespace
