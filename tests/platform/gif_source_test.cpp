#include "platform/gif_source.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/imaging.h"
#include "platform/open_frame_source.h"
#include "support/gif_fixtures.h"
#include "support/test_support.h"

namespace {

using giffix::TFrame;
using giffix::TGif;

// Three solid frames of 5 x 4 with delays of 10, 20 and 30 centiseconds.
TGif ThreeFrames() {
  TGif gif;
  gif.Width = 5, gif.Height = 4;
  gif.GlobalColors = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  for (int i = 0; i < 3; ++i) {
    TFrame f = giffix::SolidFrame(5, 4, uint8_t(i));
    f.Delay = 10 * (i + 1);
    gif.Frames.push_back(f);
  }
  return gif;
}

uint32_t Pixel(const IFrameSource& Source, size_t At) {
  uint32_t pixel;
  std::memcpy(&pixel, Source.FrameBits() + 4 * At, 4);
  return pixel;
}

// The engine's questions answered in its own terms: durations as fractions of a second, the
// loop count in GIF terms, a selection that fails as a value naming the frame.
TEST(GifSource, AnswersTheEnginesQuestions) {
  for (const int loops : {3, -1}) {
    SCOPED_TRACE(loops);
    TGif gif = ThreeFrames();
    gif.LoopCount = loops;
    TGifFrameSource source;
    ASSERT_FALSE(source.LoadBytes(giffix::Encode(gif))) << source.LoadFailure().Cause;
    EXPECT_EQ(source.LoadStatus(), Ok);
    EXPECT_EQ(source.Facts().Format, TAnimationFormat::Gif);
    EXPECT_EQ(source.FrameCount(), 3u);
    EXPECT_EQ(source.Width(), 5u);
    EXPECT_EQ(source.Height(), 4u);
    EXPECT_EQ(source.Durations(), (std::vector<TFrameDuration>{{10, 100}, {20, 100}, {30, 100}}));
    EXPECT_EQ(source.LoopCount(), loops);
    // Frame 0 is selected at load.
    EXPECT_EQ(Pixel(source, 0), 0xFFFF0000u);
    EXPECT_FALSE(source.Select(2));
    EXPECT_EQ(Pixel(source, 19), 0xFF0000FFu);
    EXPECT_EQ(source.ActiveFrame(), 2u);

    const TFailure past = source.Select(3);
    EXPECT_EQ(past.Kind, TFailureKind::Damaged);
    EXPECT_EQ(past.Cause, "frame 4 does not exist (the image has 3 frames)");
    EXPECT_EQ(source.ActiveFrame(), 2u);
  }
}

// A source that cannot be opened says why as a value of the kind the front ends tell apart, in
// the words the window's decoder gives, and holds nothing.
TEST(GifSource, AFailedLoadIsAFailureOfItsKindAndHoldsNothing) {
  testsupport::TempDir dir;
  const std::vector<uint8_t> gif = giffix::Encode(ThreeFrames());
  const std::string good = giffix::WriteFile(dir.path(), "good.gif", gif).string();
  const std::string text = giffix::WriteFile(dir.path(), "text.gif", {'h', 'i', '\n'}).string();
  const std::string cut =
      giffix::WriteFile(dir.path(), "cut.gif", std::vector<uint8_t>(gif.begin(), gif.begin() + 8))
          .string();
  struct TCase {
    const char* Name;
    std::string Path;
    TSourceLimits Limits;
    TFailureKind Kind;
    int Errno;
    const char* Cause;  // how it starts
  } cases[] = {
      {"missing",
       (dir.path() / "none.gif").string(),
       {},
       TFailureKind::Unreadable,
       ENOENT,
       "file not found"},
      {"a folder", dir.path().string(), {}, TFailureKind::Unreadable, 0, "is a folder, not a file"},
      {"not a GIF", text, {}, TFailureKind::NotGif, 0, "not a GIF file"},
      {"cut short", cut, {}, TFailureKind::Damaged, 0, "truncated logical screen descriptor"},
      {"over the memory budget",
       good,
       {64, nullptr, kDefaultWorkLimit},
       TFailureKind::Memory,
       0,
       "a file of "},
      {"over the work limit",
       good,
       {kDefaultMemoryBudget, nullptr, 16384},
       TFailureKind::WorkLimit,
       0,
       "its frames of 5 × 4 pass the work limit"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGifFrameSource source(c.Limits);
    const TFailure failure = source.LoadFile(c.Path);
    EXPECT_EQ(failure.Kind, c.Kind);
    EXPECT_EQ(failure.Errno, c.Errno);
    EXPECT_EQ(failure.Cause.rfind(c.Cause, 0), 0u) << failure.Cause;
    EXPECT_TRUE(failure.File.empty());
    EXPECT_FALSE(source.Loaded());
    EXPECT_EQ(source.FrameCount(), 0u);
    EXPECT_EQ(source.FrameBits(), nullptr);
    EXPECT_EQ(source.Select(0).Cause, failure.Cause);
    // The window's decoder words it alike.
    TGPImage image(c.Path, c.Limits);
    EXPECT_EQ(image.LastError(), failure.Cause);
    EXPECT_EQ(FailureOfStatus(image.GetLastStatus(), c.Errno, image.LastError()).Kind, c.Kind);
    // And so does the opening of any source, which reads other formats too and says so of a
    // file that is none of them.
    const TOpenedSource opened = OpenFrameSource(c.Path, c.Limits);
    EXPECT_EQ(opened.Source, nullptr);
    EXPECT_EQ(opened.Failure.Kind, c.Kind);
    EXPECT_EQ(opened.Failure.Cause,
              failure.Cause == "not a GIF file" ? "not a GIF, APNG or WebP file" : failure.Cause);
  }
  const TOpenedSource opened = OpenFrameSource(good, {});
  ASSERT_NE(opened.Source, nullptr) << opened.Failure.Cause;
  EXPECT_FALSE(opened.Failure);
  EXPECT_EQ(opened.Source->FrameCount(), 3u);
  EXPECT_EQ(Pixel(*opened.Source, 0), 0xFFFF0000u);
  const TOpenedSource fromBytes = OpenFrameSource(std::vector<uint8_t>{'G', 'I', 'F'}, {});
  EXPECT_EQ(fromBytes.Source, nullptr);
  EXPECT_EQ(fromBytes.Failure.Kind, TFailureKind::NotGif);
}

// The colours of the tables the frames draw with, read from the index: the global table once,
// every local table, and whether any frame can be transparent.
TEST(GifSource, TableColorsAreTheTablesTheFramesDrawWith) {
  auto make = [](std::vector<uint32_t> Global, int Transparent, int FirstLeft) {
    TGif gif;
    gif.Width = 4, gif.Height = 3;
    gif.GlobalColors = std::move(Global);
    gif.Frames.push_back(giffix::SolidFrame(4 - FirstLeft, 3, 1));
    gif.Frames[0].Left = FirstLeft;
    TFrame local = giffix::SolidFrame(2, 2, 0);
    local.LocalColors = {0x0000FF, 0xFFFFFF, 0xFF0000, 0x123456};
    local.Transparent = Transparent;
    gif.Frames.push_back(local);
    gif.Frames.push_back(giffix::SolidFrame(4, 3, 0));  // the global table again
    return giffix::Encode(gif);
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    size_t Limit;
    std::vector<uint32_t> Colors;
    bool Transparent;
  } cases[] = {
      {"global and local",
       make({0xFF0000, 0x00FF00}, -1, 0),
       256,
       {0xFF0000FF, 0xFF00FF00, 0xFF123456, 0xFFFF0000, 0xFFFFFFFF},
       false},
      {"a transparent index",
       make({0xFF0000, 0x00FF00}, 2, 0),
       256,
       {0xFF0000FF, 0xFF00FF00, 0xFF123456, 0xFFFF0000, 0xFFFFFFFF},
       true},
      {"a first frame short of the canvas",
       make({0xFF0000, 0x00FF00}, -1, 1),
       256,
       {0xFF0000FF, 0xFF00FF00, 0xFF123456, 0xFFFF0000, 0xFFFFFFFF},
       true},
      {"more colours than the limit", make({0xFF0000, 0x00FF00}, -1, 0), 4, {}, false},
  };
  for (const TCase& c : cases) {
    TGifFrameSource source;
    ASSERT_FALSE(source.LoadMemory(c.Bytes.data(), c.Bytes.size())) << c.Name;
    bool transparent = !c.Transparent;
    EXPECT_EQ(source.TableColors(c.Limit, transparent), c.Colors) << c.Name;
    EXPECT_EQ(transparent, c.Transparent) << c.Name;
  }
  TGifFrameSource none;
  bool transparent = true;
  EXPECT_TRUE(none.TableColors(256, transparent).empty());
  EXPECT_FALSE(transparent);
}

}  // namespace
