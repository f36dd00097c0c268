/*
 * Tests TGPImage, which opens a GIF file, composes its frames on demand and reports each failure
 * as a status plus a readable cause. Most tests build a file with the giffix fixtures, open it
 * through Open and compare every composed frame against giffix::Compose, the reference composer,
 * walking the frames in several orders. Others feed hand-made byte streams to check what is
 * tolerated, what is refused and with which message, and how memory budgets bound caching.
 * SelectActiveFrame must come before FrameBits or Frame, since those read only the active frame.
 */
#include "platform/imaging.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/graphics.h"
#include "platform/png.h"
#include "support/gif_fixtures.h"
#include "support/test_support.h"

namespace {

using giffix::TFrame;
using giffix::TGif;

// Copies the active frame out as one uint32_t per pixel, row after row, reading width × height × 4
// bytes from FrameBits. Because the bytes run blue, green, red, alpha, a little-endian load reads
// each pixel as 0xAARRGGBB, the form the expected values use.
std::vector<uint32_t> Frame(TGPImage& Image) {
  std::vector<uint32_t> out(size_t(Image.GetWidth()) * Image.GetHeight());
  std::memcpy(out.data(), Image.FrameBits(), out.size() * 4);
  return out;
}

// Each call writes a new file whose name comes from a counter shared by every test in the process
// (f0.gif, f1.gif, ...). Files from earlier calls therefore keep their bytes. Budget passes
// straight to the TGPImage constructor.
std::unique_ptr<TGPImage> Open(const testsupport::TempDir& Dir, const std::vector<uint8_t>& Bytes,
                               int64_t Budget = TGPImage::kDefaultMemoryBudget) {
  static int serial = 0;
  auto path = giffix::WriteFile(Dir.path(), "f" + std::to_string(serial++) + ".gif", Bytes);
  return std::make_unique<TGPImage>(path.string(), Budget);
}

// A 2-colour screen of Width x 1 whose only image is given by raw LZW bytes (code size 2).
std::vector<uint8_t> RawOneRow(int Width, const std::vector<uint8_t>& Blocks) {
  std::vector<uint8_t> b = {
      'G', 'I',  'F', '8', '9', 'a', uint8_t(Width), 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255,
      255, 0x2C, 0,   0,   0,   0,   uint8_t(Width), 0, 1, 0, 0,    2};
  // The caller's blocks go in unchanged after the code-size byte, so they must carry their own
  // sub-block lengths and zero terminator.
  b.insert(b.end(), Blocks.begin(), Blocks.end());
  // The GIF trailer, which ends the stream.
  b.push_back(0x3B);
  return b;
}

TEST(GPImage, OpensAGifAndAnswersAsTheImagingLibraryDoes) {
  testsupport::TempDir dir;
  TGif gif;
  gif.Width = 5, gif.Height = 4;
  gif.GlobalColors = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  gif.LoopCount = 3;
  // Frame i is solid colour index i: frame 0 red, frame 1 green, frame 2 blue, with delays 10, 20
  // and 30.
  for (int i = 0; i < 3; ++i) {
    TFrame f = giffix::SolidFrame(5, 4, uint8_t(i));
    f.Delay = 10 * (i + 1);
    gif.Frames.push_back(f);
  }
  auto img = Open(dir, giffix::Encode(gif));
  ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
  EXPECT_EQ(img->LastError(), "");
  EXPECT_EQ(img->GetFrameDimensionsCount(), 1u);
  TGUID dims[1] = {};
  EXPECT_EQ(img->GetFrameDimensionsList(dims, 1), Ok);
  EXPECT_EQ(dims[0], FrameDimensionTime);
  EXPECT_EQ(img->GetFrameCount(dims[0]), 3u);
  EXPECT_EQ(img->GetWidth(), 5u);
  EXPECT_EQ(img->GetHeight(), 4u);
  EXPECT_EQ(img->FrameDelays(), (std::vector<uint32_t>{10, 20, 30}));
  EXPECT_EQ(img->LoopCount(), 3);
  EXPECT_EQ(img->ActiveFrame(), 0u);
  // Colour 0xFF0000 comes back with an opaque alpha byte added.
  EXPECT_EQ(Frame(*img)[0], 0xFFFF0000u);

  EXPECT_EQ(img->SelectActiveFrame(FrameDimensionTime, 2), Ok);
  // Pixel 19 is the last of the 5 × 4 = 20 pixels of the blue frame.
  EXPECT_EQ(Frame(*img)[19], 0xFF0000FFu);
  // The pixel bytes are blue, green, red, alpha.
  const uint8_t* bits = img->FrameBits();
  EXPECT_EQ(bits[0], 255);
  EXPECT_EQ(bits[2], 0);
  EXPECT_EQ(bits[3], 255);

  // Index 3 is past the last frame; the message counts frames from 1, and the failed call leaves
  // frame 2 active.
  EXPECT_EQ(img->SelectActiveFrame(FrameDimensionTime, 3), InvalidParameter);
  EXPECT_EQ(img->LastError(), "frame 4 does not exist (the image has 3 frames)");
  EXPECT_EQ(img->ActiveFrame(), 2u);
  // A dimension other than time: its frame count is 0 and the status turns InvalidParameter, until
  // the next valid call sets it back to Ok.
  const TGUID page = {0x7462DC86, 0x6180, 0x4C7E, {0x8E, 0x3F, 0xEE, 0x73, 0x33, 0xA7, 0xA4, 0x83}};
  EXPECT_EQ(img->GetFrameCount(page), 0u);
  EXPECT_EQ(img->GetLastStatus(), InvalidParameter);
  EXPECT_EQ(img->SelectActiveFrame(page, 0), InvalidParameter);
  EXPECT_EQ(img->GetFrameCount(FrameDimensionTime), 3u);
  EXPECT_EQ(img->GetLastStatus(), Ok);
}

// A default-built object has no file. Every query answers zero or null, and Save is refused with
// InvalidParameter before the path is written, so the missing folder yields no write error.
TEST(GPImage, AnEmptyObjectAnswersZeroAndSaysWhy) {
  TGPImage img;
  EXPECT_EQ(img.GetFrameDimensionsCount(), 0u);
  EXPECT_EQ(img.GetLastStatus(), InvalidParameter);
  EXPECT_EQ(img.GetFrameCount(FrameDimensionTime), 0u);
  EXPECT_EQ(img.GetWidth(), 0u);
  EXPECT_EQ(img.SelectActiveFrame(FrameDimensionTime, 0), InvalidParameter);
  EXPECT_EQ(img.FrameBits(), nullptr);
  EXPECT_EQ(img.Save("/nonexistent/x.png", KestrinePngEncoderClsid), InvalidParameter);
  EXPECT_EQ(img.LastError(), "no image is loaded");
}

// The PNG encoder comes first in the list. The lookup compares MIME types case-sensitively, and
// when it fails it leaves the output GUID as it was.
TEST(GPImage, EncoderListHoldsPngAndLookupMatchesTheMimeTypeExactly) {
  auto encoders = GetImageEncoders();
  ASSERT_FALSE(encoders.empty());
  EXPECT_EQ(encoders[0].MimeType, "image/png");
  TGUID clsid = {};
  EXPECT_TRUE(LookupEncoderClsid("image/png", clsid));
  EXPECT_EQ(clsid, KestrinePngEncoderClsid);
  TGUID untouched = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  TGUID copy = untouched;
  EXPECT_FALSE(LookupEncoderClsid("image/PNG", untouched));
  EXPECT_FALSE(LookupEncoderClsid("image/gif", untouched));
  EXPECT_EQ(untouched, copy);
}

// The composition rules against a naive reference, frame by frame, in several walking orders
// and under budgets that leave room for everything, for a few checkpoints, or for none.
TEST(GPImage, ComposesRandomAnimationsLikeTheReferenceInEveryOrderAndBudget) {
  // Seed s gives 8 + 5s frames on a (23 + s) × 17 screen; seed 1, for example, gives 13 frames of
  // 24 × 17.
  testsupport::TempDir dir;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    TGif gif = giffix::RandomAnimation(rng, 8 + int(seed) * 5, 23 + int(seed), 17);
    std::vector<uint8_t> bytes = giffix::Encode(gif);
    auto expected = giffix::Compose(gif);
    const uint32_t n = uint32_t(expected.size());
    // Bytes in one composed canvas at 4 bytes per pixel; seed 1 gives 24 × 17 × 4 = 1632.
    const int64_t canvas = int64_t(gif.Width) * gif.Height * 4;
    // Everything fits; an undo log that must drop entries, with checkpoints; a log too small
    // for most entries.
    const int64_t base = Open(dir, bytes)->MemoryInUse();
    for (int64_t budget : {TGPImage::kDefaultMemoryBudget, base + 8 * canvas, base + 3 * canvas,
                           base + canvas / 2}) {
      auto img = Open(dir, bytes, budget);
      ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
      ASSERT_EQ(img->GetFrameCount(FrameDimensionTime), n);
      std::vector<uint32_t> order;
      // Backwards first, so that no frame can be built from the one just before; then forwards;
      // then 40 jumps. The rng goes on from where RandomAnimation left it, so each budget gets
      // different jumps.
      for (uint32_t k = n; k-- > 0;) order.push_back(k);
      for (uint32_t k = 0; k < n; ++k) order.push_back(k);
      for (int i = 0; i < 40; ++i) order.push_back(uint32_t(rng() % n));
      for (uint32_t k : order) {
        ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, k), Ok) << img->LastError();
        ASSERT_EQ(Frame(*img), expected[k])
            << "seed " << seed << " budget " << budget << " frame " << k;
        // The budget must hold after every step, not only at the end.
        ASSERT_LE(img->MemoryInUse(), budget);
      }
    }
  }
}

