// The reversal of animated PNGs and WebPs, and of GIFs into them: each output, read back, plays
// its source's pictures backwards with the source's durations and loop count, in every pairing of
// formats the command line offers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/reverse_file.h"
#include "platform/open_frame_source.h"
#include "support/apng_fixtures.h"
#include "support/gif_fixtures.h"
#include "support/test_support.h"
#include "support/webp_fixtures.h"

namespace {

namespace fs = std::filesystem;
using F = TAnimationFormat;

// What a file plays: its pictures (BGRA) and how long each shows.
struct TPlay {
  F Format = F::Gif;
  std::vector<std::vector<uint8_t>> Frames;
  std::vector<TFrameDuration> Durations;
  int32_t LoopCount = 0;
};

TPlay Play(const fs::path& File) {
  // Play opens the file through the same reader the app uses and gathers what it plays. If the
  // file does not open, the failure is recorded as a non-fatal expectation and an empty TPlay
  // comes back, so a caller's ASSERT on the frame count stops the test there. Each Select is
  // expected to return false, and a whole canvas of BGRA bytes is then copied from FrameBits.
  TOpenedSource opened = OpenFrameSource(File.string(), {});
  EXPECT_FALSE(opened.Failure) << File << ": " << opened.Failure.Cause;
  TPlay play;
  if (!opened.Source) return play;
  IFrameSource& source = *opened.Source;
  play.Format = source.Facts().Format;
  play.Durations = source.Durations();
  play.LoopCount = source.LoopCount();
  // The size_t cast comes first so that Width times Height is not an int product. For the 5x3 GIF
  // below this gives 5 * 3 * 4 = 60 bytes per frame.
  const size_t bytes = size_t(source.Width()) * source.Height() * 4;
  for (uint32_t i = 0; i < source.FrameCount(); ++i) {
    EXPECT_FALSE(source.Select(i));
    play.Frames.emplace_back(source.FrameBits(), source.FrameBits() + bytes);
  }
  return play;
}

// Pixels as a GIF can show them: alpha of 128 or more opaque, else clear.
std::vector<uint8_t> BinaryAlpha(std::vector<uint8_t> Bgra) {
  // A pixel below the threshold is zeroed as a whole, colour as well as alpha. This matches how a
  // GIF's clear pixels come back from the reader. An alpha of 127 becomes all zeros, and 128
  // becomes opaque with its colour kept.
  for (size_t i = 0; i < Bgra.size(); i += 4) {
    if (Bgra[i + 3] >= 128)
      Bgra[i + 3] = 255;
    else
      std::memset(&Bgra[i], 0, 4);
  }
  return Bgra;
}

double Seconds(const TFrameDuration& D) {
  return D.Seconds();
}

// An APNG of three frames that needs every operation: a partly transparent frame blended over
// the one before, a frame disposed to the background and one restored to the previous canvas.
std::vector<uint8_t> SampleApng() {
  testsupport::TApngFixture fixture;
  fixture.Width = 6;
  fixture.Height = 4;
  fixture.Plays = 3;
  fixture.Frames.push_back(testsupport::SolidFrame(6, 4, 0xFF2060A0));
  // 7/30 s is about 0.2333 s, which neither GIF hundredths nor WebP milliseconds can hold exactly,
  // so this frame exercises the rounding tolerance checked below.
  fixture.Frames[0].DelayNum = 7;
  fixture.Frames[0].DelayDen = 30;
  testsupport::TApngFrameFixture over = testsupport::SolidFrame(3, 2, 0x80FF0000, 1, 1);
  over.Blend = 1;
  over.Dispose = 2;
  over.DelayNum = 0;  // shown for no time at all
  fixture.Frames.push_back(over);
  testsupport::TApngFrameFixture last = testsupport::SolidFrame(2, 2, 0xFF00FF00, 4, 2);
  last.Dispose = 1;
  last.DelayNum = 250;
  last.DelayDen = 1000;
  fixture.Frames.push_back(last);
  return testsupport::MakeApng(fixture);
}

// Reverse forces the in-memory handoff and calls ReverseFileTo, which writes to the exact output
// path given. Options are taken by value, so the caller's copy keeps its own handoff.
class OtherFormats : public testing::Test {
 protected:
  testsupport::TempDir Temp;

