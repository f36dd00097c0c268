// The faithful mode: small sources described as data, reversed (and ping-ponged), then read back
// by our decoder and by giflib and compared with the source frame by frame; the encoder's seam
// (jobs encoded in any order, setups without the transparency walk); the global table's colours
// and their order; frame order and loop options in both modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "app/core/faithful/faithful_encoder.h"
#include "app/core/faithful/faithful_maker.h"
#include "app/core/faithful/frame_writer.h"
#include "app/core/faithful/setup_walk.h"
#include "app/core/frame_pipeline.h"
#include "app/core/reverse_file.h"
#include "app/core/thread_pool.h"
#include "app/reverse_fixtures.h"
#include "platform/gif_source.h"
#include "support/faithful_check.h"
#include "support/reverse_support.h"
#include "support/test_support.h"
#include "tests/reference/fewest_runs_plain.h"

namespace fs = std::filesystem;

namespace {

giffix::TFrame Frame(int Left, int Top, int Width, int Height, std::vector<uint8_t> Pixels,
                     int Disposal = 0, int Transparent = -1, int Delay = 0) {
  giffix::TFrame f;
  f.Left = Left;
  f.Top = Top;
  f.Width = Width;
  f.Height = Height;
  f.Pixels = std::move(Pixels);
  f.Disposal = Disposal;
  f.Transparent = Transparent;
  f.Delay = Delay;
  return f;
}

// A ball (index 1) moving over a transparent sky above opaque ground (index 2): each frame is
// cleared on disposal, so in reverse the ball's old places must turn transparent again.
giffix::TGif Ball() {
  giffix::TGif gif;
  gif.Width = 8;
  gif.Height = 6;
  gif.GlobalColors = {0x000000, 0xFF0000, 0x00FF00, 0xFFFFFF};
  gif.LoopCount = 0;
  std::vector<uint8_t> ground(8 * 2, 2);
  gif.Frames.push_back(Frame(0, 4, 8, 2, ground, 1, -1, 10));
  for (int i = 0; i < 4; ++i)
    gif.Frames.push_back(Frame(i * 2, i % 3, 2, 2, {1, 1, 1, 0}, 2, 0, 5 + i));
  return gif;
}

// Pixels that appear one after the other on a transparent screen and stay: in reverse every frame
// empties a pixel.
giffix::TGif FillingIn() {
  giffix::TGif gif;
  gif.Width = 5;
  gif.Height = 4;
  gif.GlobalColors = {0x000000, 0x102030, 0xFFFFFF, 0x808080};
  gif.LoopCount = 7;
  gif.Frames.push_back(Frame(0, 0, 5, 4, std::vector<uint8_t>(20, 0), 1, 0, 3));
  for (int i = 0; i < 9; ++i)
    gif.Frames.push_back(Frame((i * 3) % 5, (i * 2) % 4, 1, 1, {uint8_t(1 + i % 3)}, 1, 0, 3));
  return gif;
}

// Two frames of 256 colours each from local tables, the second covering part of the first: the
// composed second frame has more than 256 colours and is quantized; the first stays exact.
giffix::TGif ManyColors() {
  giffix::TGif gif;
  gif.Width = 32;
  gif.Height = 16;
  gif.LoopCount = 0;
  giffix::TFrame a = Frame(0, 0, 32, 16, std::vector<uint8_t>(512), 1, -1, 4);
  giffix::TFrame b = Frame(8, 4, 16, 8, std::vector<uint8_t>(128), 1, -1, 6);
  for (int i = 0; i < 256; ++i) {
    a.LocalColors.push_back(uint32_t(i) << 16 | uint32_t(255 - i) << 8 | uint32_t(i / 2));
    b.LocalColors.push_back(uint32_t(i / 3) << 16 | uint32_t(i) << 8 | uint32_t(255 - i));
  }
  for (size_t p = 0; p < a.Pixels.size(); ++p) a.Pixels[p] = uint8_t(p % 256);
  for (size_t p = 0; p < b.Pixels.size(); ++p) b.Pixels[p] = uint8_t((p * 7) % 256);
  gif.Frames = {a, b, a};
  gif.Frames[2].Delay = 9;
  return gif;
}

// Frames that change nothing, one that restores what was before it (disposal 3), a single frame.
giffix::TGif StillAndRestored() {
  giffix::TGif gif = revtest::FiveFrames();
  gif.Frames[1] = gif.Frames[0];
  gif.Frames[1].Delay = 20;
  gif.Frames[2].Disposal = 3;
  return gif;
}

giffix::TGif Single() {
  giffix::TGif gif = revtest::OneSolidFrame(3, 2);
  gif.Frames[0].Delay = 40;
  return gif;
}

struct TSource {
  std::string Name;
  giffix::TGif Gif;
};

std::vector<TSource> Sources() {
  std::vector<TSource> sources = {{"five", revtest::FiveFrames()}, {"ball", Ball()},
                                  {"filling", FillingIn()},        {"manycolors", ManyColors()},
                                  {"still", StillAndRestored()},   {"single", Single()}};
  std::mt19937 rng(20261215);
  for (int i = 0; i < 12; ++i)
    sources.push_back(
        {"random" + std::to_string(i), giffix::RandomAnimation(rng, 3 + i % 7, 13, 9 + i % 4)});
  return sources;
}

TReverseResult Faithful(const fs::path& Source, const fs::path& Folder, bool PingPong,
                        std::optional<int32_t> Loop = {}) {
  TReverseOptions options;
  options.Handoff = TFrameHandoff::InMemory;
  options.Mode = TOutputMode::Faithful;
  options.PingPong = PingPong;
  options.LoopOverride = Loop;
  return TFileReverser(options).ReverseFile(Source.string(), Folder.string(), {});
}

TEST(FaithfulReversal, PlaysEverySourceBackwardsInBothDecoders) {
  testsupport::TempDir dir;
  for (const TSource& s : Sources()) {
    SCOPED_TRACE(s.Name);
    const fs::path source = giffix::WriteFile(dir.path(), s.Name + ".gif", giffix::Encode(s.Gif));
    for (const bool pingPong : {false, true}) {
      SCOPED_TRACE(pingPong ? "ping-pong" : "reversed");
      const fs::path out = dir.path() / (s.Name + (pingPong ? "-pp" : "-r"));
      fs::create_directory(out);
      const TReverseResult r = Faithful(source, out, pingPong);
      ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
      // Quantized frames: Floyd-Steinberg noise over a 32 x 16 frame of 384 colours.
      faithfulcheck::Check(source, r.OutputPath, pingPong, s.Gif.LoopCount, 24.0);
    }
  }
}

TEST(FaithfulReversal, OnlyTheChangedRectangleIsWritten) {
  testsupport::TempDir dir;
  giffix::TGif gif = revtest::FiveFrames();
  gif.Frames.resize(2);
  gif.Frames[1] = gif.Frames[0];
  gif.Frames[1].Pixels[3 * 9 + 4] = 5;  // one pixel of frame 1 differs from frame 0
  const fs::path source = giffix::WriteFile(dir.path(), "one.gif", giffix::Encode(gif));
  const TReverseResult r = Faithful(source, dir.path(), false);
  ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  revtest::TSlurped out = revtest::Slurp(r.OutputPath);
  ASSERT_EQ(out->ImageCount, 2);
  const GifImageDesc& second = out->SavedImages[1].ImageDesc;
  EXPECT_EQ(second.Left, 4);
  EXPECT_EQ(second.Top, 3);
  EXPECT_EQ(second.Width, 1);
  EXPECT_EQ(second.Height, 1);
  // One global table of the two colours the frames show (not all eight of the source's table);
  // no frame needs a table of its own.
  ASSERT_NE(out->SColorMap, nullptr);
  EXPECT_EQ(out->SColorMap->ColorCount, 2);
  EXPECT_EQ(out->SavedImages[0].ImageDesc.ColorMap, nullptr);
  EXPECT_EQ(out->SavedImages[1].ImageDesc.ColorMap, nullptr);
  EXPECT_LT(fs::file_size(r.OutputPath), fs::file_size(source));
}

// Decoders differ on a frame without a graphic control extension: giflib and browsers give it no
// delay, ImageMagick and Pillow the previous frame's. Either reading must give the source's delays.
TEST(FaithfulReversal, DelaysReadTheSameWhetherOrNotADecoderCarriesThemOver) {
  testsupport::TempDir dir;
  const std::vector<std::vector<int>> cases = {{50, 0, 50, 0}, {0, 0, 30}, {10, 10, 0, 0},
                                               {0, 50},        {0, 0},     {7, 7, 7}};
  for (const std::vector<int>& delays : cases) {
    SCOPED_TRACE(::testing::PrintToString(delays));
    giffix::TGif gif;
    gif.Width = 3;
    gif.Height = 2;
    gif.GlobalColors = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    gif.LoopCount = 0;
    // Every frame redraws every pixel: no output frame needs the extension for anything else.
    for (size_t i = 0; i < delays.size(); ++i) {
      gif.Frames.push_back(giffix::SolidFrame(3, 2, uint8_t(1 + i % 3)));
      gif.Frames.back().Delay = delays[i];
    }
    const fs::path source = giffix::WriteFile(dir.path(), "delays.gif", giffix::Encode(gif));
    const TReverseResult r = Faithful(source, dir.path(), false);
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    revtest::TSlurped out = revtest::Slurp(r.OutputPath);
    ASSERT_EQ(out->ImageCount, int(delays.size()));
    int carried = 0;
    for (int k = 0; k < out->ImageCount; ++k) {
      GraphicsControlBlock gcb{};
      const bool has = DGifSavedExtensionToGCB(out.get(), k, &gcb) == GIF_OK;
      const int want = delays[delays.size() - 1 - size_t(k)];
      if (has) carried = gcb.DelayTime;
      EXPECT_EQ(has ? gcb.DelayTime : 0, want) << "reset reading, frame " << k;
      EXPECT_EQ(carried, want) << "carried-over reading, frame " << k;
    }
  }
}

// Consecutive output frames of one picture become one frame with their delays added, only where
// browsers then show the picture as long: they play delays of 0 and 1 as 10, so such a frame is
// never merged. Ping-pong merges across its turn like anywhere else.
TEST(FaithfulReversal, IdenticalFramesMergeWhereBrowsersPlayThemAsLong) {
  struct Case {
    const char* Pictures;  // the source's frames, one letter a picture
    std::vector<int> Delays;
    bool PingPong;
    std::vector<int> Want;  // the output's delays
  };
  const Case cases[] = {
      {"BAA", {5, 2, 2}, false, {4, 5}},
      {"BAA", {5, 10, 10}, false, {20, 5}},
      {"BAA", {5, 2, 10}, false, {12, 5}},
      {"BAA", {5, 0, 0}, false, {0, 0, 5}},
      {"BAA", {5, 1, 1}, false, {1, 1, 5}},
      {"BAA", {5, 0, 10}, false, {10, 0, 5}},
      {"BAA", {5, 10, 1}, false, {1, 10, 5}},
      {"BAA", {5, 2, 1}, false, {1, 2, 5}},
      {"BAAA", {5, 10, 0, 10}, false, {10, 0, 10, 5}},
      {"BAAA", {5, 2, 2, 10}, false, {14, 5}},
      {"ABAB", {2, 2, 2, 2}, false, {2, 2, 2, 2}},
      {"AAB", {3, 3, 4}, true, {4, 9}},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Pictures) + " " + ::testing::PrintToString(c.Delays) +
                 (c.PingPong ? " ping-pong" : ""));
    giffix::TGif gif;
    gif.Width = 3;
    gif.Height = 2;
    gif.GlobalColors = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    gif.LoopCount = 0;
    for (size_t i = 0; i < c.Delays.size(); ++i) {
      gif.Frames.push_back(giffix::SolidFrame(3, 2, uint8_t(c.Pictures[i] - 'A' + 1)));
      gif.Frames.back().Delay = c.Delays[i];
    }
    const fs::path source = giffix::WriteFile(dir.path(), "same.gif", giffix::Encode(gif));
    const TReverseResult r = Faithful(source, dir.path(), c.PingPong);
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    revtest::TSlurped out = revtest::Slurp(r.OutputPath);
    std::vector<int> delays;
    for (int k = 0; k < out->ImageCount; ++k) {
      GraphicsControlBlock gcb{};
      delays.push_back(DGifSavedExtensionToGCB(out.get(), k, &gcb) == GIF_OK ? gcb.DelayTime : 0);
    }
    EXPECT_EQ(delays, c.Want);
    faithfulcheck::Check(source, r.OutputPath, c.PingPong, 0, 99);
  }
}