// A backward walk is the hardest order, because each frame depends on the frames before it.
// CompositionCount must stay within two compositions per frame plus one.
TEST(GPImage, WalkingBackwardsComposesEachFrameAtMostTwice) {
  testsupport::TempDir dir;
  std::mt19937 rng(7);
  TGif gif = giffix::RandomAnimation(rng, 150, 40, 30);
  std::vector<uint8_t> bytes = giffix::Encode(gif);
  const uint32_t n = 150;
  // 40 × 30 × 4 = 4800 bytes per canvas. With N = 150, 2√N is about 24.5, so 30 canvases sit just
  // above it.
  const int64_t canvas = 40 * 30 * 4;
  // Room for everything; then room for about 2 sqrt(N) canvases only.
  for (int64_t budget :
       {TGPImage::kDefaultMemoryBudget, int64_t(bytes.size()) + 80 * 1024 + 30 * canvas}) {
    auto img = Open(dir, bytes, budget);
    ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
    for (uint32_t k = n; k-- > 0;) ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, k), Ok);
    // 2 × 150 + 1 = 301 compositions at most; the extra one is the first frame composed at load.
    EXPECT_LE(img->CompositionCount(), 2 * n + 1) << "budget " << budget;
    EXPECT_LE(img->MemoryInUse(), budget);
  }
  // Forwards, each frame is composed once.
  auto img = Open(dir, bytes);
  for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, k), Ok);
  // Exactly n rather than n + 1, so selecting frame 0 reuses the frame composed at load.
  EXPECT_EQ(img->CompositionCount(), n);
}