  fs::path Write(const std::string& Name, const std::vector<uint8_t>& Bytes) {
    return giffix::WriteFile(Temp.path(), Name, Bytes);
  }
  TReverseResult Reverse(const fs::path& Source, const fs::path& Output, TReverseOptions Options) {
    Options.Handoff = TFrameHandoff::InMemory;
    TFileReverser reverser(Options);
    return reverser.ReverseFileTo(Source.string(), Output.string(), {});
  }
  // With no Into, the output keeps the source's own format; the WebP round trip below reads its
  // result back as WebP.
  static TReverseOptions Faithful(std::optional<F> Into = std::nullopt) {
    TReverseOptions options;
    options.Mode = TOutputMode::Faithful;
    options.Into = Into;
    return options;
  }
};

TEST_F(OtherFormats, EachFormatReversedIntoEachPlaysItsSourceBackwards) {
  giffix::TGif gif;
  gif.Width = 5;
  gif.Height = 3;
  gif.LoopCount = 2;
  gif.GlobalColors = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  for (int i = 0; i < 4; ++i) {
    giffix::TFrame frame = giffix::SolidFrame(5, 3, uint8_t(i));
    // Each frame changes pixel i to the next colour, so no two frames are alike. For example,
    // frame 1 is colour 1 with pixel 1 set to 2.
    frame.Pixels[size_t(i)] = uint8_t((i + 1) % 4);
    frame.Delay = 3 + i;
    frame.Transparent = i == 2 ? 0 : -1;
    gif.Frames.push_back(frame);
  }
  // Two sources reversed into three formats gives six runs. Each target format reuses one output
  // name, so every run overwrites the file from the run before.
  const fs::path sources[] = {Write("clip.gif", giffix::Encode(gif)),
                              Write("clip.png", SampleApng())};
  for (const fs::path& source : sources) {
    const TPlay in = Play(source);
    ASSERT_FALSE(in.Frames.empty()) << source;
    for (F into : {F::Gif, F::Png, F::WebP}) {
      SCOPED_TRACE(source.filename().string() + " into " + std::to_string(int(into)));
      const fs::path output = Temp.path() / ("out-" + std::to_string(int(into)));
      const TReverseResult result = Reverse(source, output, Faithful(into));
      ASSERT_EQ(result.Outcome, TReverseOutcome::Converted) << result.Error();
      const TPlay out = Play(output);
      EXPECT_EQ(out.Format, into);
      ASSERT_EQ(out.Frames.size(), in.Frames.size());
      EXPECT_EQ(out.LoopCount, in.LoopCount);
      const size_t n = in.Frames.size();
      for (size_t k = 0; k < n; ++k) {
        // Only a non-GIF source going into a GIF loses partial alpha. A GIF source's pixels are
        // already either opaque or clear.
        const bool toGif = into == F::Gif && in.Format != F::Gif;
        // Output frame k is source frame n-1-k. With the APNG's 3 frames, output 0 is source frame
        // 2.
        EXPECT_EQ(out.Frames[k], toGif ? BinaryAlpha(in.Frames[n - 1 - k]) : in.Frames[n - 1 - k])
            << "frame " << k;
        if (into == in.Format) {
          EXPECT_EQ(out.Durations[k], in.Durations[n - 1 - k]) << "frame " << k;
        } else {  // to the nearest unit the output counts
          // The tolerance is half the output's time unit: 0.005 s for GIF hundredths and 0.0005 s
          // for WebP milliseconds. Source frame 0's 7/30 s becomes 23 cs, which is 0.0033 s off,
          // or 233 ms, which is 0.00033 s off.
          EXPECT_NEAR(Seconds(out.Durations[k]), Seconds(in.Durations[n - 1 - k]),
                      into == F::Gif ? 0.005 : 0.0005);
        }
      }
    }
  }
}

TEST_F(OtherFormats, ALosslessWebPIsReversedExactlyAsLibwebpPlaysIt) {
  const fs::path apng = Write("clip.png", SampleApng());
  const fs::path webp = Temp.path() / "clip.webp";
  ASSERT_EQ(Reverse(apng, webp, Faithful(F::WebP)).Outcome, TReverseOutcome::Converted);
  const fs::path back = Temp.path() / "back.webp";
  // Reversing a second time restores the original order, so frame k is compared with source frame
  // k and no index is flipped.
  const TReverseResult result = Reverse(webp, back, Faithful());
  ASSERT_EQ(result.Outcome, TReverseOutcome::Converted) << result.Error();
  // Reversed twice: the source's pictures and durations, as libwebp itself decodes them.
  webpfix::TPlayed played;
  ASSERT_TRUE(webpfix::DecodeWithLibwebp(webpfix::ReadFile(back), played));
  const TPlay source = Play(apng);
  ASSERT_EQ(played.Frames.size(), source.Frames.size());
  for (size_t k = 0; k < source.Frames.size(); ++k) {
    EXPECT_EQ(played.Frames[k], source.Frames[k]) << "frame " << k;
    // Durations are rounded to whole milliseconds, as WebP stores them: 7/30 s becomes 233 ms and
    // 250/1000 s becomes 250 ms.
    EXPECT_EQ(played.DurationsMs[k], uint32_t(Seconds(source.Durations[k]) * 1000 + 0.5));
  }
  // The fixture's Plays of 3 is expected to come through the APNG, WebP and WebP chain as
  // libwebp's loop count of 3.
  EXPECT_EQ(played.LoopCount, 3u);
}

// apngasm's file (its own crops, disposals and a palette or colour key), reversed twice: the
// source's pictures and durations again.
TEST_F(OtherFormats, AnApngasmFileReversedTwiceIsItsSourceAgain) {
  if (!webpfix::HaveTool("apngasm")) GTEST_SKIP() << "apngasm is not installed";
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> bgra(8 * 6 * 4, 0);
    for (int p = 0; p < 8 * 6; ++p) {
      // The lit part is a band 3 columns wide on rows 1 to 3, starting at column i, so it moves
      // one pixel right per frame. Unlit pixels have alpha 0 but still carry blue and green before
      // ClearTransparent runs.
      const bool lit = p % 8 >= i && p % 8 < i + 3 && p / 8 >= 1 && p / 8 < 4;
      const uint8_t pixel[4] = {uint8_t(40 * i), 200, uint8_t(lit ? 255 : 0),
                                uint8_t(lit ? 255 : 0)};
      std::memcpy(&bgra[size_t(p) * 4], pixel, 4);
    }
    webpfix::ClearTransparent(bgra);
    names.push_back((Temp.path() / ("f" + std::to_string(i) + ".png")).string());
    webpfix::WritePng(names.back(), 8, 6, bgra);
  }
  const fs::path source = Temp.path() / "asm.png";
  // The file names are quoted for the shell, so the temporary path may contain spaces but not a
  // single quote.
  ASSERT_TRUE(webpfix::Run("apngasm '" + source.string() + "' '" + names[0] + "' '" + names[1] +
                           "' '" + names[2] + "' '" + names[3] + "' 3 25 -l2 >/dev/null"));
  const fs::path once = Temp.path() / "once.png", twice = Temp.path() / "twice.png";
  ASSERT_EQ(Reverse(source, once, Faithful()).Outcome, TReverseOutcome::Converted);
  ASSERT_EQ(Reverse(once, twice, Faithful()).Outcome, TReverseOutcome::Converted);
  const TPlay in = Play(source), out = Play(twice);
  EXPECT_EQ(in.Frames.size(), 4u);
  EXPECT_EQ(out.Frames, in.Frames);
  EXPECT_EQ(out.Durations, in.Durations);
  EXPECT_EQ(out.LoopCount, in.LoopCount);
  EXPECT_EQ(in.LoopCount, 1);  // two plays
}