// ImageMagick and Pillow paint what the first frame leaves uncovered with the background colour,
// opaque unless that frame has a transparent index; giflib and browsers leave it transparent.
// A first frame that does not cover the screen has a transparent index, so all of them agree.
TEST(FaithfulReversal, AFirstFrameThatLeavesTheScreenUncoveredIsTransparent) {
  testsupport::TempDir dir;
  // A patch on an otherwise empty screen, alone, and a first frame restored on disposal (3) under
  // a second patch: in reverse, the first output frame shows patches on a transparent screen.
  giffix::TGif single;
  single.Width = 6;
  single.Height = 5;
  single.GlobalColors = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  single.LoopCount = 0;
  single.Frames.push_back(Frame(1, 1, 2, 2, {1, 1, 1, 1}, 0, -1, 10));
  giffix::TGif restored = single;
  restored.Frames[0].Disposal = 3;
  restored.Frames.push_back(Frame(3, 2, 2, 2, {2, 3, 3, 2}, 0, -1, 20));
  for (const auto& [name, gif] : {std::pair{"single", single}, std::pair{"restored", restored}}) {
    SCOPED_TRACE(name);
    const fs::path source =
        giffix::WriteFile(dir.path(), std::string(name) + ".gif", giffix::Encode(gif));
    const TReverseResult r = Faithful(source, dir.path(), false);
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    faithfulcheck::Check(source, r.OutputPath, false, gif.LoopCount, 99);
    revtest::TSlurped out = revtest::Slurp(r.OutputPath);
    const GifImageDesc& first = out->SavedImages[0].ImageDesc;
    if (first.Left == 0 && first.Top == 0 && first.Width == gif.Width && first.Height == gif.Height)
      continue;
    GraphicsControlBlock gcb{};
    ASSERT_EQ(DGifSavedExtensionToGCB(out.get(), 0, &gcb), GIF_OK);
    EXPECT_NE(gcb.TransparentColor, NO_TRANSPARENT_COLOR);
  }
}

