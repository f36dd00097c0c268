#include "app/core/reverse_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "app/core/whole_frame_encoder.h"
#include "app/reverse_fixtures.h"
#include "platform/gif_source.h"
#include "platform/imaging.h"
#include "support/gif_fixtures.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using revtest::BadInputs;
using revtest::Concat;
using revtest::FiveFrames;
using revtest::OneSolidFrame;
using revtest::OverBlack;
using revtest::Repeated;
using revtest::TBadInput;

// The GIF source the reverser holds.
const TGifFrameSource& GifSource(const TFileReverser& Reverser) {
  return dynamic_cast<const TGifFrameSource&>(*Reverser.FrameSource());
}

size_t DistinctColours(const std::vector<uint32_t>& Pixels) {
  std::vector<uint32_t> v = Pixels;
  std::sort(v.begin(), v.end());
  return size_t(std::unique(v.begin(), v.end()) - v.begin());
}

struct TCall {
  std::vector<std::string> Texts;
  std::vector<std::pair<uint32_t, uint32_t>> Progress;
  int Pumps = 0;
  int Polls = 0;
};

// Hooks that record every call; the cancel flag rises once CancelAfter frames are done.
TReverseHooks Recording(TCall& Call, int CancelAfter = -1) {
  TReverseHooks hooks;
  hooks.SetFrameText = [&Call](const std::string& Text) { Call.Texts.push_back(Text); };
  hooks.ProcessMessages = [&Call] { ++Call.Pumps; };
  hooks.CancelRequested = [&Call, CancelAfter] {
    ++Call.Polls;
    return CancelAfter >= 0 && Call.Pumps >= CancelAfter;
  };
  hooks.FrameProgress = [&Call](uint32_t Done, uint32_t Total) {
    Call.Progress.emplace_back(Done, Total);
  };
  return hooks;
}

class ReverseFileTest : public ::testing::TestWithParam<TFrameHandoff> {
 protected:
  void SetUp() override {
    for (const char* d : {"in", "out", "scratch"}) fs::create_directory(Dir.path() / d);
  }
  fs::path In() const { return Dir.path() / "in"; }
  fs::path Out() const { return Dir.path() / "out"; }

  TReverseOptions Options(TFrameHandoff Handoff) const {
    TReverseOptions o;
    o.Handoff = Handoff;
    o.PngEncoderClsid = KestrinePngEncoderClsid;
    o.ScratchFolder = (Dir.path() / "scratch").string();
    return o;
  }

  TReverseResult Reverse(const fs::path& Source, TFrameHandoff Handoff,
                         const TReverseHooks& Hooks = {}, const fs::path& Folder = {}) {
    TFileReverser reverser(Options(Handoff));
    return reverser.ReverseFile(Source.string(), (Folder.empty() ? Out() : Folder).string(), Hooks);
  }

  // The output's bytes, after checking that it converted.
  std::vector<uint8_t> Converted(const fs::path& Source, TFrameHandoff Handoff) {
    TReverseResult r = Reverse(Source, Handoff);
    EXPECT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    return revtest::ReadBytes(r.OutputPath);
  }

  testsupport::TempDir Dir;
};

INSTANTIATE_TEST_SUITE_P(Handoffs, ReverseFileTest,
                         ::testing::Values(TFrameHandoff::ScratchPng, TFrameHandoff::InMemory),
                         [](const auto& Info) {
                           return Info.param == TFrameHandoff::ScratchPng ? "ScratchPng"
                                                                          : "InMemory";
                         });

