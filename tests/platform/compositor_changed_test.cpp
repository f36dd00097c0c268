// The box the compositor tells a frame changed: outside it, the frame equals the one composed
// before it, in any order of selection (forwards, backwards through the undo log, from
// checkpoints or key frames, jumps), and a backward step through the log tells no more than the
// rectangles that step undoes.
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

struct TWalker {
  TMemoryBudget Budget;
  TGifReader Reader{Budget, TGPImage::kDefaultMaxPixels};
  std::unique_ptr<TGifCompositor> Compositor;
  std::vector<uint32_t> Last;  // the frame composed before

  TWalker(const std::vector<uint8_t>& Bytes, int64_t Room) {
    EXPECT_EQ(Reader.LoadMemory(Bytes.data(), Bytes.size()), Ok) << Reader.Cause();
    Compositor = std::make_unique<TGifCompositor>(Reader, Budget);
    std::string cause;
    EXPECT_TRUE(Compositor->SetUp(cause)) << cause;
    Compositor->PlanMemory(Room);
  }
  // Composes K and checks the box against the frame before; returns the box.
  TPixelRect Compose(uint32_t K) {
    std::string cause;
    if (!Compositor->Compose(K, cause)) ADD_FAILURE() << cause;
    const uint32_t w = Compositor->Width(), h = Compositor->Height();
    const TPixelRect box = Compositor->Changed();
    const uint32_t* p = Compositor->Pixels();
    if (Last.empty()) {
      EXPECT_EQ(box, (TPixelRect{0, 0, w, h}));
    } else {
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          if (x < box.Left || x >= box.Right || y < box.Top || y >= box.Bottom)
            if (p[size_t(y) * w + x] != Last[size_t(y) * w + x]) {
              ADD_FAILURE() << "frame " << K << " differs at " << x << "," << y
                            << " outside the box told";
              return box;
            }
    }
    Last.assign(p, p + size_t(w) * h);
    return box;
  }
};

TPixelRect OnCanvas(const giffix::TFrame& F, uint32_t W, uint32_t H) {
  return {std::min<uint32_t>(F.Left, W), std::min<uint32_t>(F.Top, H),
          std::min<uint32_t>(F.Left + F.Width, W), std::min<uint32_t>(F.Top + F.Height, H)};
}

bool Inside(const TPixelRect& A, const TPixelRect& B) {
  return A.Empty() ||
         (A.Left >= B.Left && A.Top >= B.Top && A.Right <= B.Right && A.Bottom <= B.Bottom);
}

// Rooms: the whole log; a little (checkpoints and part of the log); none (every earlier frame
// recomposed, from key frames where there are some).
TEST(CompositorChanged, OutsideTheBoxTheFrameIsTheOneBefore) {
  std::mt19937 rng(3201);
  for (int i = 0; i < 16; ++i) {
    const giffix::TGif gif = giffix::RandomAnimation(rng, 6 + i * 3, 23, 17);
    const std::vector<uint8_t> bytes = giffix::Encode(gif);
    const uint32_t n = uint32_t(gif.Frames.size());
    for (const int64_t room : {std::numeric_limits<int64_t>::max(), int64_t(6000), int64_t(0)}) {
      SCOPED_TRACE("animation " + std::to_string(i) + ", room " + std::to_string(room));
      {
        TWalker w(bytes, room);
        for (uint32_t k = 0; k < n; ++k) w.Compose(k);
      }
      TWalker w(bytes, room);
      for (uint32_t k = n; k-- > 0;) {
        const TPixelRect box = w.Compose(k);
        if (room == std::numeric_limits<int64_t>::max() && k + 1 < n) {
          // Back through the log: frame k + 1's rectangle and what frame k's disposal changed.
          TPixelRect undone = OnCanvas(gif.Frames[k + 1], 23, 17);
          if (gif.Frames[k].Disposal == 2 || gif.Frames[k].Disposal == 3)
            undone.Join(OnCanvas(gif.Frames[k], 23, 17));
          EXPECT_TRUE(Inside(box, undone)) << "frame " << k;
        }
      }
      for (uint32_t k = 1; k + 1 < n; ++k) w.Compose(k);  // forwards again, as a ping-pong does
      std::mt19937 jumps{uint32_t(i)};
      for (int j = 0; j < 30; ++j) w.Compose(jumps() % n);
      w.Compose(w.Compositor->Selected());  // the same frame again changes nothing
      EXPECT_TRUE(w.Compositor->Changed().Empty());
    }
  }
}

}  // namespace