// A still background of more than 256 colours (two halves of 256 colours each from local tables)
// under a small square that moves: every composed frame is quantized, and the background must
// not crawl. What the screen shows there stays as it is from one output frame to the next.
TEST(FaithfulReversal, QuantizedFramesLeaveAStillBackgroundStill) {
  testsupport::TempDir dir;
  giffix::TGif gif;
  gif.Width = 64;
  gif.Height = 16;
  gif.LoopCount = 0;
  for (int half = 0; half < 2; ++half) {
    giffix::TFrame f = Frame(half * 32, 0, 32, 16, std::vector<uint8_t>(512), 1, -1, 5);
    for (int i = 0; i < 256; ++i)
      f.LocalColors.push_back(half ? uint32_t(i) << 16 | uint32_t(i / 2) << 8 | 200
                                   : uint32_t(255 - i) << 8 | uint32_t(i / 3) << 16 | 17);
    for (size_t p = 0; p < f.Pixels.size(); ++p) f.Pixels[p] = uint8_t((p * 37 + p / 32) % 256);
    gif.Frames.push_back(f);
  }
  // The square is drawn over the background and restored (disposal 3) before the next one.
  constexpr int kSteps = 6;
  for (int i = 0; i < kSteps; ++i) {
    giffix::TFrame f = Frame(4 + i * 9, 5, 4, 4, std::vector<uint8_t>(16, 0), 3, -1, 5);
    f.LocalColors = {0xFFFFFF, 0x000000};
    gif.Frames.push_back(f);
  }
  const auto still = [](uint32_t X, uint32_t Y) {
    return Y < 5 || Y >= 9 || X < 4 || X >= 4 + 9 * kSteps || (X - 4) % 9 >= 4;
  };
  const fs::path source = giffix::WriteFile(dir.path(), "still.gif", giffix::Encode(gif));
  for (const bool pingPong : {false, true}) {
    SCOPED_TRACE(pingPong ? "ping-pong" : "reversed");
    const fs::path out = dir.path() / (pingPong ? "pp" : "r");
    fs::create_directory(out);
    const TReverseResult r = Faithful(source, out, pingPong);
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    const faithfulcheck::TSummary summary =
        faithfulcheck::Check(source, r.OutputPath, pingPong, gif.LoopCount, 24.0);
    EXPECT_GT(summary.Quantized, 0u);
    // From source frame 1 on the background is whole and still.
    TGPImage output(r.OutputPath);
    const std::vector<uint32_t> order = ReversedOrder(uint32_t(gif.Frames.size()), pingPong);
    faithfulcheck::TPixels previous;
    for (uint32_t k = 0; k < order.size(); ++k) {
      ASSERT_EQ(output.SelectActiveFrame(FrameDimensionTime, k), Ok);
      const faithfulcheck::TPixels now = faithfulcheck::Pixels(output, 64, 16);
      if (k > 0 && order[k] > 0 && order[k - 1] > 0) {
        size_t changed = 0;
        for (uint32_t y = 0; y < 16; ++y)
          for (uint32_t x = 0; x < 64; ++x)
            changed += still(x, y) && now[y * 64 + x] != previous[y * 64 + x];
        EXPECT_EQ(changed, 0u) << "background pixels changed at output frame " << k;
      }
      previous = now;
    }
  }
}

