// The compositor's memory plan on long animations: a backward walk whose whole undo log would be
// large walks in chunks from checkpoints, reusing one small log, and still gives every frame as a
// forward walk composes it; the log keeps what the frames change, not their rectangles.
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

// A screen recording: a first frame of "text", then frames that each cover the screen with every
// pixel transparent but a glyph of 4 x 3 typed at a moving cursor.
TGif Recording(int Frames, int Width, int Height) {
  TGif gif;
  gif.Width = Width, gif.Height = Height;
  for (uint32_t i = 0; i < 16; ++i) gif.GlobalColors.push_back(0x101010 * i);
  int x = 0, y = 0;
  for (int i = 0; i < Frames; ++i) {
    TFrame f;
    f.Width = Width, f.Height = Height;
    f.Pixels.assign(size_t(Width) * Height, 15);
    if (i == 0) {
      for (size_t p = 0; p < f.Pixels.size(); ++p) f.Pixels[p] = uint8_t(p * 7 % 13);
    } else {
      f.Transparent = 15;
      for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 4; ++dx)
          f.Pixels[size_t(y + dy) * Width + x + dx] = uint8_t((i + dx + dy) % 14);
      if ((x += 5) + 4 > Width) x = 0, y = (y + 4) % (Height - 3);
    }
    gif.Frames.push_back(std::move(f));
  }
  return gif;
}

struct TWalker {
  TMemoryBudget Budget;
  TGifReader Reader{Budget, TGPImage::kDefaultMaxPixels};
  std::unique_ptr<TGifCompositor> Compositor;  // it takes the canvas size from the loaded file

  explicit TWalker(const std::vector<uint8_t>& Bytes, int64_t Limit = TMemoryBudget::kDefaultLimit)
      : Budget(Limit) {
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

// The walk's estimate and plan count what each step changes once the steps are measured. Cases: a
// recording, whose rectangles would take a canvas a step, walks back at a composition a frame in
// a room of a few canvases, its estimate one pass; frames that change nearly every pixel stop the
// measuring at once, their estimate still the rectangles' (a walk far beyond one pass).
TEST(CompositorLog, TheWalkIsPlannedFromWhatTheStepsChange) {
  struct TCase {
    const char* Name;
    TGif Gif;
    bool Sparse;
  };
  const int w = 200, h = 120, n = 80;
  const int64_t canvas = int64_t(w) * h * 4;
  // Full frames with a transparent index: none is known to draw the canvas alone.
  TGif changing = FullCanvasAnimation(5, n, w, h);
  for (TFrame& f : changing.Frames)
    if (f.Width == w && f.Height == h) f.Transparent = 0, f.Disposal = 1;
  const TCase cases[] = {{"recording", Recording(n, w, h), true},
                         {"changing everything", changing, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> bytes = giffix::Encode(c.Gif);
    std::vector<std::vector<uint32_t>> forward;
    {
      TWalker w0(bytes);
      for (uint32_t k = 0; k < uint32_t(n); ++k) forward.push_back(w0.Compose(k));
    }
    TWalker walk(bytes);
    const int64_t room = 4 * canvas;
    walk.Compositor->PlanMemory(room);
    walk.Compose(0);
    const uint64_t before = walk.Compositor->BackwardWalkPixels();
    EXPECT_GT(before, uint64_t(2 * n) * w * h);  // the rectangles alone: far beyond one pass
    walk.Compositor->PrepareBackwardWalk(room);
    const uint64_t estimate = walk.Compositor->BackwardWalkPixels();
    const uint64_t measuring = walk.Compositor->Compositions();
    if (!c.Sparse) {
      EXPECT_LE(measuring, 10u);  // stopped once the log ran out, a few frames in
      EXPECT_GT(estimate, uint64_t(2 * n) * w * h);
      continue;
    }
    EXPECT_EQ(measuring, uint64_t(n) + 1);  // the load's first frame, then the jump
    EXPECT_EQ(estimate, uint64_t(n) * w * h);
    EXPECT_LT(walk.Compositor->WholeWalkBytes(), uint64_t(canvas));
    for (uint32_t k = uint32_t(n); k-- > 0;)
      ASSERT_EQ(walk.Compose(k), forward[k]) << "frame " << k;
    EXPECT_EQ(walk.Compositor->Compositions(), measuring);  // every frame popped from the log
    EXPECT_LE(walk.Budget.InUse() - walk.Reader.Charged(), 3 * canvas);
    // A second walk does the popped steps again up to the last frame, and pops them once more:
    // nothing is composed again.
    for (uint32_t k = uint32_t(n); k-- > 0;)
      ASSERT_EQ(walk.Compose(k), forward[k]) << "again, frame " << k;
    EXPECT_EQ(walk.Compositor->Compositions(), measuring);
  }
}

// Once the backward walk is readied, a forward walk frame by frame (the faithful mode's look at
// every frame) records the way back when the log holds all of it, or does again the steps it has
// just popped, so that neither that walk nor the walk back composes more. Cases: a recording in a
// large room (planned whole from the rectangles: one pass in all), the same in a room of a few
// canvases (measured by a jump to the last frame first, then popped back to the first and done
// again: one pass besides the load's first frame), and frames that change everything in that
// room (no whole log: the forward walk keeps nothing, and the way back composes again).
TEST(CompositorLog, AForwardWalkAfterTheWalkIsReadiedLeavesTheWayBack) {
  const int w = 200, h = 120, n = 60;
  const int64_t canvas = int64_t(w) * h * 4;
  TGif changing = FullCanvasAnimation(7, n, w, h);
  for (TFrame& f : changing.Frames)
    if (f.Width == w && f.Height == h) f.Transparent = 0, f.Disposal = 1;
  struct TCase {
    const char* Name;
    TGif Gif;
    int64_t Room;
    uint64_t Compositions;  // for the walk forward and back; 0: more than two passes
  };
  const TCase cases[] = {
      {"recording, large room", Recording(n, w, h), std::numeric_limits<int64_t>::max(), n},
      {"recording, small room", Recording(n, w, h), 4 * canvas, n + 1},
      {"changing everything", changing, 4 * canvas, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> bytes = giffix::Encode(c.Gif);
    std::vector<std::vector<uint32_t>> forward;
    {
      TWalker w0(bytes);
      for (uint32_t k = 0; k < uint32_t(n); ++k) forward.push_back(w0.Compose(k));
    }
    TWalker walk(bytes);
    walk.Compositor->PlanMemory(c.Room);
    walk.Compose(0);
    walk.Compositor->PrepareBackwardWalk(c.Room);
    for (uint32_t k = 0; k < uint32_t(n); ++k) ASSERT_EQ(walk.Compose(k), forward[k]) << k;
    for (uint32_t k = uint32_t(n); k-- > 0;) ASSERT_EQ(walk.Compose(k), forward[k]) << k;
    if (c.Compositions)
      EXPECT_EQ(walk.Compositor->Compositions(), c.Compositions);
    else
      EXPECT_GT(walk.Compositor->Compositions(), uint64_t(2 * n + 1));
    EXPECT_LE(walk.Budget.InUse(), walk.Budget.Limit());
  }
}

}  // namespace