TEST_P(ReverseFileTest, WritesTheComposedFramesLastToFirstLoopingForever) {
  const giffix::TGif gif = FiveFrames();
  const fs::path source = giffix::WriteFile(In(), "clip.gif", giffix::Encode(gif));
  TCall call;
  TReverseResult r = Reverse(source, GetParam(), Recording(call));
  ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  EXPECT_EQ(r.OutputPath, (Out() / "Reverse-clip.gif").string());
  EXPECT_EQ(revtest::Listing(Out()), std::vector<std::string>{"Reverse-clip.gif"});

  EXPECT_THAT(call.Texts, ElementsAre("Total 5 Frames", "1/5Frame", "2/5Frame", "3/5Frame",
                                      "4/5Frame", "5/5Frame"));
  EXPECT_EQ(call.Pumps, 5);
  EXPECT_EQ(call.Polls, 5);
  EXPECT_EQ(call.Progress.front(), std::make_pair(0u, 5u));
  EXPECT_EQ(call.Progress.back(), std::make_pair(5u, 5u));

  const std::vector<uint8_t> bytes = revtest::ReadBytes(r.OutputPath);
  EXPECT_EQ(revtest::Signature(bytes), "GIF89a");
  EXPECT_EQ(bytes.back(), 0x3B);
  revtest::TSlurped out = revtest::Slurp(r.OutputPath);
  EXPECT_EQ(out->SWidth, 9);
  EXPECT_EQ(out->SHeight, 7);
  EXPECT_EQ(out->SColorMap, nullptr);
  ASSERT_EQ(out->ImageCount, 5);
  const auto expected = OverBlack(gif);
  for (int k = 0; k < 5; ++k) {
    const SavedImage& image = out->SavedImages[k];
    EXPECT_EQ(image.ImageDesc.Left, 0);
    EXPECT_EQ(image.ImageDesc.Top, 0);
    EXPECT_EQ(image.ImageDesc.Width, 9);
    EXPECT_EQ(image.ImageDesc.Height, 7);
    ASSERT_NE(image.ImageDesc.ColorMap, nullptr);
    EXPECT_EQ(image.ImageDesc.ColorMap->ColorCount, 256);
    EXPECT_EQ(revtest::ImageRGB(out.get(), k), expected[4 - k]) << "output frame " << k;
    // No delay, disposal or transparency of its own: frame 0 carries the looping block only.
    if (k == 0) {
      ASSERT_EQ(image.ExtensionBlockCount, 2);
      EXPECT_EQ(image.ExtensionBlocks[0].Function, APPLICATION_EXT_FUNC_CODE);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(image.ExtensionBlocks[0].Bytes), 11),
                "NETSCAPE2.0");
      EXPECT_EQ(image.ExtensionBlocks[1].Function, CONTINUE_EXT_FUNC_CODE);
      ASSERT_EQ(image.ExtensionBlocks[1].ByteCount, 3);
      EXPECT_EQ(
          std::vector<uint8_t>(image.ExtensionBlocks[1].Bytes, image.ExtensionBlocks[1].Bytes + 3),
          std::vector<uint8_t>({1, 0, 0}));
    } else {
      EXPECT_EQ(image.ExtensionBlockCount, 0) << "output frame " << k;
    }
  }
}

TEST_P(ReverseFileTest, OneFrameGivesOneLoopingFrame) {
  giffix::TGif gif;
  gif.Width = gif.Height = 3;
  gif.GlobalColors = {0x102030, 0x405060};
  gif.Frames.push_back(giffix::SolidFrame(3, 3, 1));
  const fs::path source = giffix::WriteFile(In(), "one.gif", giffix::Encode(gif));
  TCall call;
  TReverseResult r = Reverse(source, GetParam(), Recording(call));
  ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  EXPECT_THAT(call.Texts, ElementsAre("Total 1 Frames", "1/1Frame"));
  revtest::TSlurped out = revtest::Slurp(r.OutputPath);
  ASSERT_EQ(out->ImageCount, 1);
  EXPECT_EQ(out->SavedImages[0].ExtensionBlockCount, 2);
  EXPECT_EQ(revtest::ImageRGB(out.get(), 0), std::vector<uint32_t>(9, 0x405060));
}