TEST(FaithfulReversal, LoopCountIsTheSourcesUnlessGiven) {
  testsupport::TempDir dir;
  struct TCase {
    int SourceLoop;
    std::optional<int32_t> Override;
    int32_t Expected;
  };
  const TCase cases[] = {{-1, {}, -1}, {0, {}, 0}, {3, {}, 3}, {-1, 0, 0}, {3, 12, 12}, {0, 2, 2}};
  for (const TCase& c : cases) {
    giffix::TGif gif = revtest::FiveFrames();
    gif.LoopCount = c.SourceLoop;
    const fs::path source = giffix::WriteFile(dir.path(), "loop.gif", giffix::Encode(gif));
    const TReverseResult r = Faithful(source, dir.path(), false, c.Override);
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    TGPImage output(r.OutputPath);
    EXPECT_EQ(output.LoopCount(), c.Expected) << c.SourceLoop;
    EXPECT_EQ(faithfulcheck::TGiflibPlayer(r.OutputPath).LoopCount(), c.Expected);
  }
}

TEST(FaithfulReversal, TheSeedModeTakesFrameOrderAndLoopOptions) {
  testsupport::TempDir dir;
  const giffix::TGif gif = revtest::FiveFrames();
  const fs::path source = giffix::WriteFile(dir.path(), "five.gif", giffix::Encode(gif));
  TReverseOptions options;
  options.Handoff = TFrameHandoff::InMemory;
  options.PingPong = true;
  options.LoopOverride = 4;
  const TReverseResult r =
      TFileReverser(options).ReverseFile(source.string(), dir.path().string(), {});
  ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  revtest::TSlurped out = revtest::Slurp(r.OutputPath);
  ASSERT_EQ(out->ImageCount, 8);
  EXPECT_EQ(faithfulcheck::TGiflibPlayer(r.OutputPath).LoopCount(), 4);
  // Each output frame is its source frame, over black (frame 3 is transparent-free here).
  const auto frames = revtest::OverBlack(gif);
  const std::vector<uint32_t> order = ReversedOrder(5, true);
  for (uint32_t k = 0; k < 8; ++k) {
    const uint32_t s = order[k];
    const std::vector<uint32_t> rgb = revtest::ImageRGB(out.get(), int(k));
    EXPECT_EQ(rgb, frames[s]) << "output frame " << k;
  }
}

TEST(FaithfulReversal, PingPongOrder) {
  struct TCase {
    uint32_t N;
    std::vector<uint32_t> Order;
  };
  const TCase cases[] = {{1, {0}}, {2, {1, 0}}, {3, {2, 1, 0, 1}}, {5, {4, 3, 2, 1, 0, 1, 2, 3}}};
  for (const TCase& c : cases) {
    const std::vector<uint32_t> pingPong = ReversedOrder(c.N, true), plain = ReversedOrder(c.N);
    EXPECT_EQ(pingPong.size(), c.Order.size());
    EXPECT_EQ(plain.size(), c.N);
    for (uint32_t k = 0; k < c.Order.size(); ++k) {
      EXPECT_EQ(pingPong[k], c.Order[k]) << c.N << " " << k;
      if (k < c.N) {
        EXPECT_EQ(plain[k], c.N - 1 - k);
      }
    }
  }
}