// Frames that draw every pixel of the canvas opaque need no earlier frame: with room for about
// one canvas beside the decoder, a backward walk composes each frame a bounded number of times
// (not once per frame between it and a checkpoint; once when every frame covers the canvas), and
// every frame is right.
TEST(GPImage, WalkingBackwardsOverFramesThatCoverTheCanvasStaysLinearInAnyBudget) {
  testsupport::TempDir dir;
  struct TCase {
    const char* Name;
    int Every;          // every Every-th frame covers the canvas opaquely; the others are patches
    uint64_t PerFrame;  // compositions per frame at most, the first frame's at load aside
  } cases[] = {{"every frame covers the canvas", 1, 1}, {"one frame in four does", 4, 5}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mt19937 rng(11);
    TGif gif = giffix::RandomAnimation(rng, 120, 40, 30);
    for (size_t i = 0; i < gif.Frames.size(); ++i) {
      TFrame& f = gif.Frames[i];
      // Every frame other than the chosen ones must not cover the canvas. A random frame that
      // spans the whole 40 × 30 screen is cut to width 20 so that it stays a patch.
      if (i % size_t(c.Every) != 0) {
        if (f.Width == 40 && f.Height == 30) f.Width = 20;
        continue;
      }
      std::vector<uint8_t> pixels(40 * 30);
      // Indexes vary with the pixel and the frame number, so no two covering frames draw the same
      // picture.
      for (size_t p = 0; p < pixels.size(); ++p) pixels[p] = uint8_t((p / 7 + i) % 16);
      f = TFrame{};
      // TFrame{} drops whatever the random frame had; disposal cycles through 0, 1 and 2 so each
      // rule meets a covering frame.
      f.Width = 40, f.Height = 30, f.Pixels = pixels, f.Disposal = int(i % 3);
    }
    const std::vector<uint8_t> bytes = giffix::Encode(gif);
    const auto expected = giffix::Compose(gif);
    const uint32_t n = uint32_t(expected.size());
    const int64_t canvas = 40 * 30 * 4;
    // About one and a half canvases (7200 bytes) beyond what a freshly opened image holds.
    auto img = Open(dir, bytes, Open(dir, bytes)->MemoryInUse() + canvas * 3 / 2);
    ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
    for (uint32_t k = n; k-- > 0;) {
      ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, k), Ok) << img->LastError();
      ASSERT_EQ(Frame(*img), expected[k]) << "frame " << k;
    }
    // For 120 frames this is at most 121 compositions when every frame covers, and 601 when one in
    // four does.
    EXPECT_LE(img->CompositionCount(), c.PerFrame * n + 1);
  }
}

TEST(GPImage, CanvasGrowsToAFirstFrameLargerThanTheScreenAndClipsTheRest) {
  testsupport::TempDir dir;
  TGif gif;
  gif.Width = 4, gif.Height = 3;
  gif.GlobalColors = {0x000000, 0xFFFFFF};
  gif.Frames.push_back(giffix::SolidFrame(6, 2, 1));
  // The later 9 × 9 frame at (2, 1) runs past the canvas on two sides; only its part inside is
  // drawn.
  TFrame late = giffix::SolidFrame(9, 9, 0);
  late.Left = 2, late.Top = 1;
  gif.Frames.push_back(late);
  auto img = Open(dir, giffix::Encode(gif));
  ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
  // The 6-pixel-wide first frame widens the 4-wide screen. The height stays 3, because that frame
  // is only 2 high.
  EXPECT_EQ(img->GetWidth(), 6u);
  EXPECT_EQ(img->GetHeight(), 3u);
  img->SelectActiveFrame(FrameDimensionTime, 1);
  EXPECT_EQ(Frame(*img), giffix::Compose(gif)[1]);
}

TEST(GPImage, ImagesWithoutAnyColourTableAreBlackAndWhite) {
  testsupport::TempDir dir;
  // Two pixels, 0 then 1: codes clear, 0, 1, end.
  std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0,    0,    0, 0x2C, 0,
                            0,   0,   0,   2,   0,   1,   0, 0, 2, 2, 0x44, 0x0A, 0, 0x3B};
  auto img = Open(dir, b);
  ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
  // With no table, index 0 is opaque black and index 1 opaque white.
  EXPECT_EQ(Frame(*img), (std::vector<uint32_t>{0xFF000000u, 0xFFFFFFFFu}));
}