// Random animations with every disposal, transparency, partial and out-of-screen rectangles and
// interlacing: both handoffs give the same bytes, and every frame that has no more colours than a
// palette holds comes out exactly as composed.
TEST(ReverseFileHandoffs, GiveTheSameBytesAndTheComposedFrames) {
  testsupport::TempDir dir;
  std::mt19937 rng(20240611);
  int exactFrames = 0;
  for (int n = 0; n < 4; ++n) {
    const giffix::TGif gif = giffix::RandomAnimation(rng, 6 + 3 * n, 23 + 11 * n, 17 + 5 * n);
    const fs::path source =
        giffix::WriteFile(dir.path(), "anim" + std::to_string(n) + ".gif", giffix::Encode(gif));
    std::vector<std::vector<uint8_t>> bytes;
    for (TFrameHandoff handoff : {TFrameHandoff::ScratchPng, TFrameHandoff::InMemory}) {
      TReverseOptions o;
      o.Handoff = handoff;
      o.PngEncoderClsid = KestrinePngEncoderClsid;
      o.ScratchFolder = dir.path().string();
      fs::path out = dir.path() / (handoff == TFrameHandoff::InMemory ? "mem" : "png");
      fs::create_directories(out);
      TReverseResult r = TFileReverser(o).ReverseFile(source.string(), out.string(), {});
      ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
      bytes.push_back(revtest::ReadBytes(r.OutputPath));
    }
    ASSERT_EQ(bytes[0], bytes[1]) << "animation " << n;

    const auto expected = OverBlack(gif);
    revtest::TSlurped out =
        revtest::Slurp(dir.path() / "mem" / source.filename().string().insert(0, "Reverse-"));
    const int frames = int(expected.size());
    ASSERT_EQ(out->ImageCount, frames);
    for (int k = 0; k < frames; ++k) {
      const auto& want = expected[size_t(frames - 1 - k)];
      if (DistinctColours(want) > 256) continue;
      EXPECT_EQ(revtest::ImageRGB(out.get(), k), want) << "animation " << n << " frame " << k;
      ++exactFrames;
    }
  }
  EXPECT_GT(exactFrames, 20);
}

// A cancel seen at the poll before a frame writes nothing and leaves an earlier output alone; one
// that comes only after the last frame is too late to stop the file.
TEST_P(ReverseFileTest, CancelWritesNothingAndKeepsAnEarlierOutput) {
  const fs::path source = giffix::WriteFile(In(), "clip.gif", giffix::Encode(FiveFrames()));
  const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  for (int after : {0, 1, 4}) {
    SCOPED_TRACE(after);
    revtest::WriteBytes(Out() / "Reverse-clip.gif", earlier);
    TCall call;
    TReverseResult r = Reverse(source, GetParam(), Recording(call, after));
    EXPECT_EQ(r.Outcome, TReverseOutcome::Cancelled);
    EXPECT_EQ(revtest::ReadBytes(Out() / "Reverse-clip.gif"), earlier);
    EXPECT_EQ(revtest::Listing(Out()), std::vector<std::string>{"Reverse-clip.gif"});
    ASSERT_EQ(call.Texts.size(), size_t(after + 1));
    EXPECT_EQ(call.Texts.front(), "Total 5 Frames");
    for (int k = 1; k <= after; ++k)
      EXPECT_EQ(call.Texts[size_t(k)], std::to_string(k) + "/5Frame");
    EXPECT_EQ(call.Polls, after + 1);
  }
  TCall call;
  TReverseResult r = Reverse(source, GetParam(), Recording(call, 5));
  EXPECT_EQ(r.Outcome, TReverseOutcome::Converted);
  EXPECT_NE(revtest::ReadBytes(Out() / "Reverse-clip.gif"), earlier);
}

TEST_P(ReverseFileTest, AnExistingOutputIsReplacedAndOutputsCanBeReversedAgain) {
  const fs::path source = giffix::WriteFile(In(), "clip.gif", giffix::Encode(FiveFrames()));
  revtest::WriteBytes(Out() / "Reverse-clip.gif", std::vector<uint8_t>(100000, 'x'));
  TReverseResult first = Reverse(source, GetParam());
  ASSERT_EQ(first.Outcome, TReverseOutcome::Converted) << first.Error();
  EXPECT_EQ(revtest::Slurp(first.OutputPath)->ImageCount, 5);
  EXPECT_LT(fs::file_size(first.OutputPath), 100000u);

  TReverseResult second = Reverse(first.OutputPath, GetParam());
  ASSERT_EQ(second.Outcome, TReverseOutcome::Converted) << second.Error();
  EXPECT_EQ(second.OutputPath, (Out() / "Reverse-Reverse-clip.gif").string());
  // Reversed twice, the frames are back in the source's order.
  const auto expected = OverBlack(FiveFrames());
  revtest::TSlurped twice = revtest::Slurp(second.OutputPath);
  ASSERT_EQ(twice->ImageCount, 5);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(revtest::ImageRGB(twice.get(), k), expected[size_t(k)]);
}

