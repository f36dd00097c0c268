// What the decoder refuses before it spends time or memory: the work limit, the memory budget
// (its own or one shared with other holders), and inputs that are not regular GIF files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/gif_compositor.h"
#include "platform/gif_reader.h"
#include "platform/imaging.h"
#include "support/gif_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using giffix::TFrame;
using giffix::TGif;

namespace {

std::vector<uint32_t> Frame(TGPImage& Image) {
  std::vector<uint32_t> out(size_t(Image.GetWidth()) * Image.GetHeight());
  std::memcpy(out.data(), Image.FrameBits(), out.size() * 4);
  return out;
}

// A 1 x 1 screen (black and white) followed by Frames images of its one pixel: 15 bytes each.
std::vector<uint8_t> TinyFrames(uint32_t Frames) {
  std::vector<uint8_t> b = {'G',  'I', 'F', '8', '9', 'a', 1,   0,   1,  0,
                            0x80, 0,   0,   0,   0,   0,   255, 255, 255};
  const uint8_t image[] = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0};
  b.reserve(b.size() + Frames * sizeof image + 1);
  for (uint32_t i = 0; i < Frames; ++i) b.insert(b.end(), image, image + sizeof image);
  b.push_back(0x3B);
  return b;
}

TGif Solid(int Width, int Height, int Frames) {
  TGif gif;
  gif.Width = Width, gif.Height = Height;
  gif.GlobalColors = {0x000000, 0xFFFFFF};
  for (int i = 0; i < Frames; ++i) gif.Frames.push_back(giffix::SolidFrame(Width, Height, i & 1));
  return gif;
}

// The work limit: a file passes at exactly its work and fails one pixel below, naming the limit.
TEST(DecoderLimits, TheWorkLimitCountsScreenPixelsPerFrameWithAFloor) {
  testsupport::TempDir dir;
  // A frame far wider than a 1 x 1 screen decodes its whole first row.
  TGif wide = Solid(1, 1, 1);
  TFrame row = giffix::SolidFrame(20000, 3, 1);
  wide.Frames.push_back(row);
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    uint64_t Work;
    uint32_t Frames;
  } cases[] = {
      {"screen pixels", giffix::Encode(Solid(200, 100, 10)), 10 * 20000, 10},
      {"the floor of a small screen", giffix::Encode(Solid(10, 10, 5)), 5 * 16384, 5},
      {"an image wider than the screen", giffix::Encode(wide), 16384 + 20000, 2},
  };
  for (const TCase& c : cases) {
    const std::string path = giffix::WriteFile(dir.path(), "w.gif", c.Bytes).string();
    TGPImage::TLimits limits;
    limits.MaxPixels = c.Work;
    TGPImage fits(path, limits);
    EXPECT_EQ(fits.GetLastStatus(), Ok) << c.Name << ": " << fits.LastError();
    EXPECT_EQ(fits.MaxPixels(), c.Work);

    limits.MaxPixels = c.Work - 1;
    TGPImage over(path, limits);
    EXPECT_EQ(over.GetLastStatus(), ValueOverflow) << c.Name;
    const std::string limit = "work limit of " + std::to_string(c.Work - 1) + " pixels at frame " +
                              std::to_string(c.Frames) + " (";
    EXPECT_NE(over.LastError().find(limit), std::string::npos)
        << c.Name << ": " << over.LastError();
    EXPECT_EQ(over.GetFrameCount(FrameDimensionTime), 0u);
  }
}

// Decompression bombs stop at the default limit while they are indexed, before any frame is
// drawn; a higher limit lets the same file open.
TEST(DecoderLimits, ABombStopsAtTheDefaultLimitAndOpensUnderAHigherOne) {
  testsupport::TempDir dir;
  TGif one = Solid(3000, 3000, 1);
  const std::vector<uint8_t> single = giffix::Encode(one);
  const giffix::TLayout at = giffix::Layout(single);
  std::vector<uint8_t> bomb(single.begin(), single.begin() + ptrdiff_t(at.Trailer));
  for (int i = 1; i < 480; ++i)
    bomb.insert(bomb.end(), single.begin() + ptrdiff_t(at.ImageStarts[0]),
                single.begin() + ptrdiff_t(at.Trailer));
  bomb.push_back(0x3B);
  const std::string path = giffix::WriteFile(dir.path(), "bomb.gif", bomb).string();

  TGPImage refused(path);
  EXPECT_EQ(refused.MaxPixels(), uint64_t(1) << 32);
  EXPECT_EQ(refused.GetLastStatus(), ValueOverflow);
  EXPECT_EQ(refused.LastError(),
            "its frames of 3000 × 3000 pass the work limit of 4294967296 pixels at frame 478, and "
            "more follow (a frame counts the screen's pixels, or its own when more, and at least "
            "16384)");
  EXPECT_EQ(refused.CompositionCount(), 0u);

  TGPImage raised;
  raised.SetMaxPixels(uint64_t(1) << 33);
  ASSERT_EQ(raised.LoadFromFile(path), Ok) << raised.LastError();
  EXPECT_EQ(raised.GetFrameCount(FrameDimensionTime), 480u);
  EXPECT_EQ(raised.CompositionCount(), 1u);
}

