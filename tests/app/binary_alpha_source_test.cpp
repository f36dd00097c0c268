/*
 * Tests a wrapper that makes every pixel of an inner frame source either fully opaque or fully
 * clear, plus the helpers that turn fractional frame durations into centiseconds and reorder them.
 * The fake source serves RGBA bytes for the selected index and reports a smaller changed area for
 * frame 1, so the wrapper must carry over what frame 0 left and rebuild the whole screen when
 * frame 0 is selected again.
 */
#include "app/core/binary_alpha_source.h"
#include "app/core/frame_timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Two frames of 3 × 1 pixels; the second changes only its middle pixel.
class TTwoFrames : public IFrameSource {
 public:
  const TAnimationFacts& Facts() const override { return FFacts; }
  uint32_t FrameCount() const override { return 2; }
  uint32_t Width() const override { return 3; }
  uint32_t Height() const override { return 1; }
  std::vector<TFrameDuration> Durations() const override { return {{7, 100}, {3, 1000}}; }
  int32_t LoopCount() const override { return 0; }
  TFailure Select(uint32_t Index) override {
    FIndex = Index;
    return {};
  }
  const uint8_t* FrameBits() const override { return FFrames[FIndex].data(); }
  TPixelRect ChangedArea() const override {
    return FIndex == 1 ? TPixelRect{1, 0, 2, 1} : TPixelRect{0, 0, 3, 1};
  }
  int64_t MemoryBudget() const override { return 1 << 20; }

 private:
  TAnimationFacts FFacts;
  uint32_t FIndex = 0;
  std::vector<std::vector<uint8_t>> FFrames = {
      {10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 127},
      {10, 20, 30, 255, 1, 2, 3, 5, 70, 80, 90, 127},
  };
};

TEST(BinaryAlphaSource, HalfOpaqueOrMoreKeepsItsColourTheRestIsClear) {
  TTwoFrames inner;
  TBinaryAlphaSource source(inner);
  ASSERT_FALSE(source.Select(0));
  const std::vector<uint8_t> first(source.FrameBits(), source.FrameBits() + 12);
  // Alpha 128 becomes 255 with its colour kept, while alpha 127 becomes all zeros.
  EXPECT_EQ(first, (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 0, 0, 0, 0}));
  ASSERT_FALSE(source.Select(1));
  const std::vector<uint8_t> second(source.FrameBits(), source.FrameBits() + 12);
  // The middle pixel's alpha of 5 clears it.
  EXPECT_EQ(second, (std::vector<uint8_t>{10, 20, 30, 255, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Back to the first frame: its whole screen again, whatever the second left.
  ASSERT_FALSE(source.Select(0));
  EXPECT_EQ(std::vector<uint8_t>(source.FrameBits(), source.FrameBits() + 12), first);
}

TEST(FrameTiming, DurationsInCentiseconds) {
  EXPECT_EQ(Centiseconds({7, 100}), 7);
  // 35/1000 s is 3.5 centiseconds, which rounds up to 4, while 34/1000 gives 3.4 and rounds down
  // to 3.
  EXPECT_EQ(Centiseconds({35, 1000}), 4);  // to the nearest
  EXPECT_EQ(Centiseconds({34, 1000}), 3);
  EXPECT_EQ(Centiseconds({1, 3}), 33);
  EXPECT_EQ(Centiseconds({5, 0}), 5);  // an APNG's denominator 0 means 100
  EXPECT_EQ(Centiseconds({0, 1000}), 0);
  // Values too large for 16 bits are clamped to 65535.
  EXPECT_EQ(Centiseconds({4000000000u, 1}), 65535);
}

TEST(FrameTiming, OutputDurationsFollowTheOrderInTheSourcesTerms) {
  const std::vector<TFrameDuration> source = {{100, 1000}, {0, 1000}, {3, 0}};
  EXPECT_EQ(OutputDurations(source, {2, 1, 0, 1, 2}, 1),
            (std::vector<TFrameDuration>{{3, 0}, {0, 1000}, {100, 1000}, {0, 1000}, {3, 0}}));
  // The third argument divides each duration and keeps its denominator, so {100, 1000} becomes
  // {50, 1000} and {3, 0} becomes 1.5, rounded to 2.
  EXPECT_EQ(OutputDurations(source, {2, 1, 0}, 2),
            (std::vector<TFrameDuration>{{2, 0}, {0, 1000}, {50, 1000}}));
  EXPECT_EQ(OutputDurations(source, {0}, 0.5), (std::vector<TFrameDuration>{{200, 1000}}));
}

}  // namespace