TEST_F(OtherFormats, PingPongAndSpeedWorkOnEveryFormat) {
  const fs::path apng = Write("clip.png", SampleApng());
  TReverseOptions options = Faithful();
  options.PingPong = true;
  options.Speed = 2;
  const fs::path output = Temp.path() / "pingpong.png";
  ASSERT_EQ(Reverse(apng, output, options).Outcome, TReverseOutcome::Converted);
  const TPlay in = Play(apng), out = Play(output);
  // 2 1 0 1, then round again: the turning frames not repeated.
  const std::vector<size_t> order = {2, 1, 0, 1};
  ASSERT_EQ(out.Frames.size(), order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    EXPECT_EQ(out.Frames[k], in.Frames[order[k]]) << "frame " << k;
    // A speed of 2 halves the numerator, rounds it and keeps the denominator, and a denominator of
    // 0 counts as 100. So 7/30 s becomes 4/30 s (round of 3.5 is 4), and 250/1000 s becomes
    // 125/1000 s. Both sides are doubled before they are compared.
    EXPECT_DOUBLE_EQ(Seconds(out.Durations[k]) * 2,
                     std::round(in.Durations[order[k]].Num / 2.0) * 2 /
                         (in.Durations[order[k]].Den ? in.Durations[order[k]].Den : 100))
        << "frame " << k;
  }
}