// The encoder driven as a pipeline drives it: every frame planned in order, the jobs encoded on
// threads in another order. The bytes are those of the sequential road; a setup without the
// transparency walk (the decoder's cheap facts only) still gives a correct file.
TEST(FaithfulEncoder, JobsEncodeInAnyOrderAndTheCheapSetupIsEnough) {
  testsupport::TempDir dir;
  for (const TSource& s : Sources()) {
    SCOPED_TRACE(s.Name);
    const fs::path source = giffix::WriteFile(dir.path(), s.Name + ".gif", giffix::Encode(s.Gif));
    const TReverseResult sequential = Faithful(source, dir.path(), false);
    ASSERT_EQ(sequential.Outcome, TReverseOutcome::Converted) << sequential.Error();

    for (const bool walked : {true, false}) {
      TGifFrameSource decoder;
      ASSERT_FALSE(decoder.LoadFile(source.string()));
      const uint32_t n = decoder.FrameCount();
      TEncodeSetup setup;
      setup.ScreenWidth = decoder.Width();
      setup.ScreenHeight = decoder.Height();
      setup.FrameCount = n;
      setup.LoopCount = decoder.LoopCount();
      TFaithfulSetup faithful = SourceFacts(decoder);
      if (walked) {
        std::vector<uint32_t> order;
        for (uint32_t k = 0; k < n; ++k) order.push_back(n - 1 - k);
        FaithfulSetup(decoder, setup, faithful, order);
      }
      TFaithfulEncoder encoder(faithful);
      encoder.Begin(setup);
      std::vector<std::unique_ptr<TFrameJob>> jobs;
      const std::vector<TFrameDuration> delays = decoder.Durations();
      for (uint32_t k = 0; k < n; ++k) {
        ASSERT_FALSE(decoder.Select(n - 1 - k));
        jobs.push_back(encoder.Plan({setup.ScreenWidth, setup.ScreenHeight, decoder.FrameBits(),
                                     n - 1 - k, delays[n - 1 - k].Num},
                                    k));
      }
      std::vector<std::vector<uint8_t>> encoded(n);
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
          for (uint32_t k = n; k-- > 0;)
            if (k % 2 == uint32_t(t)) encoded[k] = encoder.Encode(*jobs[k]);
        });
      for (std::thread& t : threads) t.join();
      std::vector<uint8_t> bytes = encoder.Header();
      for (const auto& e : encoded) bytes.insert(bytes.end(), e.begin(), e.end());
      const std::vector<uint8_t> trailer = encoder.Trailer();
      bytes.insert(bytes.end(), trailer.begin(), trailer.end());

      if (walked) {
        EXPECT_EQ(bytes, revtest::ReadBytes(sequential.OutputPath));
      } else {
        const fs::path cheap = dir.path() / (s.Name + "-cheap.gif");
        revtest::WriteBytes(cheap, bytes);
        faithfulcheck::Check(source, cheap, false, s.Gif.LoopCount, 24.0);
      }
    }
  }
}

// Frames large enough to be compared in bands on the pool are planned as one thread plans them:
// the reversal on a pool of four gives the bytes of the encoder planning on its own thread, and a
// band that meets a pixel the screen was told is never transparent stops the frame as one would.
TEST(FaithfulEncoder, LargeFramesComparedInBandsPlanAsOneThreadDoes) {
  testsupport::TempDir dir;
  TThreadPool pool(4);
  std::mt19937 rng(20261218);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const giffix::TGif gif = giffix::RandomAnimation(rng, 4 + i, 640, 300 + 40 * i);
    const fs::path source =
        giffix::WriteFile(dir.path(), "large" + std::to_string(i) + ".gif", giffix::Encode(gif));
    TReverseOptions options;
    options.Handoff = TFrameHandoff::InMemory;
    options.Mode = TOutputMode::Faithful;
    options.Pool = &pool;
    const TReverseResult banded =
        TFileReverser(options).ReverseFile(source.string(), dir.path().string(), {});
    ASSERT_EQ(banded.Outcome, TReverseOutcome::Converted) << banded.Error();

    TGifFrameSource decoder;
    ASSERT_FALSE(decoder.LoadFile(source.string()));
    const uint32_t n = decoder.FrameCount();
    TEncodeSetup setup;
    setup.ScreenWidth = decoder.Width();
    setup.ScreenHeight = decoder.Height();
    setup.FrameCount = n;
    setup.LoopCount = decoder.LoopCount();
    const std::vector<uint32_t> order = ReversedOrder(n);
    TFaithfulSetup faithful = SourceFacts(decoder);
    FaithfulSetup(decoder, setup, faithful, order);
    TFaithfulEncoder encoder(faithful);
    encoder.Begin(setup);  // no pool: every comparison on this thread
    std::vector<uint8_t> bytes = encoder.Header();
    const std::vector<TFrameDuration> delays = decoder.Durations();
    for (uint32_t k = 0; k < n; ++k) {
      ASSERT_FALSE(decoder.Select(order[k]));
      const auto job = encoder.Plan({setup.ScreenWidth, setup.ScreenHeight, decoder.FrameBits(),
                                     order[k], delays[order[k]].Num},
                                    k);
      const std::vector<uint8_t> frame = encoder.Encode(*job);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    const std::vector<uint8_t> trailer = encoder.Trailer();
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(revtest::ReadBytes(banded.OutputPath), bytes);
  }

  const uint32_t w = 640, h = 400;
  std::vector<uint8_t> opaque(size_t(w) * h * 4, 255), holed = opaque;
  std::fill_n(holed.begin() + (size_t(w) * 300 + 5) * 4, 4, uint8_t(0));  // in a late band
  TFaithfulSetup told;
  told.MayBeTransparent = false;
  TFaithfulEncoder encoder(told);
  TEncodeSetup setup;
  setup.ScreenWidth = w;
  setup.ScreenHeight = h;
  setup.FrameCount = 2;
  setup.Pool = &pool;
  encoder.Begin(setup);
  encoder.Plan({w, h, opaque.data(), 0, 0}, 0);
  EXPECT_EQ(testsupport::ErrorOf([&] {
              encoder.Plan({w, h, holed.data(), 1, 0}, 1);
            }),
            "A frame is transparent where the screen was told it never is");
}