// Files browsers play: each must give the frames of the intact file.
TEST(GPImage, ToleratesWhatBrowsersTolerate) {
  testsupport::TempDir dir;
  std::mt19937 rng(3);
  TGif gif = giffix::RandomAnimation(rng, 6, 20, 12);
  // A frame from a one-frame animation replaces the last one, so all of that frame lies on the
  // screen.
  gif.Frames.back() = giffix::RandomAnimation(rng, 1, 20, 12).Frames[0];  // all of it on screen
  const std::vector<uint8_t> whole = giffix::Encode(gif);
  // Byte offsets in the encoded file: where each image and its data start and end, and where the
  // trailer sits.
  const giffix::TLayout at = giffix::Layout(whole);
  auto expected = giffix::Compose(gif);
  // The first End bytes of the intact file.
  auto cut = [&](size_t End) {
    return std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(End));
  };
  // A copy of B with More appended.
  auto plus = [&](std::vector<uint8_t> B, std::vector<uint8_t> More) {
    B.insert(B.end(), More.begin(), More.end());
    return B;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
  } cases[] = {
      {"no trailer", cut(at.Trailer)},
      {"junk after the trailer", plus(whole, {0x00, 0x13, 0xFF, 'j', 'u', 'n', 'k'})},
      {"an unknown block after the last frame", plus(cut(at.Trailer), {0x01, 0x02, 0x03})},
      {"stray zero bytes after the last frame", plus(cut(at.Trailer), {0x00, 0x00, 0x2C})},
      {"cut before the last block terminator", cut(at.DataEnds.back() - 1)},
      {"cut inside a comment after the last frame", plus(cut(at.Trailer), {0x21, 0xFE, 0x05, 'a'})},
  };
  for (const TCase& c : cases) {
    auto img = Open(dir, c.Bytes);
    ASSERT_EQ(img->GetLastStatus(), Ok) << c.Name << ": " << img->LastError();
    // Each damaged variant must still give every frame of the intact file, no more and no fewer.
    ASSERT_EQ(img->GetFrameCount(FrameDimensionTime), expected.size()) << c.Name;
    for (uint32_t k = uint32_t(expected.size()); k-- > 0;) {
      ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, k), Ok) << c.Name;
      EXPECT_EQ(Frame(*img), expected[k]) << c.Name << " frame " << k;
    }
  }

  // A transparent index past a 2-colour table: its pixels show the frame before, they are not
  // out of the table. Frame 1 is white, white; frame 2 codes 3, 0 (clear = 4, end = 5).
  const std::vector<uint8_t> pastTable = {
      'G', 'I',  'F',  '8', '9',  'a',  2, 0, 1, 0,    0x80, 0, 0,    0, 0,
      0,   255,  255,  255, 0x2C, 0,    0, 0, 0, 2,    0,    1, 0,    0, 2,
      2,   0x4C, 0x0A, 0,   0x21, 0xF9, 4, 1, 0, 0,    3,    0, 0x2C, 0, 0,
      0,   0,    2,    0,   1,    0,    0, 2, 2, 0x1C, 0x0A, 0, 0x3B};
  auto img = Open(dir, pastTable);
  ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
  ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, 1), Ok) << img->LastError();
  // Pixel 0 is transparent and keeps frame 1's white; pixel 1 is colour 0, black.
  EXPECT_EQ(Frame(*img), (std::vector<uint32_t>{0xFFFFFFFF, 0xFF000000}));
}

// Disposal values past 3, as browsers read them: 4 restores what was before the frame (as 3),
// 5 to 7 keep the frame (as 0). Each file must compose like the same file with the value mapped.
TEST(GPImage, DisposalsPastThreeAreReadAsBrowsersReadThem) {
  testsupport::TempDir dir;
  for (const auto& [raw, as] :
       {std::pair{4, 3}, std::pair{5, 0}, std::pair{6, 0}, std::pair{7, 0}}) {
    SCOPED_TRACE("disposal " + std::to_string(raw));
    // A different seed per raw value, so each case uses its own animation.
    std::mt19937 rng(uint32_t(40 + raw));
    TGif gif = giffix::RandomAnimation(rng, 7, 16, 10);
    TGif mapped = gif;
    // Frames 0, 2, 4 and 6 get the raw disposal. The mapped copy gets the value browsers read, and
    // only that copy feeds the reference.
    for (size_t i = 0; i < gif.Frames.size(); i += 2) {
      gif.Frames[i].Disposal = raw;
      mapped.Frames[i].Disposal = as;
    }
    const auto expected = giffix::Compose(mapped);
    auto img = Open(dir, giffix::Encode(gif));
    ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
    for (uint32_t k = uint32_t(expected.size()); k-- > 0;) {
      ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, k), Ok) << img->LastError();
      EXPECT_EQ(Frame(*img), expected[k]) << "frame " << k;
    }
  }
}