// A million 1-pixel frames (15 MB): refused by the work limit a quarter of the way in, and by the
// memory its index needs when the work limit is lifted and the budget is small.
TEST(DecoderLimits, AMillionTinyFramesAreRefusedWithACause) {
  testsupport::TempDir dir;
  const std::vector<uint8_t> bytes = TinyFrames(1000000);
  const std::string path = giffix::WriteFile(dir.path(), "million.gif", bytes).string();

  TGPImage img(path);
  EXPECT_EQ(img.GetLastStatus(), ValueOverflow);
  EXPECT_EQ(img.LastError().rfind("its frames of 1 × 1 pass the work limit of 4294967296 pixels "
                                  "at frame 262145, and more follow",
                                  0),
            0u)
      << img.LastError();

  // Index records are charged as the index grows: 15 MB of file leave 9 MB for them.
  TGPImage::TLimits limits;
  limits.MemoryBudget = 24 << 20;
  limits.MaxPixels = UINT64_MAX;
  TGPImage small(path, limits);
  EXPECT_EQ(small.GetLastStatus(), OutOfMemory);
  EXPECT_EQ(small.LastError().rfind("the index of ", 0), 0u) << small.LastError();
  EXPECT_NE(small.LastError().find("frames exceeds the memory budget of 24.0 MiB"),
            std::string::npos)
      << small.LastError();
}

// A 1920 x 1080 screen recording of 600 frames (1.24 Gpx composed) is well inside the limit.
TEST(DecoderLimits, AFullHdScreenRecordingOfSixHundredFramesOpens) {
  testsupport::TempDir dir;
  TGif gif = Solid(1920, 1080, 1);
  for (int i = 1; i < 600; ++i) {
    TFrame patch = giffix::SolidFrame(32, 32, 1);
    patch.Left = (i * 37) % (1920 - 32);
    patch.Top = (i * 23) % (1080 - 32);
    patch.Disposal = 1;
    gif.Frames.push_back(patch);
  }
  const std::string path = giffix::WriteFile(dir.path(), "cast.gif", giffix::Encode(gif)).string();
  TGPImage img(path);
  ASSERT_EQ(img.GetLastStatus(), Ok) << img.LastError();
  EXPECT_EQ(img.GetFrameCount(FrameDimensionTime), 600u);
  EXPECT_EQ(img.SelectActiveFrame(FrameDimensionTime, 599), Ok) << img.LastError();
  EXPECT_EQ(img.SelectActiveFrame(FrameDimensionTime, 598), Ok) << img.LastError();
  EXPECT_LE(img.CompositionCount(), 600u);
}