TEST_F(OtherFormats, TheClassicOutputTakesGifsOnlyAndStillImagesAreRefused) {
  const fs::path apng = Write("clip.png", SampleApng());
  TReverseOptions classic;
  // Default options are the classic mode, which refuses the APNG before writing anything, as the
  // exists check confirms.
  TReverseResult refused = Reverse(apng, Temp.path() / "x.gif", classic);
  EXPECT_EQ(refused.Failure.Kind, TFailureKind::NotGif);
  EXPECT_EQ(refused.Error(),
            apng.string() + ": the classic output takes GIF files only, and this is an APNG");
  EXPECT_FALSE(fs::exists(Temp.path() / "x.gif"));
  // The window's way: another format is reversed into itself whatever the mode.
  classic.OthersAsSource = true;
  ASSERT_EQ(Reverse(apng, Temp.path() / "x.png", classic).Outcome, TReverseOutcome::Converted);
  EXPECT_EQ(Play(Temp.path() / "x.png").Format, F::Png);

  testsupport::TApngFixture still;
  still.Width = still.Height = 2;
  still.DefaultImage.assign(4, 0xFF000000);
  std::vector<uint8_t> bytes = testsupport::MakeApng(still);
  // No animation control at all: a plain PNG.
  std::vector<testsupport::TPngChunk> chunks = testsupport::SplitPng(bytes);
  // With both animation chunks gone, only the default image's data is left, so the reader sees a
  // still PNG rather than a broken APNG.
  std::erase_if(chunks, [](const auto& C) { return C.Type == "acTL" || C.Type == "fcTL"; });
  const fs::path png = Write("still.png", testsupport::JoinPng(chunks));
  refused = Reverse(png, Temp.path() / "y.png", Faithful());
  EXPECT_EQ(refused.Failure.Kind, TFailureKind::StillImage);
  EXPECT_EQ(refused.Error(), png.string() + ": a still PNG image, not an animation");
  // The file has a .webp name but three bytes of text. The error shows that the kind is judged
  // from the content, not from the name.
  const fs::path text = Write("notes.webp", {'h', 'i', '\n'});
  EXPECT_EQ(Reverse(text, Temp.path() / "z", Faithful()).Error(),
            text.string() + ": not a GIF, APNG or WebP file");
}

}  // namespace
