// The compositor's memory plan on long animations: a backward walk whose whole undo log would be
// large walks in chunks from checkpoints, reusing one small log, and still gives every frame as a
// forward walk composes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/gif_compositor.h"
#include "platform/gif_reader.h"
#include "platform/imaging.h"
#include "support/gif_fixtures.h"

namespace {

using giffix::TFrame;
using giffix::TGif;

// Mostly full-canvas frames (each undo entry then holds a canvas or two), every disposal,
// transparency, local tables, and now and then a partial frame.
TGif FullCanvasAnimation(unsigned Seed, int Frames, int Width, int Height) {
  std::mt19937 rng(Seed);
  auto pick = [&](int Lo, int Hi) { return std::uniform_int_distribution<int>(Lo, Hi)(rng); };
  TGif gif;
  gif.Width = Width, gif.Height = Height;
  for (int i = 0; i < 16; ++i) gif.GlobalColors.push_back(uint32_t(pick(0, 0xFFFFFF)));
  for (int i = 0; i < Frames; ++i) {
    TFrame f;
    f.Width = Width, f.Height = Height;
    if (i > 0 && pick(0, 4) == 0) {
      f.Width = pick(1, Width), f.Height = pick(1, Height);
      f.Left = pick(0, Width - f.Width), f.Top = pick(0, Height - f.Height);
    }
    int colors = 16;
    if (pick(0, 5) == 0) {
      colors = 4;
      for (int c = 0; c < colors; ++c) f.LocalColors.push_back(uint32_t(pick(0, 0xFFFFFF)));
    }
    f.Disposal = pick(0, 3);
    f.Transparent = pick(0, 1) ? pick(0, colors - 1) : -1;
    f.Pixels.resize(size_t(f.Width) * f.Height);
    for (size_t p = 0; p < f.Pixels.size();) {
      const uint8_t v = uint8_t(pick(0, colors - 1));
      for (int r = pick(1, 12); r > 0 && p < f.Pixels.size(); --r) f.Pixels[p++] = v;
    }
    gif.Frames.push_back(std::move(f));
  }
  return gif;
}

struct TWalker {
  TMemoryBudget Budget;
  TGifReader Reader{Budget, TGPImage::kDefaultMaxPixels};
  std::unique_ptr<TGifCompositor> Compositor;  // it takes the canvas size from the loaded file

  explicit TWalker(const std::vector<uint8_t>& Bytes) {
    EXPECT_EQ(Reader.LoadMemory(Bytes.data(), Bytes.size()), Ok) << Reader.Cause();
    Compositor = std::make_unique<TGifCompositor>(Reader, Budget);
    std::string cause;
    EXPECT_TRUE(Compositor->SetUp(cause)) << cause;
    Compositor->PlanMemory(std::numeric_limits<int64_t>::max());
  }
  std::vector<uint32_t> Compose(uint32_t K) {
    std::string cause;
    if (!Compositor->Compose(K, cause)) ADD_FAILURE() << cause;
    const uint32_t* p = Compositor->Pixels();
    return p ? std::vector<uint32_t>(p, p + size_t(Compositor->Width()) * Compositor->Height())
             : std::vector<uint32_t>();
  }
};

// Cases: a log of some 100 MB walks in chunks; one of a few MB is kept whole, each frame then
// composed once backwards as forwards.
TEST(CompositorLog, BackwardWalkKeepsTheLogSmallAndTheFramesExact) {
  struct TCase {
    unsigned Seed;
    int Frames, Width, Height;
    bool Chunked;
  };
  for (const TCase& c : {TCase{1, 180, 384, 256, true}, TCase{2, 60, 96, 64, false}}) {
    const TGif gif = FullCanvasAnimation(c.Seed, c.Frames, c.Width, c.Height);
    const std::vector<uint8_t> bytes = giffix::Encode(gif);
    const uint32_t n = uint32_t(c.Frames);
    const int64_t canvas = int64_t(c.Width) * c.Height * 4;
    std::vector<std::vector<uint32_t>> forward;
    {
      TWalker w(bytes);
      ASSERT_EQ(w.Compositor->Width(), uint32_t(c.Width));
      for (uint32_t k = 0; k < n; ++k) forward.push_back(w.Compose(k));
      EXPECT_EQ(w.Compositor->Compositions(), n);
    }
    TWalker w(bytes);
    const int64_t base = w.Compositor->MemoryInUse();
    int64_t peak = base;
    for (uint32_t k = n; k-- > 0;) {
      ASSERT_EQ(w.Compose(k), forward[k]) << "seed " << c.Seed << " frame " << k;
      peak = std::max(peak, w.Compositor->MemoryInUse());
      ASSERT_LE(w.Budget.InUse(), w.Budget.Limit());
    }
    if (c.Chunked) {
      // The whole log would hold some 250 canvases; checkpoints and one chunk's log
      // take about 2 sqrt(N).
      EXPECT_LE(peak - base, 40 * canvas);
      EXPECT_LE(w.Compositor->Compositions(), 2 * n);
    } else {
      EXPECT_GT(peak - base, int64_t(n) * canvas / 2);
      EXPECT_EQ(w.Compositor->Compositions(), n);
    }
    // What the plan charged covers what it touched.
    EXPECT_GE(w.Budget.InUse() - w.Reader.Charged(), w.Compositor->MemoryInUse());
    // Random access afterwards draws from the checkpoints and the same log.
    std::mt19937 rng(c.Seed);
    for (int i = 0; i < 40; ++i) {
      const uint32_t k = rng() % n;
      ASSERT_EQ(w.Compose(k), forward[k]) << "seed " << c.Seed << " random frame " << k;
    }
    EXPECT_LE(w.Compositor->MemoryInUse(), c.Chunked ? base + 40 * canvas : peak);
  }
}

}  // namespace