TEST(ReverseOutputPath, JoinsFolderPrefixAndFileName) {
  EXPECT_EQ(ReverseOutputPath("/in/clip.gif", "/out"), "/out/Reverse-clip.gif");
  EXPECT_EQ(ReverseOutputPath("/in/clip.gif", "/out/"), "/out//Reverse-clip.gif");
  EXPECT_EQ(ReverseOutputPath("clip.gif", "."), "./Reverse-clip.gif");
}

// ---------------------------------------------------------------------------------------------
// Files that cannot be converted

TEST_P(ReverseFileTest, BadInputFailsNamingFileAndCauseAndWritesNothing) {
  for (const TBadInput& c : BadInputs()) {
    SCOPED_TRACE(c.Name);
    const fs::path source = In() / c.Name;
    if (!c.Missing) revtest::WriteBytes(source, c.Bytes);
    const std::vector<uint8_t> earlier = {'o', 'l', 'd'};
    revtest::WriteBytes(Out() / ("Reverse-" + c.Name), earlier);
    TCall call;
    TReverseResult r = Reverse(source, GetParam(), Recording(call));
    EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
    EXPECT_THAT(r.Error(), StartsWith(source.string() + ": "));
    EXPECT_THAT(r.Error(), HasSubstr(c.Cause));
    EXPECT_EQ(r.Failure.Kind, c.Failure);
    EXPECT_EQ(r.Failure.Errno, c.Errno);
    EXPECT_EQ(r.Failure.File, source.string());
    EXPECT_EQ(r.Failure.OutOfBudget(), c.Failure == TFailureKind::Memory);
    EXPECT_EQ(call.Pumps, 0);
    EXPECT_EQ(revtest::ReadBytes(Out() / ("Reverse-" + c.Name)), earlier);
    fs::remove(Out() / ("Reverse-" + c.Name));
    EXPECT_TRUE(revtest::Listing(Out()).empty());
  }
}

// What browsers play converts: a file that lacks only its trailer, or has junk after its last
// frame, gives the same output as the clean file.
TEST_P(ReverseFileTest, FilesBrowsersPlayConvertLikeTheCleanFile) {
  const std::vector<uint8_t> clean = giffix::Encode(FiveFrames());
  const std::vector<uint8_t> expected =
      Converted(giffix::WriteFile(In(), "clean.gif", clean), GetParam());
  std::vector<uint8_t> noTrailer(clean.begin(), clean.end() - 1);
  std::vector<uint8_t> junk = noTrailer;
  for (int i = 0; i < 40; ++i) junk.push_back(uint8_t(0x5A + i));
  std::vector<uint8_t> afterTrailer = clean;
  afterTrailer.insert(afterTrailer.end(), {'j', 'u', 'n', 'k', '\n'});
  for (const auto& [name, bytes] :
       {std::pair{"notrailer.gif", noTrailer}, std::pair{"junk.gif", junk},
        std::pair{"aftertrailer.gif", afterTrailer}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Converted(giffix::WriteFile(In(), name, bytes), GetParam()), expected);
  }
}

// The in-memory handoff reserves the decoder and a frame in flight before it composes any: a budget
// that cannot hold them fails the file at once.
TEST(ReverseFileBudget, AFrameInFlightIsReservedBeforeAnyFrame) {
  testsupport::TempDir dir;
  const fs::path source = giffix::WriteFile(dir.path(), "clip.gif", giffix::Encode(FiveFrames()));
  TMemoryBudget budget(9 * 7 * 4);
  TReverseOptions o;
  o.Handoff = TFrameHandoff::InMemory;
  o.Budget = &budget;
  TCall call;
  TReverseResult r =
      TFileReverser(o).ReverseFile(source.string(), dir.path().string(), Recording(call));
  EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
  EXPECT_THAT(r.Error(), StartsWith(source.string() + ": "));
  EXPECT_THAT(r.Error(), HasSubstr("memory budget"));
  EXPECT_EQ(r.Failure.Kind, TFailureKind::Memory);
  EXPECT_EQ(call.Texts.size(), 1u);  // the frame count only: no frame was converted
  EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>{"clip.gif"});
}