// Data that ends before every pixel is coded, in a file that goes on: the pixels not coded keep
// what the canvas showed.
TEST(GPImage, ImageDataEndingEarlyLeavesTheRestOfTheCanvasAsItWas) {
  testsupport::TempDir dir;
  const uint32_t K = 0xFF000000u, W = 0xFFFFFFFFu, R = 0xFFFF0000u;
  struct TCase {
    const char* Name;
    int Width, Height;
    std::vector<uint8_t> Blocks;  // LZW data of the second frame, code size 2
    std::vector<uint32_t> Expected;
  } cases[] = {
      // clear, 1, 1, end: two white pixels, then an end code.
      {"an early end code", 4, 1, {2, 0x4C, 0x0A, 0}, {W, W, K, K}},
      // clear, 1, then the blocks run out.
      {"blocks running out", 4, 1, {1, 0x0C, 0}, {W, K, K, K}},
      // clear, 1, 1, 1, 2, end: the first row and one pixel of the second.
      {"an end code in the second row",
       3,
       3,
       {3, 0x4C, 0x22, 0x05, 0},
       {W, W, W, R, K, K, K, K, K}},
  };
  for (const TCase& c : cases) {
    // Frame 1 paints the screen black with giflib's encoder; frame 2 is written by hand.
    TGif gif;
    gif.Width = c.Width, gif.Height = c.Height;
    gif.GlobalColors = {0x000000, 0xFFFFFF, 0xFF0000, 0x0000FF};
    // Frame 1 fills the screen with colour 0, black, so any pixel that frame 2 does not code reads
    // K.
    gif.Frames.push_back(giffix::SolidFrame(c.Width, c.Height, 0));
    std::vector<uint8_t> bytes = giffix::Encode(gif);
    // Frame 2 is appended after the trailer comes off, and a new trailer closes the file.
    bytes.pop_back();  // the trailer
    // The second image's descriptor, sized by the case, ending with the code-size byte; its LZW
    // blocks and the trailer follow.
    std::vector<uint8_t> second = {0x2C, 0, 0, 0, 0, uint8_t(c.Width), 0, uint8_t(c.Height),
                                   0,    0, 2};
    second.insert(second.end(), c.Blocks.begin(), c.Blocks.end());
    second.push_back(0x3B);
    bytes.insert(bytes.end(), second.begin(), second.end());
    auto img = Open(dir, bytes);
    ASSERT_EQ(img->GetLastStatus(), Ok) << c.Name << ": " << img->LastError();
    ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, 1), Ok)
        << c.Name << ": " << img->LastError();
    EXPECT_EQ(Frame(*img), c.Expected) << c.Name;
  }
}