TEST(FaithfulEncoder, TheTransparentSlotComesLastSoOpaqueFramesCodeInTheFewestBits) {
  // Four colours of a source that may turn transparent: the table holds them first and the
  // transparent slot after them. An opaque frame of the four codes in two bits (with the slot
  // first it would need three); one that draws all four and a transparent pixel takes the slot.
  const uint32_t colors[4] = {0xFF102030, 0xFF405060, 0xFF708090, 0xFFA0B0C0};
  TEncodeSetup setup;
  setup.ScreenWidth = 5;
  setup.ScreenHeight = 1;
  setup.FrameCount = 1;
  TFaithfulSetup faithful;
  faithful.MayBeTransparent = true;
  faithful.SourceColors.assign(colors, colors + 4);
  const uint32_t opaque[5] = {colors[0], colors[1], colors[2], colors[3], colors[0]};
  const uint32_t holed[5] = {colors[0], colors[1], 0, colors[2], colors[3]};
  for (const auto& [pixels, bits] : {std::pair{opaque, 2}, std::pair{holed, 3}}) {
    SCOPED_TRACE(bits);
    TFaithfulEncoder encoder(faithful);
    encoder.Begin(setup);
    EXPECT_EQ(encoder.GlobalColors(),
              (std::vector<uint32_t>{colors[0], colors[1], colors[2], colors[3], 0}));
    uint8_t bgra[20];
    std::memcpy(bgra, pixels, sizeof bgra);
    auto job = encoder.Plan({5, 1, bgra, 0, 0}, 0);
    std::vector<uint8_t> bytes = encoder.Header();
    const std::vector<uint8_t> image = encoder.Encode(*job), trailer = encoder.Trailer();
    bytes.insert(bytes.end(), image.begin(), image.end());
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    const giffix::TLayout layout = giffix::Layout(bytes);
    ASSERT_EQ(layout.DataStarts.size(), 1u);
    EXPECT_EQ(bytes[layout.DataStarts[0]], bits);
  }
}

TEST(FaithfulEncoder, RefusesFramesThatDoNotMatchTheSetup) {
  TFaithfulSetup faithful;
  faithful.MayBeTransparent = false;
  TFaithfulEncoder encoder(faithful);
  TEncodeSetup setup;
  EXPECT_EQ(testsupport::ErrorOf([&] { encoder.Begin(setup); }), "Invalid image size");
  setup.ScreenWidth = 2;
  setup.ScreenHeight = 1;
  setup.FrameCount = 1;
  encoder.Begin(setup);
  const uint8_t opaque[8] = {1, 2, 3, 255, 1, 2, 3, 255}, holed[8] = {0, 0, 0, 0, 1, 2, 3, 255};
  EXPECT_EQ(testsupport::ErrorOf([&] {
              encoder.Plan({3, 1, opaque, 0, 0}, 0);
            }),
            "Frame size differs from the logical screen");
  encoder.Plan({2, 1, opaque, 0, 0}, 0);
  // Told that no frame is transparent, the encoder kept the first frame on screen, where the
  // second cannot show its transparent pixel.
  EXPECT_EQ(testsupport::ErrorOf([&] {
              encoder.Plan({2, 1, holed, 1, 0}, 1);
            }),
            "A frame is transparent where the screen was told it never is");
}

uint32_t Grey(int Level) {
  return uint32_t(Level) * 0x010101u;
}

// A 2 x 2 block of grey 250 moving right over grey 200, above bands of greys 1 to 7 that stand
// still, in a table of 256 greys by value. Every reversed frame after the first draws 200 and
// 250 only; the bands hold more runs than either.
giffix::TGif MovingBlockOverBands() {
  giffix::TGif gif;
  gif.Width = 16;
  gif.Height = 8;
  gif.LoopCount = 0;
  for (int i = 0; i < 256; ++i) gif.GlobalColors.push_back(Grey(i));
  std::vector<uint8_t> first(16 * 8, 200);
  for (int y = 4; y < 8; ++y)
    for (int x = 0; x < 16; ++x) first[size_t(y * 16 + x)] = uint8_t(1 + (x + y) % 7);
  for (int i : {0, 1, 16, 17}) first[size_t(i)] = 250;
  gif.Frames.push_back(Frame(0, 0, 16, 8, first, 1, -1, 5));
  for (int k = 1; k < 6; ++k)
    gif.Frames.push_back(
        Frame(2 * k - 2, 0, 4, 2, {200, 200, 250, 250, 200, 200, 250, 250}, 1, -1, 5));
  return gif;
}

// Static noise of four colours whose four corners take the four colours in turn: every step draws
// each colour and leaves all else as it was.
giffix::TGif TurningCorners() {
  giffix::TGif gif;
  gif.Width = 32;
  gif.Height = 16;
  gif.LoopCount = 0;
  gif.GlobalColors = {0x102030, 0xF0E0D0, 0x20A040, 0x9010C0};
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(32 * 16);
  for (uint8_t& p : noise) p = uint8_t(rng() % 4);
  const size_t corners[4] = {0, 31, 32 * 15, 32 * 16 - 1};
  for (int k = 0; k < 6; ++k) {
    for (int c = 0; c < 4; ++c) noise[corners[c]] = uint8_t((c + k) % 4);
    gif.Frames.push_back(Frame(0, 0, 32, 16, noise, 1, -1, 4));
  }
  return gif;
}