// Only regular files are read; the signature comes before the size is taken from the budget, and
// the size before any byte is read.
TEST(DecoderLimits, OnlyRegularGifFilesAreReadAndTheSignatureComesFirst) {
  testsupport::TempDir dir;
  const fs::path fifo = dir.path() / "pipe.gif";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse 64 MiB files: one with a PNG's signature, one with a GIF's.
  auto sparse = [&](const char* Name, const std::vector<uint8_t>& Head) {
    const fs::path p = giffix::WriteFile(dir.path(), Name, Head);
    fs::resize_file(p, 64 << 20);
    return p.string();
  };
  const std::string png = sparse("png.gif", {0x89, 'P', 'N', 'G', 13, 10, 26, 10});
  const std::string gif = sparse("big.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0});
  struct TCase {
    std::string Path;
    TStatus Status;
    const char* Cause;
  } cases[] = {
      {"/dev/zero", AccessDenied, "is a character device, not a regular file"},
      {fifo.string(), AccessDenied, "is a pipe, not a regular file"},
      {dir.path().string(), AccessDenied, "is a folder, not a file"},
      {png, UnknownImageFormat, "not a GIF file"},
      {gif, OutOfMemory, "a file of 64.0 MiB exceeds the memory budget of 1.0 MiB"},
  };
  for (const TCase& c : cases) {
    TGPImage img(c.Path, 1 << 20);
    EXPECT_EQ(img.GetLastStatus(), c.Status) << c.Path << ": " << img.LastError();
    EXPECT_EQ(img.LastError(), c.Cause) << c.Path;
  }

  // A file opened early and read through its descriptor's name.
  const fs::path real = giffix::WriteFile(dir.path(), "real.gif", giffix::Encode(Solid(3, 2, 2)));
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TGPImage viaFd("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  EXPECT_EQ(viaFd.GetLastStatus(), Ok) << viaFd.LastError();
  EXPECT_EQ(viaFd.GetFrameCount(FrameDimensionTime), 2u);
}

// Two decoders charging one budget: the second is refused with what is left while the first holds
// its file, opens once the first is gone, and the budget is whole again when both are.
TEST(DecoderLimits, TwoDecodersShareOneBudget) {
  testsupport::TempDir dir;
  std::mt19937 rng(21);
  const TGif gif = giffix::RandomAnimation(rng, 40, 64, 48);
  const std::vector<uint8_t> bytes = giffix::Encode(gif);
  const std::string path = giffix::WriteFile(dir.path(), "a.gif", bytes).string();
  const auto expected = giffix::Compose(gif);
  const int64_t base = TGPImage(path).MemoryInUse();

  TMemoryBudget shared(base * 3 / 2);
  TGPImage::TLimits limits;
  limits.SharedBudget = &shared;
  auto first = std::make_unique<TGPImage>(path, limits);
  ASSERT_EQ(first->GetLastStatus(), Ok) << first->LastError();
  EXPECT_EQ(first->MemoryBudget(), base * 3 / 2);
  EXPECT_GE(shared.InUse(), first->MemoryInUse());
  // Checkpoints and the log take at most a quarter of a shared budget.
  EXPECT_LE(shared.InUse(), base + base * 3 / 8);
  for (uint32_t k = 40; k-- > 0;) {
    ASSERT_EQ(first->SelectActiveFrame(FrameDimensionTime, k), Ok) << first->LastError();
    ASSERT_EQ(Frame(*first), expected[k]) << k;
  }
  EXPECT_GE(shared.InUse(), first->MemoryInUse());

  TGPImage second;
  second.UseMemoryBudget(&shared);
  EXPECT_EQ(second.LoadFromFile(path), OutOfMemory);
  EXPECT_NE(second.LastError().find(" left of the memory budget of "), std::string::npos)
      << second.LastError();
  first.reset();
  EXPECT_EQ(second.LoadFromFile(path), Ok) << second.LastError();
  EXPECT_GT(shared.InUse(), 0);
  // Back to a budget of its own: the image goes, and the shared budget is whole.
  second.SetMemoryBudget(int64_t(1) << 30);
  EXPECT_EQ(second.GetFrameCount(FrameDimensionTime), 0u);
  EXPECT_EQ(shared.InUse(), 0);
  EXPECT_EQ(second.LoadFromFile(path), Ok);
  EXPECT_EQ(shared.InUse(), 0);
}

// The two halves work on their own: the reader indexes without drawing, and a compositor given no
// room for checkpoints or a log still composes every frame in any order.
TEST(DecoderLimits, ReaderAndCompositorWorkApart) {
  std::mt19937 rng(8);
  const TGif gif = giffix::RandomAnimation(rng, 25, 30, 20);
  const std::vector<uint8_t> bytes = giffix::Encode(gif);
  const auto expected = giffix::Compose(gif);
  TMemoryBudget budget;
  {
    TGifReader reader(budget, TGPImage::kDefaultMaxPixels);
    ASSERT_EQ(reader.LoadMemory(bytes.data(), bytes.size()), Ok) << reader.Cause();
    EXPECT_EQ(reader.FrameCount(), 25u);
    EXPECT_EQ(reader.Work(), 25 * TGifReader::kFrameWorkFloor);
    EXPECT_EQ(budget.InUse(), reader.Charged());
    TGifCompositor compositor(reader, budget);
    std::string cause;
    ASSERT_TRUE(compositor.SetUp(cause)) << cause;
    compositor.PlanMemory(0);
    for (uint32_t k : {24u, 3u, 17u, 16u, 0u, 24u}) {
      ASSERT_TRUE(compositor.Compose(k, cause)) << cause;
      const size_t pixels = size_t(compositor.Width()) * compositor.Height();
      ASSERT_EQ(std::vector<uint32_t>(compositor.Pixels(), compositor.Pixels() + pixels),
                expected[k])
          << k;
    }
  }
  EXPECT_EQ(budget.InUse(), 0);
}

}  // namespace