TEST(GPImage, RefusesDamagedAndOversizedFilesWithAClearCause) {
  testsupport::TempDir dir;
  std::mt19937 rng(5);
  TGif gif = giffix::RandomAnimation(rng, 4, 20, 12);
  // A full-screen frame at index 2 means the cut in frame 3's pixels lands in data that has to be
  // decoded.
  gif.Frames[2] = giffix::RandomAnimation(rng, 1, 20, 12).Frames[0];  // a full-screen frame
  const std::vector<uint8_t> whole = giffix::Encode(gif);
  const giffix::TLayout at = giffix::Layout(whole);
  auto cut = [&](size_t End) {
    return std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(End));
  };

  // A 65535 x 65535 screen holding one 1 x 1 image.
  std::vector<uint8_t> huge = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0,
                               0,   0,   0,   0,   255, 255, 255,  0x2C, 0,    0,    0,    0,
                               1,   0,   1,   0,   0,   2,   2,    0x4C, 0x01, 0,    0x3B};
  // Many frames of 3000 x 3000 in one colour: a few KB each on disk, gigabytes decoded, and past
  // the work limit (2^32 pixels) at frame 478. The frame is encoded once and repeated.
  TGif big;
  // 3000 × 3000 = 9,000,000 pixels a frame. 2^32 = 4,294,967,296 pixels, divided by that, is about
  // 477.2, so the running total first passes the limit at frame 478.
  big.Width = big.Height = 3000;
  big.GlobalColors = {0x102030, 0x405060};
  big.Frames.push_back(giffix::SolidFrame(3000, 3000, 1));
  std::vector<uint8_t> one = giffix::Encode(big);
  giffix::TLayout oneAt = giffix::Layout(one);
  // The whole one-frame file without its trailer, which already holds frame 1.
  std::vector<uint8_t> many(one.begin(), one.begin() + ptrdiff_t(oneAt.Trailer));
  // From the first image's start to the trailer: one frame's image bytes, appended 479 times to
  // make 480 frames.
  std::vector<uint8_t> block(one.begin() + ptrdiff_t(oneAt.ImageStarts[0]),
                             one.begin() + ptrdiff_t(oneAt.Trailer));
  for (int i = 1; i < 480; ++i) many.insert(many.end(), block.begin(), block.end());
  many.push_back(0x3B);

  std::vector<uint8_t> codeSize = whole;
  // Overwrites the code-size byte of index 1, which messages call frame 2.
  codeSize[at.DataStarts[1]] = 12;
  // A code past the end of the table as the first code after a clear (3 bits, value 7).
  std::vector<uint8_t> badCode = RawOneRow(2, {2, 0xFF, 0xFF, 0});
  // Pixel value 2 in a 2-colour table (clear = 4, then 2, 2, end).
  std::vector<uint8_t> badPixel = RawOneRow(2, {2, 0x94, 0x0A, 0});

  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    TStatus Status;
    const char* Cause;
  } cases[] = {
      {"an empty file", {}, UnknownImageFormat, "the file is empty"},
      {"a PNG", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0}, UnknownImageFormat, "not a GIF file"},
      {"text",
       {'G', 'I', 'F', ' ', 'i', 's', ' ', 'f', 'u', 'n'},
       UnknownImageFormat,
       "not a GIF file"},
      {"a header alone", cut(6), GenericError, "truncated logical screen descriptor"},
      {"a cut global colour table", cut(20), GenericError, "truncated global colour table"},
      {"no frames",
       {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B},
       GenericError,
       "the file has no frames"},
      {"a cut in the first frame's pixels", cut(at.DataStarts[0] + 6), GenericError,
       "truncated image data in frame 1"},
      {"a cut in the third frame's pixels", cut(at.DataStarts[2] + 4), GenericError,
       "truncated image data in frame 3"},
      {"a cut in the second frame's descriptor", cut(at.ImageStarts[1] + 5), GenericError,
       "truncated image descriptor in frame 2"},
      {"a cut right after the second frame's code size", cut(at.DataStarts[1] + 1), GenericError,
       "truncated image data in frame 2 (0 of"},
      {"a 65535 x 65535 screen", huge, OutOfMemory, "logical screen 65535 × 65535 needs 16.0 GiB"},
      {"gigabytes of frames", many, ValueOverflow,
       "its frames of 3000 × 3000 pass the work limit of 4294967296 pixels at frame 478, and more "
       "follow"},
      {"an LZW code size of 12", codeSize, GenericError,
       "unsupported LZW minimum code size 12 in frame 2"},
      {"an impossible LZW code", badCode, GenericError, "invalid LZW code in frame 1"},
      {"a pixel outside the colour table", badPixel, GenericError,
       "pixel value 2 outside the 2-colour table in frame 1"},
  };
  for (const TCase& c : cases) {
    auto img = Open(dir, c.Bytes);
    EXPECT_EQ(img->GetLastStatus(), c.Status) << c.Name << ": " << img->LastError();
    // rfind(Cause, 0) == 0 holds only when the message starts with Cause. A case may therefore
    // give just the start of the text, as the "(0 of" case does.
    EXPECT_EQ(img->LastError().rfind(c.Cause, 0), 0u) << c.Name << ": " << img->LastError();
    // A failed load leaves no frames and no pixel buffer.
    EXPECT_EQ(img->GetFrameCount(FrameDimensionTime), 0u) << c.Name;
    EXPECT_EQ(img->FrameBits(), nullptr);
    // The failure stays readable.
    EXPECT_EQ(img->LastError().rfind(c.Cause, 0), 0u) << c.Name;
  }
  // The point of the many case: under 4 MiB on disk, while decoding it would cost gigabytes.
  EXPECT_LT(many.size(), 4u * 1024 * 1024);

  // Opening a missing path and opening a folder give different statuses and causes.
  TGPImage missing((dir.path() / "none.gif").string());
  EXPECT_EQ(missing.GetLastStatus(), FileNotFound);
  EXPECT_EQ(missing.LastError(), "file not found");
  TGPImage folder(dir.path().string());
  EXPECT_EQ(folder.GetLastStatus(), AccessDenied);
  EXPECT_EQ(folder.LastError(), "is a folder, not a file");
}

TEST(GPImage, AFrameThatCannotBeDrawnFailsEveryFrameFromItOn) {
  testsupport::TempDir dir;
  std::mt19937 rng(11);
  TGif gif = giffix::RandomAnimation(rng, 5, 16, 16);
  // With the frame at the origin it overlaps the canvas, so its data has to be decoded.
  gif.Frames[3].Left = gif.Frames[3].Top = 0;  // on the canvas, so that it is decoded
  std::vector<uint8_t> bytes = giffix::Encode(gif);
  giffix::TLayout at = giffix::Layout(bytes);
  // Frame 4's data: a clear code then the highest code at once.
  size_t data = at.DataStarts[3];
  // Five bytes are rewritten below: code size, length, three data bytes. The frame's data must be
  // at least that long so the writes stay inside it.
  ASSERT_GE(at.DataEnds[3] - data, 5u);
  bytes[data + 1] = 3;  // one sub-block of three bytes, then the terminator
  uint8_t cs = bytes[data];
  uint32_t clear = 1u << cs;
  // The clear code takes cs + 1 bits, and the highest code those bits can hold, 2·clear − 1, comes
  // right after it. For cs = 2: clear = 4 and 7 << 3 = 56, so bits = 60.
  uint32_t bits = (clear | ((2 * clear - 1) << (cs + 1)));
  bytes[data + 2] = uint8_t(bits), bytes[data + 3] = uint8_t(bits >> 8),
               bytes[data + 4] = uint8_t(bits >> 16);
  // Removes the rest of the old sub-blocks but keeps the byte at DataEnds − 1, the block
  // terminator, so the file still parses.
  bytes.erase(bytes.begin() + ptrdiff_t(data + 5), bytes.begin() + ptrdiff_t(at.DataEnds[3] - 1));
  auto expected = giffix::Compose(gif);
  auto img = Open(dir, bytes);
  ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
  // Index 4 is built on index 3, which messages call frame 4, so selecting it fails with that
  // frame's error and no pixels.
  EXPECT_EQ(img->SelectActiveFrame(FrameDimensionTime, 4), GenericError);
  EXPECT_EQ(img->LastError(), "invalid LZW code in frame 4");
  EXPECT_EQ(img->FrameBits(), nullptr);
  // Frames before the bad one still compose after the failure.
  ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, 2), Ok);
  EXPECT_EQ(Frame(*img), expected[2]);
  // Selecting the bad frame itself fails the same way.
  EXPECT_EQ(img->SelectActiveFrame(FrameDimensionTime, 3), GenericError);
  EXPECT_EQ(img->LastError(), "invalid LZW code in frame 4");
}