// The work limit bounds the time a file takes: a file within it whose backward walk would, for
// want of memory to keep the way back, compose its frames over and over is refused at once, with
// the budget that converts it, which does; the walk keeps what the frames change, so a recording
// (frames that cover the screen and change a few pixels) converts in the same budget. Full-screen
// frames that use their transparent index: each needs the one before it.
TEST(ReverseFileBudget, AWalkFarBeyondTheWorkLimitForWantOfMemoryIsRefusedAtOnce) {
  testsupport::TempDir dir;
  std::mt19937 rng(9);
  giffix::TGif changing = giffix::RandomAnimation(rng, 60, 160, 120);
  giffix::TGif recording = changing;
  for (size_t i = 0; i < changing.Frames.size(); ++i) {
    giffix::TFrame& f = changing.Frames[i];
    f = giffix::RandomAnimation(rng, 1, 160, 120).Frames[0];
    f.LocalColors.clear();
    for (uint8_t& p : f.Pixels) p %= 16;
    f.Transparent = 0;
    f.Disposal = 1;
    f.Pixels[size_t(rng() % f.Pixels.size())] = 0;
    // The recording: the same frames, all but a glyph of 5 x 4 transparent after the first.
    giffix::TFrame& r = recording.Frames[i];
    r = f;
    if (i == 0) continue;
    for (size_t p = 0; p < r.Pixels.size(); ++p)
      if ((p % 160) / 5 != i % 32 || (p / 160) / 4 != i / 32) r.Pixels[p] = 0;
  }
  const uint64_t canvas = 160 * 120;
  for (const bool sparse : {true, false}) {
    SCOPED_TRACE(sparse ? "recording" : "changing every pixel");
    const fs::path source = giffix::WriteFile(dir.path(), sparse ? "rec.gif" : "clip.gif",
                                              giffix::Encode(sparse ? recording : changing));
    const int64_t decoder = TGPImage(source.string()).MemoryInUse();
    // The decoder and a frame in flight, and half a canvas to spare.
    TMemoryBudget tight(decoder + TWholeFrameEncoder::EncodeBytes(160, 120) + int64_t(canvas) * 6);
    TReverseOptions o;
    o.Handoff = TFrameHandoff::InMemory;
    o.Budget = &tight;
    o.MaxPixels = 61 * canvas;  // the file is within it
    TFileReverser reverser(o);
    const fs::path out = dir.path() / (sparse ? "rec-out.gif" : "out.gif");
    TReverseResult r = reverser.ReverseFileTo(source.string(), out.string(), {});
    if (sparse) {
      EXPECT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
      EXPECT_LE(GifSource(reverser).CompositionCount(), 61u);  // one a frame, and the load
      continue;
    }
    EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
    EXPECT_TRUE(r.Failure.OutOfBudget());
    EXPECT_THAT(r.Error(), StartsWith(source.string() + ": walking its 60 frames of 160 × 120"));
    EXPECT_THAT(r.Error(), HasSubstr("work limit"));
    EXPECT_EQ(r.Failure.Kind, TFailureKind::Memory);        // memory would let it keep the way back
    EXPECT_LE(GifSource(reverser).CompositionCount(), 3u);  // a frame or two measured
    EXPECT_FALSE(fs::exists(out));
    // The budget the message names converts the file.
    const std::string hint = "a memory budget of ";
    ASSERT_THAT(r.Error(), ::testing::EndsWith(" MiB lets it keep the whole way back"));
    const size_t at = r.Error().rfind(hint);
    ASSERT_NE(at, std::string::npos) << r.Error();
    TMemoryBudget named(std::stoll(r.Error().substr(at + hint.size())) << 20);
    o.Budget = &named;
    TFileReverser again(o);
    r = again.ReverseFileTo(source.string(), out.string(), {});
    EXPECT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    EXPECT_LE(GifSource(again).CompositionCount(), 62u);
  }
}