TEST(FaithfulReversal, TheGlobalTableHoldsTheColoursTheFramesDrawThoseMostFramesDrawFirst) {
  testsupport::TempDir dir;
  const giffix::TGif gif = MovingBlockOverBands();
  const fs::path source = giffix::WriteFile(dir.path(), "block.gif", giffix::Encode(gif));
  const TReverseResult r = Faithful(source, dir.path(), false);
  ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  faithfulcheck::Check(source, r.OutputPath, false, gif.LoopCount, 0.0);
  revtest::TSlurped out = revtest::Slurp(r.OutputPath);
  // Nine colours and a transparent entry (free in a table of 16), not the source's 256; the two
  // that every later frame draws first (its transparent index the first entry it does not draw).
  ASSERT_NE(out->SColorMap, nullptr);
  ASSERT_EQ(out->SColorMap->ColorCount, 16);
  std::vector<uint32_t> early;
  for (int i = 0; i <= 1; ++i) {
    const GifColorType& c = out->SColorMap->Colors[i];
    early.push_back(uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue);
  }
  std::sort(early.begin(), early.end());
  EXPECT_EQ(early, (std::vector<uint32_t>{Grey(200), Grey(250)}));
  // So those frames code in two bits with the global table.
  const std::vector<uint8_t> bytes = revtest::ReadBytes(r.OutputPath);
  const giffix::TLayout layout = giffix::Layout(bytes);
  ASSERT_EQ(layout.DataStarts.size(), gif.Frames.size());
  for (size_t k = 1; k < layout.DataStarts.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out->SavedImages[k].ImageDesc.ColorMap, nullptr);
    EXPECT_EQ(bytes[layout.DataStarts[k]], 2);
  }
}

TEST(FaithfulReversal, FramesThatDrawEveryColourFindATransparentEntryPastThem) {
  testsupport::TempDir dir;
  const giffix::TGif gif = TurningCorners();
  const fs::path source = giffix::WriteFile(dir.path(), "corners.gif", giffix::Encode(gif));
  const TReverseResult r = Faithful(source, dir.path(), false);
  ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  faithfulcheck::Check(source, r.OutputPath, false, gif.LoopCount, 0.0);
  revtest::TSlurped out = revtest::Slurp(r.OutputPath);
  // Four colours and an entry past them, rather than a table of eight on every later frame.
  ASSERT_NE(out->SColorMap, nullptr);
  EXPECT_EQ(out->SColorMap->ColorCount, 8);
  for (int k = 1; k < out->ImageCount; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out->SavedImages[k].ImageDesc.ColorMap, nullptr);
    GraphicsControlBlock gcb{};
    ASSERT_EQ(DGifSavedExtensionToGCB(out.get(), k, &gcb), GIF_OK);
    EXPECT_EQ(gcb.TransparentColor, 4);
  }
}