TEST(GPImage, ImagesWithoutPixelsAreFramesAndNeedNoData) {
  testsupport::TempDir dir;
  // A 1 x 1 screen with one red pixel, then a 0 x 0 image whose colour table the file cuts short.
  std::vector<uint8_t> b = {'G', 'I',  'F',  '8', '9',  'a', 1, 0, 1, 0, 0x80, 0, 0, 255,  0,
                            0,   0,    0,    0,   0x2C, 0,   0, 0, 0, 1, 0,    1, 0, 0,    2,
                            2,   0x44, 0x01, 0,   0x2C, 0,   0, 0, 0, 0, 0,    0, 0, 0x80, 0x3B};
  auto img = Open(dir, b);
  ASSERT_EQ(img->GetLastStatus(), Ok) << img->LastError();
  EXPECT_EQ(img->GetFrameCount(FrameDimensionTime), 2u);
  ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, 1), Ok);
  // The 0 × 0 image draws nothing, so frame 2 still shows frame 1's red pixel.
  EXPECT_EQ(Frame(*img), std::vector<uint32_t>{0xFFFF0000u});
}

TEST(GPImage, BudgetCoversTheWorkingSetAndLoweringItKeepsTheFrame) {
  testsupport::TempDir dir;
  std::mt19937 rng(9);
  TGif gif = giffix::RandomAnimation(rng, 40, 64, 48);
  std::vector<uint8_t> bytes = giffix::Encode(gif);
  auto expected = giffix::Compose(gif);
  // File size plus a single 12,288-byte canvas is too little to open at all, and the cause says
  // so.
  auto tight = Open(dir, bytes, int64_t(bytes.size()) + 64 * 48 * 4);
  EXPECT_EQ(tight->GetLastStatus(), OutOfMemory);
  EXPECT_NE(tight->LastError().find("more than the memory budget of"), std::string::npos)
      << tight->LastError();

  auto img = Open(dir, bytes);
  // Walks frames 39 down to 30 to fill the caches before the budget drops.
  for (uint32_t k = 40; k-- > 30;) ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, k), Ok);
  int64_t before = img->MemoryInUse();
  // The new limit is file size + 100 KiB + 4 canvases (49,152 bytes). Lowering it must shed memory
  // at once while keeping frame 30 active and unchanged.
  img->SetMemoryBudget(int64_t(bytes.size()) + 100 * 1024 + 4 * 64 * 48 * 4);
  EXPECT_LT(img->MemoryInUse(), before);
  EXPECT_LE(img->MemoryInUse(), img->MemoryBudget());
  EXPECT_EQ(img->ActiveFrame(), 30u);
  EXPECT_EQ(Frame(*img), expected[30]);
  // Frames below 30 must still compose exactly under the lower limit.
  for (uint32_t k = 30; k-- > 0;) {
    ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, k), Ok);
    ASSERT_EQ(Frame(*img), expected[k]);
  }
}

TEST(GPImage, SavesTheFrameAsPngAndReportsWriteFailures) {
  testsupport::TempDir dir;
  std::mt19937 rng(4);
  TGif gif = giffix::RandomAnimation(rng, 3, 9, 7);
  auto expected = giffix::Compose(gif);
  auto img = Open(dir, giffix::Encode(gif));
  ASSERT_EQ(img->SelectActiveFrame(FrameDimensionTime, 2), Ok);
  std::string png = (dir.path() / "frame.png").string();
  ASSERT_EQ(img->Save(png, KestrinePngEncoderClsid), Ok) << img->LastError();
  TPngImage read;
  read.LoadFromFile(png);
  EXPECT_EQ(read.Kind(), TPngImage::pkRGBA);
  std::vector<uint8_t> rgba = read.RGBAPixels();
  for (size_t i = 0; i < expected[2].size(); ++i) {
    uint32_t e = expected[2][i];
    // Repacks the PNG's red, green, blue, alpha bytes into 0xAARRGGBB to compare with the
    // reference.
    uint32_t got = (uint32_t(rgba[4 * i + 3]) << 24) | (uint32_t(rgba[4 * i]) << 16) |
                   (uint32_t(rgba[4 * i + 1]) << 8) | rgba[4 * i + 2];
    ASSERT_EQ(got, e) << "pixel " << i;
  }

  const TGUID other = {0x557CF400, 0x1A04, 0x11D3, {0x9A, 0x73, 0, 0, 0xF8, 0x1E, 0xF3, 0x2E}};
  // A GUID other than the PNG encoder's is refused.
  EXPECT_EQ(img->Save(png, other), InvalidParameter);
  std::string bad = (dir.path() / "missing-folder" / "frame.png").string();
  // A folder that does not exist cannot be written. The cause must name the path.
  EXPECT_EQ(img->Save(bad, KestrinePngEncoderClsid), Win32Error);
  EXPECT_NE(img->LastError().find(bad), std::string::npos) << img->LastError();
  // /dev/full accepts the open but fails every write, so this checks a failure in the middle of
  // writing; it runs only where the device exists.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(img->Save("/dev/full", KestrinePngEncoderClsid), Win32Error);
    EXPECT_FALSE(img->LastError().empty());
  }
}