// A budget that cannot hold the encoder beside the decoder names what is left after the decoder.
TEST(ReverseFileBudget, TheRoomLeftBesideTheDecoderIsWhatTheDecoderLeaves) {
  testsupport::TempDir dir;
  giffix::TGif gif;
  gif.Width = 1500, gif.Height = 1500;
  gif.GlobalColors = {0x000000, 0xFFFFFF};
  for (int i = 0; i < 2; ++i) {
    giffix::TFrame f;
    f.Width = f.Height = 8;
    f.Pixels.assign(64, uint8_t(i));
    gif.Frames.push_back(f);
  }
  const fs::path source = giffix::WriteFile(dir.path(), "wide.gif", giffix::Encode(gif));
  const int64_t decoder = TGPImage(source.string()).MemoryInUse();  // about 9 MiB of canvas
  TMemoryBudget budget(decoder + (int64_t(4) << 20));
  TReverseOptions o;
  o.Handoff = TFrameHandoff::InMemory;
  o.Budget = &budget;
  TReverseResult r =
      TFileReverser(o).ReverseFileTo(source.string(), (dir.path() / "out.gif").string(), {});
  EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
  EXPECT_EQ(r.Failure.Kind, TFailureKind::Memory);
  // "... for a screen of 1500 × 1500 beside its decoder, more than the X MiB left of the memory
  // budget of Y MiB"
  const std::string beside = "for a screen of 1500 × 1500 beside its decoder, more than the ";
  const size_t at = r.Error().find(beside);
  ASSERT_NE(at, std::string::npos) << r.Error();
  size_t used = 0;
  const double left = std::stod(r.Error().substr(at + beside.size()), &used);
  const std::string rest = r.Error().substr(at + beside.size() + used);
  const std::string of = " MiB left of the memory budget of ";
  ASSERT_THAT(rest, StartsWith(of));
  ASSERT_THAT(rest, ::testing::EndsWith(" MiB"));
  EXPECT_GT(left, 3.0);
  EXPECT_LT(left, 4.5);
  EXPECT_DOUBLE_EQ(std::stod(rest.substr(of.size())),
                   std::round(double(budget.Limit()) / (1 << 20) * 10) / 10);
}

TEST_P(ReverseFileTest, AnOutputThatCannotBeWrittenFailsAndLeavesNothing) {
  const fs::path source = giffix::WriteFile(In(), "clip.gif", giffix::Encode(FiveFrames()));
  TReverseResult r = Reverse(source, GetParam(), {}, Dir.path() / "nowhere");
  EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
  EXPECT_THAT(r.Error(), StartsWith(source.string() + ": Cannot create file \"" +
                                    (Dir.path() / "nowhere" / "Reverse-clip.gif").string()));
  EXPECT_EQ(r.Failure.Kind, TFailureKind::Output);
  // The value holds what the words say, for the front ends to word it their own way.
  EXPECT_EQ(r.Failure.File, source.string());
  EXPECT_EQ(r.Failure.Output, (Dir.path() / "nowhere" / "Reverse-clip.gif").string());
  EXPECT_EQ(r.Failure.Action, "create");
  EXPECT_EQ(r.Failure.Errno, ENOENT);
  EXPECT_EQ(r.Failure.Cause, std::strerror(ENOENT));

  // A folder in the output's place is not replaced.
  fs::create_directory(Out() / "Reverse-clip.gif");
  revtest::WriteBytes(Out() / "Reverse-clip.gif" / "keep", {'k'});
  r = Reverse(source, GetParam());
  EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
  EXPECT_THAT(r.Error(), HasSubstr("Cannot replace file"));
  EXPECT_EQ(r.Failure.Kind, TFailureKind::Output);
  EXPECT_EQ(r.Failure.Action, "replace");
  EXPECT_EQ(r.Failure.Errno, EISDIR);
  EXPECT_FALSE(r.Failure.OutOfDescriptors());
  EXPECT_EQ(revtest::Listing(Out()), std::vector<std::string>{"Reverse-clip.gif"});
  EXPECT_EQ(revtest::ReadBytes(Out() / "Reverse-clip.gif" / "keep"), std::vector<uint8_t>{'k'});
}