// The order of the colours from what each step draws: the most drawn first, the most used order
// where that codes the frames in fewer bits; the pixels that frames drawing every colour leave.
TEST(FaithfulEncoder, RankColorsPutsTheColoursMostFramesDrawFirst) {
  auto set = [](std::initializer_list<int> Colors) {
    TColorBits bits{};
    for (int c : Colors) bits[size_t(c) >> 6] |= uint64_t(1) << (c & 63);
    return bits;
  };
  TComposedTransparency t;
  t.Pixels.assign(100, 0);  // a 10 x 10 screen
  t.Colors = {0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004, 0xFF000005};
  t.Ends = {set({0, 1, 2, 3, 4}), set({0, 1, 2, 3, 4})};
  // Three steps: 0 -> 1 changes 2 pixels in a 4 x 4 box, 1 -> 2 every pixel, 2 -> 3 one pixel.
  t.Departing = {set({4}), set({0, 1, 2, 3, 4}), set({3, 4})};
  t.Arriving = {set({2}), set({0, 1, 2, 3, 4}), set({2, 4})};
  t.Changed = {{0, 0, 4, 4}, {0, 0, 10, 10}, {5, 5, 8, 8}};
  t.ChangedCount = {2, 100, 1};
  struct TCase {
    std::string Name;
    std::vector<uint32_t> Order;
    std::vector<uint32_t> Colors;
    uint64_t LeftByAll;
  };
  const std::vector<TCase> cases = {
      // Backwards the steps draw what departs: colour 5 four times, 4 three times. The step that
      // draws every colour changes its whole box.
      {"reversed", {3, 2, 1, 0}, {0xFF000005, 0xFF000004, 0xFF000001, 0xFF000002, 0xFF000003}, 0},
      // Forwards what arrives: 3 and 5 four times.
      {"forward", {0, 1, 2, 3}, {0xFF000003, 0xFF000005, 0xFF000001, 0xFF000002, 0xFF000004}, 0},
      // A jump draws what is unknown and counts for nothing.
      {"jump", {3, 0}, t.Colors, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    uint64_t left = 99;
    EXPECT_EQ(RankColors(t, c.Order, left), c.Colors);
    EXPECT_EQ(left, c.LeftByAll);
  }
  // A step that draws every colour over a box that mostly stays leaves the rest to show through.
  t.Changed[1] = {0, 0, 10, 10};
  t.ChangedCount[1] = 4;
  uint64_t left = 0;
  RankColors(t, {3, 2, 1, 0}, left);
  EXPECT_EQ(left, 96u);
  // Too little of the box stays: drawing it is cheap.
  t.ChangedCount[1] = 20;
  RankColors(t, {3, 2, 1, 0}, left);
  EXPECT_EQ(left, 0u);
}

// The walk's account of what each step changes, on the moving block: rows that stay as they were
// add nothing.
TEST(FaithfulEncoder, TheWalkTellsWhatEachStepChangesAndWithWhichColours) {
  testsupport::TempDir dir;
  const fs::path source =
      giffix::WriteFile(dir.path(), "block.gif", giffix::Encode(MovingBlockOverBands()));
  TGifFrameSource decoder;
  ASSERT_FALSE(decoder.LoadFile(source.string()));
  const TComposedTransparency t = ComposedTransparency(decoder);
  ASSERT_EQ(t.Colors.size(), 9u);
  auto positions = [&](const TColorBits& Bits) {
    std::vector<uint32_t> colors;
    for (size_t c = 0; c < t.Colors.size(); ++c)
      if (Bits[c >> 6] >> (c & 63) & 1) colors.push_back(t.Colors[c]);
    std::sort(colors.begin(), colors.end());
    return colors;
  };
  const std::vector<uint32_t> both = {0xFF000000 | Grey(200), 0xFF000000 | Grey(250)};
  ASSERT_EQ(t.Changed.size(), 5u);
  for (uint32_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    // The block leaves two columns and takes two: 8 pixels in a 4 x 2 box.
    EXPECT_EQ(t.ChangedCount[k], 8u);
    EXPECT_EQ(t.Changed[k].Left, 2 * k);
    EXPECT_EQ(t.Changed[k].Top, 0u);
    EXPECT_EQ(t.Changed[k].Width(), 4u);
    EXPECT_EQ(t.Changed[k].Height(), 2u);
    EXPECT_EQ(positions(t.Departing[k]), both);
    EXPECT_EQ(positions(t.Arriving[k]), both);
  }
  ASSERT_EQ(t.Ends.size(), 2u);
  EXPECT_EQ(positions(t.Ends[0]).size(), 9u);
  EXPECT_EQ(positions(t.Ends[1]).size(), 9u);
}

}  // namespace

TEST(FaithfulEncoder, PixelsOnScreenTakeColourOrTransparentIndexForTheFewestRuns) {
  // Each pixel of Choices may take its index (first row) or its alternative (second row): the
  // choice makes the fewest runs of one index; where both make as few, the index.
  struct Case {
    std::vector<uint8_t> Indices, Alternative, Want;
  };
  const Case cases[] = {
      // A transparent run (9) stays one run across pixels that may show through.
      {{9, 1, 2, 9}, {9, 9, 9, 9}, {9, 9, 9, 9}},
      // A colour run continues through a pixel that may be either.
      {{1, 1, 1, 1}, {1, 9, 9, 1}, {1, 1, 1, 1}},
      // Two pixels that may both be 9 make one run before the fixed 2 2.
      {{1, 3, 2, 2}, {9, 9, 2, 2}, {9, 9, 2, 2}},
      // Fixed pixels (no choice) stay as they are.
      {{1, 2, 1, 2}, {1, 2, 1, 2}, {1, 2, 1, 2}},
      {{4}, {9}, {4}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Indices));
    std::vector<uint8_t> indices = c.Indices;
    faithful::FewestRuns(indices.data(), c.Alternative.data(), indices.size());
    EXPECT_EQ(indices, c.Want);
  }
}

// The fast pass makes the plain one's choices, ties included, and counts the runs it leaves: on
// screens (changed pixels fixed, unchanged ones a colour or the transparent index) and on any
// choices at all.
TEST(FaithfulEncoder, FewestRunsChoosesAsThePlainPass) {
  std::mt19937 random(11);
  struct TCase {
    const char* Name;
    uint32_t Colors, ChoicePercent;
    bool Screen;  // the alternative is one transparent index, else any colour
  };
  const TCase cases[] = {
      {"flat screen", 3, 80, true},
      {"busy screen", 200, 30, true},
      {"two colours, any choices", 2, 50, false},
      {"many colours, any choices", 256, 90, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (size_t count : {size_t(1), size_t(2), size_t(7), size_t(1000), size_t(40000)}) {
      std::vector<uint8_t> indices(count), alternative(count);
      uint8_t colour = 0;
      for (size_t i = 0; i < count; ++i) {
        if (random() % 4 == 0) colour = uint8_t(random() % c.Colors);  // runs of one colour
        indices[i] = colour;
        const bool choice = random() % 100 < c.ChoicePercent;
        alternative[i] = !choice ? colour : c.Screen ? 255 : uint8_t(random() % c.Colors);
      }
      std::vector<uint8_t> fast = indices, plain = indices;
      const size_t runs = faithful::FewestRuns(fast.data(), alternative.data(), count);
      ASSERT_EQ(runs, FewestRunsPlain(plain.data(), alternative.data(), count)) << count;
      ASSERT_EQ(fast, plain) << count;
      size_t counted = 1;
      for (size_t i = 1; i < count; ++i) counted += fast[i] != fast[i - 1];
      EXPECT_EQ(runs, counted) << count;
    }
  }
}