// The command-line road (frames in memory) must give the GUI road's bitmaps exactly.
TEST(GPImage, ToBitmapEqualsSavingAsPngAndAssigningThePicture) {
  KESTRINE_REQUIRE_CORPUS();
  testsupport::TempDir dir;
  const char* files[] = {
      "real/wordpress/spinner.gif",
      "real/pidgin-themes/QIP-pidgin_bm.gif",
      "real/gdk-pixbuf-tests/aero.gif",
      "real/image-rs-image-gif/interlaced.gif",
      "conformance/peterdn-gif-test-suite/gifs/animated_transparent_frame_restoreprev_loop.gif",
  };
  std::string png = (dir.path() / "temp.png").string();
  for (const char* name : files) {
    TGPImage img((testsupport::CorpusDir() / name).string());
    ASSERT_EQ(img.GetLastStatus(), Ok) << name << ": " << img.LastError();
    uint32_t n = img.GetFrameCount(FrameDimensionTime);
    for (uint32_t k = n; k-- > 0;) {
      ASSERT_EQ(img.SelectActiveFrame(FrameDimensionTime, k), Ok);
      TBitmap direct;
      ASSERT_EQ(img.ToBitmap(direct), Ok);
      ASSERT_EQ(img.Save(png, KestrinePngEncoderClsid), Ok);
      TPicture picture;
      picture.LoadFromFile(png);
      TBitmap viaPng;
      viaPng.Assign(picture.Graphic());
      // Both roads must give 32-bit bitmaps of the same size and transparency settings.
      ASSERT_EQ(direct.PixelFormat(), pf32bit);
      ASSERT_EQ(viaPng.PixelFormat(), pf32bit);
      ASSERT_EQ(direct.Width(), viaPng.Width());
      ASSERT_EQ(direct.Height(), viaPng.Height());
      EXPECT_EQ(direct.Transparent(), viaPng.Transparent());
      EXPECT_EQ(direct.TransparentMode(), viaPng.TransparentMode());
      // Compares Stride bytes of each row, so any difference inside a row fails, naming the file,
      // frame and row.
      for (int y = 0; y < direct.Height(); ++y)
        ASSERT_EQ(std::memcmp(direct.ScanLine(y), viaPng.ScanLine(y), size_t(direct.Stride())), 0)
            << name << " frame " << k << " row " << y;
    }
  }
}

}  // namespace

namespace {

// Inputs that once crashed the decoder, found by fuzzing: each must open or fail with a cause,
// and then give every frame walked either way round.
TEST(GPImage, FormerCrashersDecodeOrFailCleanly) {
  // Each .gif here once crashed the decoder; the files sit beside notes about them.
  std::filesystem::path dir = std::filesystem::path(KESTRINE_SOURCE_DIR) / "tests/data/crashers";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".gif") continue;  // the notes beside them
    ++files;
    std::string name = entry.path().filename().string();
    // The default budget, and 8 MiB (8,388,608 bytes), so the small-budget paths see each input
    // too.
    for (int64_t budget : {TGPImage::kDefaultMemoryBudget, int64_t(8) << 20}) {
      TGPImage img(entry.path().string(), budget);
      // A file that fails to open must still give a cause.
      if (img.GetLastStatus() != Ok) {
        EXPECT_FALSE(img.LastError().empty()) << name;
        continue;
      }
      uint32_t n = img.GetFrameCount(FrameDimensionTime);
      std::vector<uint32_t> order;
      for (uint32_t k = n; k-- > 0;) order.push_back(k);
      for (uint32_t k = 0; k < n; ++k) order.push_back(k);
      for (uint32_t k : order) {
        // Each frame must either give pixels or fail with a cause; both outcomes are allowed.
        if (img.SelectActiveFrame(FrameDimensionTime, k) == Ok)
          EXPECT_NE(img.FrameBits(), nullptr) << name;
        else
          EXPECT_FALSE(img.LastError().empty()) << name;
      }
    }
  }
  // Guards against a folder that is empty or moved, which would otherwise let the test pass while
  // checking nothing.
  EXPECT_GE(files, 1);
}

}  // namespace