// The scratch PNG's save is checked: when it fails, the file fails with the cause, and whatever
// an earlier save left there is never read back as a frame.
TEST(ReverseFileScratch, AFrameThatCannotBeSavedFailsTheFile) {
  testsupport::TempDir dir;
  const fs::path source = giffix::WriteFile(dir.path(), "clip.gif", giffix::Encode(FiveFrames()));
  TReverseOptions o;
  o.Handoff = TFrameHandoff::ScratchPng;
  o.ScratchFolder = dir.path().string();
  // A stale scratch frame from an earlier conversion.
  o.PngEncoderClsid = KestrinePngEncoderClsid;
  ASSERT_EQ(TFileReverser(o).ReverseFile(source.string(), dir.path().string(), {}).Outcome,
            TReverseOutcome::Converted);
  ASSERT_TRUE(fs::exists(dir.path() / "temp.png"));
  fs::remove(dir.path() / "Reverse-clip.gif");

  o.PngEncoderClsid = TGUID{};  // no PNG encoder was found
  TCall call;
  TReverseResult r =
      TFileReverser(o).ReverseFile(source.string(), dir.path().string(), Recording(call));
  EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
  EXPECT_THAT(r.Error(), StartsWith(source.string() + ": frame 5 cannot be saved as "));
  EXPECT_THAT(r.Error(), HasSubstr("no image encoder has that class identifier"));
  EXPECT_EQ(call.Pumps, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "Reverse-clip.gif"));

  // A scratch name taken by a folder cannot be saved to either.
  fs::path scratch = dir.path() / "scratch";
  fs::create_directories(scratch / "temp.png");
  o.PngEncoderClsid = KestrinePngEncoderClsid;
  o.ScratchFolder = scratch.string();
  r = TFileReverser(o).ReverseFile(source.string(), dir.path().string(), {});
  EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
  EXPECT_THAT(r.Error(), HasSubstr("temp.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "Reverse-clip.gif"));
}

// Two conversions sharing one scratch PNG at once each read back their own frames.
TEST(ReverseFileScratch, ConcurrentConversionsDoNotReadEachOthersFrames) {
  testsupport::TempDir dir;
  std::mt19937 rng(7);
  std::vector<fs::path> sources;
  std::vector<std::vector<uint8_t>> expected;
  for (int i = 0; i < 2; ++i) {
    sources.push_back(giffix::WriteFile(dir.path(), "s" + std::to_string(i) + ".gif",
                                        giffix::Encode(giffix::RandomAnimation(rng, 30, 31, 29))));
    TReverseOptions o;
    o.Handoff = TFrameHandoff::InMemory;
    fs::create_directories(dir.path() / "mem");
    TReverseResult r =
        TFileReverser(o).ReverseFile(sources[i].string(), (dir.path() / "mem").string(), {});
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    expected.push_back(revtest::ReadBytes(r.OutputPath));
  }
  TReverseOptions o;
  o.Handoff = TFrameHandoff::ScratchPng;
  o.PngEncoderClsid = KestrinePngEncoderClsid;
  o.ScratchFolder = dir.path().string();
  fs::create_directories(dir.path() / "png");
  std::vector<TReverseResult> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      TReverseHooks hooks;
      hooks.ProcessMessages = [] { std::this_thread::yield(); };
      results[size_t(i)] = TFileReverser(o).ReverseFile(sources[size_t(i)].string(),
                                                        (dir.path() / "png").string(), hooks);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(results[size_t(i)].Outcome, TReverseOutcome::Converted) << results[size_t(i)].Error();
    EXPECT_EQ(revtest::ReadBytes(results[size_t(i)].OutputPath), expected[size_t(i)]);
  }
}

// The frame count is used whole: a source of 65537 frames counts and walks 65537 frames, from the
// last one down, instead of the one frame its low 16 bits give.
// Converting every frame takes minutes under the sanitizers, so the walk is cancelled after three
// frames; the release tool was checked by hand to write all 65537.
TEST(ReverseFileCount, MoreThan65535FramesAreCountedWhole) {
  testsupport::TempDir dir;
  const uint32_t frames = 65537;
  const std::vector<uint8_t> bytes = Repeated(OneSolidFrame(1, 1), frames);
  const fs::path source = giffix::WriteFile(dir.path(), "long.gif", bytes);

  TReverseOptions o;
  o.Handoff = TFrameHandoff::InMemory;
  TFileReverser reverser(o);
  TCall call;
  TReverseHooks hooks = Recording(call, 3);
  // Frames are taken from the last one down.
  std::vector<uint32_t> selected;
  hooks.ProcessMessages = [&] {
    ++call.Pumps;
    selected.push_back(GifSource(reverser).ActiveFrame());
  };
  TReverseResult r = reverser.ReverseFile(source.string(), dir.path().string(), hooks);
  EXPECT_EQ(r.Outcome, TReverseOutcome::Cancelled) << r.Error();
  EXPECT_EQ(reverser.SourceFrameCount(), frames);
  EXPECT_THAT(call.Texts,
              ElementsAre("Total 65537 Frames", "1/65537Frame", "2/65537Frame", "3/65537Frame"));
  EXPECT_THAT(selected, ElementsAre(65536u, 65535u, 65534u));
}

}  // namespace
