// The animated WebP writer, checked by libwebp's own decoder: a reversed lossless animation plays
// the source's frames backwards pixel for pixel with its durations reversed, its loop count and
// background kept, and reversing twice gives the source back; lossy output keeps every frame at
// least kWebPMinimumPsnr from the source's; a GIF converted plays as the GIF does.
#include "app/core/webp_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/imaging.h"
#include "platform/webp_reader.h"
#include "support/test_support.h"
#include "support/webp_fixtures.h"

namespace {

namespace fs = std::filesystem;
using webpfix::TPlayed;

// Skips the test unless img2webp, webpmux and gif2webp are all found. The do-while wrapper makes
// it one statement, so it can follow an unbraced if. GTEST_SKIP only returns from the function it
// is in, so the macro has to sit in the test body itself.
#define REQUIRE_TOOLS()                                                                       \
  do {                                                                                        \
    if (!webpfix::HaveTool("img2webp") || !webpfix::HaveTool("webpmux") ||                    \
        !webpfix::HaveTool("gif2webp"))                                                       \
      GTEST_SKIP() << "img2webp, gif2webp and webpmux (Debian package webp) are needed here"; \
  } while (0)

// Frames to write, each with its duration, as an engine hands them over.
struct TFrameList {
  // Each entry of Frames holds Width * Height * 4 bytes, since Reversed copies exactly that many.
  // Durations runs parallel to Frames, one entry per frame.
  uint32_t Width = 0, Height = 0;
  std::vector<std::vector<uint8_t>> Frames;
  std::vector<TFrameDuration> Durations;
};

// Drives the encoder in the order it needs: Begin with the setup, then Header, then Plan and
// Encode for each frame in index order, then Trailer. The byte runs are joined into one file.
// GifLoop is the GIF-style loop count, which the encoder converts itself.
std::vector<uint8_t> Write(const TFrameList& List, int32_t GifLoop, uint32_t Background,
                           bool Lossless, float Quality = kWebPLossyQuality) {
  TWebPSettings settings;
  settings.Durations = List.Durations;
  settings.Background = Background;
  settings.Lossless = Lossless;
  settings.Quality = Quality;
  TWebPEncoder encoder(settings);
  TEncodeSetup setup;
  setup.ScreenWidth = List.Width;
  setup.ScreenHeight = List.Height;
  setup.FrameCount = uint32_t(List.Frames.size());
  setup.LoopCount = GifLoop;
  encoder.Begin(setup);
  std::vector<uint8_t> out = encoder.Header();
  for (uint32_t k = 0; k < List.Frames.size(); ++k) {
    // The frame only borrows List's pixels, so List must outlive the Encode of each job.
    TComposedFrame frame{List.Width, List.Height, List.Frames[k].data(), k, 0};
    auto job = encoder.Plan(frame, k);
    const std::vector<uint8_t> bytes = encoder.Encode(*job);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  const std::vector<uint8_t> trailer = encoder.Trailer();
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// The reader's frames from the last to the first, with their durations.
TFrameList Reversed(TWebPReader& Reader) {
  // Walks k from FrameCount - 1 down to 0. The test in `k-- > 0` keeps the unsigned counter from
  // wrapping: with 3 frames it sees 3, 2 and 1 and leaves k at 2, 1 and 0, and at 0 it stops. Each
  // frame's pixels are copied into the list before the next Select.
  TFrameList list{Reader.Width(), Reader.Height(), {}, {}};
  const std::vector<TFrameDuration> durations = Reader.Durations();
  for (uint32_t k = Reader.FrameCount(); k-- > 0;) {
    EXPECT_FALSE(Reader.Select(k));
    list.Frames.emplace_back(Reader.FrameBits(),
                             Reader.FrameBits() + size_t(Reader.Width()) * Reader.Height() * 4);
    list.Durations.push_back(durations[k]);
  }
  return list;
}

// What Bytes reversed by the reader and the encoder plays, the source's facts kept.
std::vector<uint8_t> ReverseWebP(const std::vector<uint8_t>& Bytes) {
  TWebPReader reader;
  // A TFailure that tests false means success. On failure the error is reported and no bytes are
  // returned.
  const TFailure loaded = reader.LoadMemory(Bytes.data(), Bytes.size());
  EXPECT_FALSE(loaded) << loaded.Cause;
  if (loaded) return {};
  // Passes on the source's loop count, background and lossless flag, so only the order of the
  // frames changes.
  return Write(Reversed(reader), reader.LoopCount(), reader.Facts().WebPBackground,
               reader.Facts().WebPLossless);
}

// Reverses frames and durations together, so each frame keeps its own duration. Played is taken by
// value, so the caller's copy stays as it was.
TPlayed Backwards(TPlayed Played) {
  std::reverse(Played.Frames.begin(), Played.Frames.end());
  std::reverse(Played.DurationsMs.begin(), Played.DurationsMs.end());
  return Played;
}

void ExpectSamePlay(const TPlayed& Got, const TPlayed& Want) {
  // Both plays go through webpfix::Merged before anything is compared, so they are judged in the
  // same form.
  const TPlayed got = webpfix::Merged(Got), want = webpfix::Merged(Want);
  EXPECT_EQ(got.Width, want.Width);
  EXPECT_EQ(got.Height, want.Height);
  EXPECT_EQ(got.LoopCount, want.LoopCount);
  EXPECT_EQ(got.Background, want.Background);
  EXPECT_EQ(got.DurationsMs, want.DurationsMs);
  ASSERT_EQ(got.Frames.size(), want.Frames.size());
  for (size_t k = 0; k < got.Frames.size(); ++k)
    EXPECT_TRUE(got.Frames[k] == want.Frames[k]) << "frame " << k;
}

// Channel 0 rings with r, the distance to a centre shifted 3*K pixels right. Channel 1 ramps with
// x and channel 2 with y. For W=40, H=30, K=0 the centre is (20,15). The pixel (20,15) gets 128 in
// channel 0. With Alpha set, (3,15) has r=17 > 15 and gets alpha 140, and (0,15) has r=20 > 19 and
// gets alpha 0.
std::vector<uint8_t> Gradient(uint32_t W, uint32_t H, int K, bool Alpha) {
  std::vector<uint8_t> px(size_t(W) * H * 4);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* p = &px[(size_t(y) * W + x) * 4];
      const double r = std::hypot(double(x) - W / 2.0 - K * 3, double(y) - H / 2.0);
      p[0] = uint8_t(128 + 100 * std::sin(r / 5 + K));
      p[1] = uint8_t(x * 255 / W);
      p[2] = uint8_t(y * 255 / H);
      p[3] = Alpha && r > double(H) / 2 ? (r > double(H) / 2 + 4 ? 0 : 140) : 255;
    }
  webpfix::ClearTransparent(px);
  return px;
}

struct TSource {
  std::string Name;
  std::vector<uint8_t> Bytes;
};

// Animations made by the tools: lossless with alpha, zero durations, a loop count and a
// background by img2webp and webpmux; gif2webp's of corpus GIFs.
std::vector<TSource> LosslessSources(const fs::path& Dir) {
  std::vector<TSource> sources;
  // Five 40x30 gradients with their own durations. webpmux then changes durations and sets a
  // background. The && chain drops this source if any of the three commands fails.
  std::string command = "img2webp -loop 3 -lossless";
  const uint32_t durations[] = {40, 90, 10, 250, 60};
  for (int k = 0; k < 5; ++k) {
    const fs::path png = Dir / ("g" + std::to_string(k) + ".png");
    webpfix::WritePng(png, 40, 30, Gradient(40, 30, k % 3, true));
    command += " -d " + std::to_string(durations[k]) + " " + png.string();
  }
  const fs::path made = Dir / "made.webp", edited = Dir / "edited.webp";
  if (webpfix::Run(command + " -o " + made.string()) &&
      webpfix::Run("webpmux -duration 0,2 " + made.string() + " -o " + edited.string()) &&
      webpfix::Run("webpmux -set bgcolor 200,10,20,30 " + edited.string() + " -o " +
                   edited.string()))
    sources.push_back({"img2webp", webpfix::ReadFile(edited)});
  // Corpus GIFs are only used when a corpus folder is configured.
  if (!testsupport::CorpusDir().empty())
    for (const char* gif : {"real/advi/advilogo.anim.gif", "real/congruity/throbber.gif",
                            "real/libelementary-data/fire.gif"}) {
      // Every conversion writes the same path, so each result is read into memory before the next
      // overwrites it.
      const fs::path out = Dir / "gif.webp";
      if (webpfix::Run("gif2webp -quiet " + (testsupport::CorpusDir() / gif).string() + " -o " +
                       out.string()))
        sources.push_back({gif, webpfix::ReadFile(out)});
    }
  return sources;
}

TEST(WebPEncoder, ReversesLosslessAnimationsExactly) {
  REQUIRE_TOOLS();
  testsupport::TempDir dir;
  const std::vector<TSource> sources = LosslessSources(dir.path());
  // Either the tool-made source or a corpus GIF must have been produced, or the test has nothing
  // to check.
  ASSERT_FALSE(sources.empty());
  for (const TSource& source : sources) {
    SCOPED_TRACE(source.Name);
    TPlayed forward, backward, again;
    ASSERT_TRUE(webpfix::DecodeWithLibwebp(source.Bytes, forward));
    const std::vector<uint8_t> reversed = ReverseWebP(source.Bytes);
    ASSERT_TRUE(webpfix::DecodeWithLibwebp(reversed, backward));
    EXPECT_TRUE(IsAnimatedWebP(reversed.data(), reversed.size()));
    ExpectSamePlay(backward, Backwards(forward));
    // Reversing the reversed file must give back exactly what the source plays.
    ASSERT_TRUE(webpfix::DecodeWithLibwebp(ReverseWebP(reversed), again));
    ExpectSamePlay(again, forward);
  }
}

// A frame of zero duration stays, and so does a frame that only repeats the one before it
// (merged, its time added) or a one-frame animation, which stays an animation.
TEST(WebPEncoder, KeepsTheTimelineOfRepeatsAndSingleFrames) {
  const uint32_t w = 16, h = 12;
  const std::vector<uint8_t> a = Gradient(w, h, 0, true), b = Gradient(w, h, 2, false);
  const struct {
    const char* Name;
    std::vector<std::vector<uint8_t>> Frames;
    std::vector<uint32_t> Cs;
  } cases[] = {
      {"zero_durations", {a, b, a, b}, {0, 7, 0, 3}},
      {"repeats", {a, a, b, b, b, a}, {5, 6, 7, 0, 9, 10}},
      {"one_frame", {b}, {25}},
      {"all_the_same", {a, a, a}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFrameList list{w, h, c.Frames, {}};
    TPlayed want;
    // Durations are given as hundredths, so 7 becomes 70 ms. The background passed to Write must
    // come out unchanged, and loop 0 gives 0 plays.
    want.Width = w, want.Height = h, want.LoopCount = 0, want.Background = 0x80FF0000;
    for (size_t k = 0; k < c.Frames.size(); ++k) {
      list.Durations.push_back({c.Cs[k], 100});
      want.Frames.push_back(c.Frames[k]);
      want.DurationsMs.push_back(c.Cs[k] * 10);
    }
    const std::vector<uint8_t> bytes = Write(list, 0, 0x80FF0000, true);
    EXPECT_TRUE(IsAnimatedWebP(bytes.data(), bytes.size()));
    TPlayed got;
    ASSERT_TRUE(webpfix::DecodeWithLibwebp(bytes, got));
    ExpectSamePlay(got, want);
  }
}

// The lossy output against every source frame: the frame libwebp shows at the time the source
// frame starts, at least kWebPMinimumPsnr from it.
void ExpectFaithfulLossy(const TFrameList& Source, const std::vector<uint8_t>& Bytes) {
  TPlayed got;
  ASSERT_TRUE(webpfix::DecodeWithLibwebp(Bytes, got));
  // Both lists of start times begin at 0 and end at the total length, so the two totals must
  // agree.
  const std::vector<uint32_t> sourceStarts = WebPTimestamps(Source.Durations);
  std::vector<uint32_t> starts(1, 0);
  for (uint32_t d : got.DurationsMs) starts.push_back(starts.back() + d);
  EXPECT_EQ(starts.back(), sourceStarts.back());
  for (size_t k = 0; k < Source.Frames.size(); ++k) {
    // Frames of zero duration are never on screen, so they are skipped.
    if (Source.Durations[k].Num == 0) continue;
    // Finds the frame on screen when source frame k starts. If the output's durations are {100,
    // 70}, starts is {0, 100, 170}. A source start of 100 makes upper_bound point at 170, index 2,
    // so frame 1 is shown.
    const size_t shown =
        size_t(std::upper_bound(starts.begin(), starts.end(), sourceStarts[k]) - starts.begin()) -
        1;
    // starts has one more entry than there are frames, so a source start equal to the total length
    // would land past the last frame.
    ASSERT_LT(shown, got.Frames.size());
    const double psnr = webpfix::Psnr(Source.Frames[k], got.Frames[shown]);
    EXPECT_GE(psnr, kWebPMinimumPsnr) << "frame " << k;
  }
}

TEST(WebPEncoder, KeepsLossyFramesCloseToTheSource) {
  REQUIRE_TOOLS();
  testsupport::TempDir dir;
  std::vector<TSource> sources;
  // Photographic and drawn content, lossy and lossless at the source, some with alpha.
  std::string command = "img2webp -lossy -q 85";
  for (int k = 0; k < 6; ++k) {
    const fs::path png = dir.path() / ("l" + std::to_string(k) + ".png");
    webpfix::WritePng(png, 64, 48, Gradient(64, 48, k, k % 2 == 0));
    command += " -d 80 " + png.string();
  }
  ASSERT_TRUE(webpfix::Run(command + " -o " + (dir.path() / "lossy.webp").string()));
  sources.push_back({"img2webp lossy", webpfix::ReadFile(dir.path() / "lossy.webp")});
  for (TSource& s : LosslessSources(dir.path())) sources.push_back(std::move(s));
  if (!testsupport::CorpusDir().empty())
    for (const char* gif :
         {"real/image-rs-image-gif/moon_impact.gif", "real/advi/advilogo.anim.gif"}) {
      const fs::path out = dir.path() / "lossy-gif.webp";
      if (webpfix::Run("gif2webp -quiet -lossy " + (testsupport::CorpusDir() / gif).string() +
                       " -o " + out.string()))
        sources.push_back({std::string(gif) + " lossy", webpfix::ReadFile(out)});
    }
  for (const TSource& source : sources) {
    SCOPED_TRACE(source.Name);
    TWebPReader reader;
    ASSERT_FALSE(reader.LoadMemory(source.Bytes.data(), source.Bytes.size()));
    const TFrameList reversed = Reversed(reader);
    // Lossy output, background 0, default quality.
    ExpectFaithfulLossy(reversed, Write(reversed, reader.LoopCount(), 0, false));
  }
}

// A GIF written as a lossless WebP plays its composed frames at its delays, ten milliseconds a
// hundredth, its loop count as plays.
TEST(WebPEncoder, ConvertsGifFramesExactly) {
  KESTRINE_REQUIRE_CORPUS();
  for (const char* gif : {"real/congruity/throbber.gif", "real/advi/advilogo.anim.gif",
                          "real/libjxl-testdata/traffic_light.gif"}) {
    SCOPED_TRACE(gif);
    TGPImage image((testsupport::CorpusDir() / gif).string());
    ASSERT_EQ(image.GetLastStatus(), Ok) << image.LastError();
    TFrameList list{image.GetWidth(), image.GetHeight(), {}, {}};
    TPlayed want;
    want.Width = list.Width, want.Height = list.Height, want.Background = 0xFFFFFFFF;
    // The raw GIF loop count goes to Write, while the expected play count goes through
    // WebPLoopCount.
    want.LoopCount = WebPLoopCount(image.LoopCount());
    const std::vector<uint32_t> delays = image.FrameDelays();
    for (uint32_t k = 0; k < delays.size(); ++k) {
      ASSERT_EQ(image.SelectActiveFrame(FrameDimensionTime, k), Ok);
      list.Frames.emplace_back(image.FrameBits(),
                               image.FrameBits() + size_t(list.Width) * list.Height * 4);
      list.Durations.push_back({delays[k], 100});
      want.Frames.push_back(list.Frames.back());
      want.DurationsMs.push_back(delays[k] * 10);
    }
    TPlayed got;
    ASSERT_TRUE(webpfix::DecodeWithLibwebp(Write(list, image.LoopCount(), 0xFFFFFFFF, true), got));
    ExpectSamePlay(got, want);
  }
}

// Each stamp is the running sum of Num/Den seconds, rounded to whole milliseconds. Thirds give
// 333.3, 666.7 and 1000, which round to 333, 667 and 1000. A denominator of 0 counts as 100, so
// 5/0 gives 50 ms. A frame of 65535 seconds is capped at 16777215 ms, and the next second adds
// 1000.
TEST(WebPEncoder, TimestampsAreTheRoundedRunningSum) {
  const struct {
    const char* Name;
    std::vector<TFrameDuration> Durations;
    std::vector<uint32_t> Stamps;
  } cases[] = {
      {"centiseconds", {{10, 100}, {0, 100}, {7, 100}}, {0, 100, 100, 170}},
      {"milliseconds", {{33, 1000}, {1, 1000}}, {0, 33, 34}},
      {"thirds add up", {{1, 3}, {1, 3}, {1, 3}}, {0, 333, 667, 1000}},
      {"denominator 0 is 100", {{5, 0}}, {0, 50}},
      {"at most 2^24 - 1 ms a frame", {{65535, 1}, {1, 1}}, {0, 16777215, 16778215}},
  };
  for (const auto& c : cases) EXPECT_EQ(WebPTimestamps(c.Durations), c.Stamps) << c.Name;
}

// GIF loop 0 stays 0, and -1 gives one play. Any other count n becomes n + 1 plays, capped at
// 65535, so 65534, 65535 and INT32_MAX all give 65535.
TEST(WebPEncoder, LoopCountsBecomePlays) {
  const std::pair<int32_t, uint32_t> cases[] = {
      {0, 0}, {-1, 1}, {1, 2}, {4, 5}, {65534, 65535}, {65535, 65535}, {INT32_MAX, 65535}};
  for (auto [gif, plays] : cases) EXPECT_EQ(WebPLoopCount(gif), plays) << gif;
}

}  // namespace
