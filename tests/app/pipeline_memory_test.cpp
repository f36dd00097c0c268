// The command-line tool's run stays within its memory budget plus a quarter, whatever the file:
// a file that cannot be converted within it is refused with a cause that says memory. Measured on
// the peak resident memory of kestrine-cli run as a child (a memory test, not a timed one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "app/core/reverse_file.h"
#include "gif/lzw.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// GIF LZW codes at code size 2 for Count pixels of index 0: strings of zeros one longer each
// time, a clear code once the table is full.
std::vector<uint8_t> ZeroRun(uint64_t Count) {
  std::vector<uint8_t> out;
  uint64_t bucket = 0;
  int bits = 0;
  auto put = [&](uint32_t Code, int Width) {
    bucket |= uint64_t(Code) << bits;
    bits += Width;
    for (; bits >= 8; bits -= 8, bucket >>= 8) out.push_back(uint8_t(bucket));
  };
  const uint32_t clear = 4, end = 5;
  int width = 3;
  uint32_t next = end + 1;
  std::vector<uint32_t> codes = {0, 0};  // codes[k]: the code of k zeros
  put(clear, width);
  uint64_t left = Count - 1, run = 1;
  while (left > 0) {
    const uint64_t longest = codes.size() - 1;
    if (run < longest) {
      const uint64_t take = std::min(longest - run, left);
      run += take;
      left -= take;
      if (left == 0) break;
    }
    put(codes[run], width);
    if (next > (1u << width) - 1 && width < 12) ++width;
    --left;
    if (next >= 4095) {
      put(clear, width);
      width = 3;
      next = end + 1;
      codes = {0, 0};
    } else {
      codes.push_back(next++);
    }
    run = 1;
  }
  put(codes[run], width);
  if (next > (1u << width) - 1 && width < 12) ++width;
  put(end, width);
  if (bits) out.push_back(uint8_t(bucket));
  return out;
}

// Frames full frames of Width x Height pixels of one colour: little on disk, much decoded. With
// Clear, each frame has a transparent index (unused) and is cleared on disposal, so that the
// composed frames may turn transparent and no frame draws the canvas alone.
std::vector<uint8_t> Bomb(uint16_t Width, uint16_t Height, int Frames, bool Clear = false) {
  const std::vector<uint8_t> codes = ZeroRun(uint64_t(Width) * Height);
  std::vector<uint8_t> image = {
      0x2C, 0, 0, 0, 0, uint8_t(Width), uint8_t(Width >> 8), uint8_t(Height), uint8_t(Height >> 8),
      0,    2};
  for (size_t i = 0; i < codes.size(); i += 255) {
    const size_t n = std::min<size_t>(255, codes.size() - i);
    image.push_back(uint8_t(n));
    image.insert(image.end(), codes.begin() + long(i), codes.begin() + long(i + n));
  }
  image.push_back(0);
  std::vector<uint8_t> gif = {'G',
                              'I',
                              'F',
                              '8',
                              '9',
                              'a',
                              uint8_t(Width),
                              uint8_t(Width >> 8),
                              uint8_t(Height),
                              uint8_t(Height >> 8),
                              0x80,
                              0,
                              0,
                              0,
                              0,
                              0,
                              255,
                              255,
                              255};
  const std::vector<uint8_t> control = {0x21, 0xF9, 4, 0x09, 0, 0, 1, 0};
  for (int f = 0; f < Frames; ++f) {
    if (Clear) gif.insert(gif.end(), control.begin(), control.end());
    gif.insert(gif.end(), image.begin(), image.end());
  }
  gif.push_back(0x3B);
  return gif;
}

TEST(PipelineMemory, TheBombsCodesDecodeToZeros) {
  for (uint64_t n : {1u, 2u, 7u, 5000u, 300000u}) {
    const std::vector<uint8_t> gif =
        Bomb(uint16_t(n > 60000 ? 600 : n), uint16_t(n > 60000 ? 500 : 1), 1);
    const size_t count = n > 60000 ? 300000 : n;
    std::vector<uint8_t> pixels(count, 1);
    // The image data starts after the header, the table and the image descriptor.
    const size_t at = 13 + 6 + 10;
    ASSERT_TRUE(DecodeImageData(gif.data() + at, gif.size() - at - 1, pixels.data(), count)) << n;
    EXPECT_EQ(pixels, std::vector<uint8_t>(count, 0)) << n;
  }
}

TEST(PipelineMemory, ARunStaysWithinItsBudgetOrRefusesNamingMemory) {
#ifndef KESTRINE_CLI
  GTEST_SKIP() << "kestrine-cli is not built";
#else
  testsupport::TempDir dir;
  // The child's sanitizer keeps no freed memory aside, so that its peak is the program's own.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  struct TCase {
    const char* Name;
    uint16_t Width, Height;
    int Frames;
  };
  // One frame larger than the budget can hold in flight; frames that decode to exactly the
  // budget (64 x 2048 x 2048 x 4 bytes). At -j 4, four copies share the run's one budget.
  for (const char* jobs : {"1", "4"})
    for (const TCase& c :
         {TCase{"huge.gif", 15000, 15000, 1}, TCase{"exact.gif", 2048, 2048, 64}}) {
      SCOPED_TRACE(std::string(c.Name) + " at -j " + jobs);
      const int copies = std::string(jobs) == "1" ? 1 : 4;
      std::vector<std::string> args = {KESTRINE_CLI, "-q", "--classic",        "-j",
                                       jobs,         "-o", dir.path().string()};
      std::vector<fs::path> sources;
      for (int i = 0; i < copies; ++i) {
        sources.push_back(dir.path() / (std::to_string(i) + c.Name));
        revtest::WriteBytes(sources.back(), Bomb(c.Width, c.Height, c.Frames));
        args.push_back(sources.back().string());
      }
      revtest::TChild child = revtest::Run(args, dir.path());
      EXPECT_LE(child.MaxRssKiB, (int64_t(1) << 30) / 1024 * 5 / 4);
      if (child.Status != 0) {
        EXPECT_EQ(child.Status, 1);
        EXPECT_THAT(child.Err, ::testing::HasSubstr("memory"));
      }
      for (const fs::path& source : sources) {
        const fs::path output = dir.path() / ("Reverse-" + source.filename().string());
        // Each file is converted or refused naming itself.
        if (!fs::exists(output)) {
          EXPECT_THAT(child.Err, ::testing::HasSubstr(source.string() + ": "));
        }
        fs::remove(output);
        fs::remove(source);
      }
    }
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
}

// A file whose decoder fits the budget but whose conversion does not is refused before the rest
// is allocated, in both modes: the faithful mode's walk that learns where frames turn transparent
// and its encoder's screens count too. Watched in the process through the address sanitizer's
// allocation hooks: a child's peak resident memory also counts the parent it was spawned from.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*);
std::atomic<int64_t> HeapLive{0}, HeapPeak{0};
void OnMalloc(const volatile void*, size_t Size) {
  const int64_t now = HeapLive += int64_t(Size);
  int64_t peak = HeapPeak.load();
  while (now > peak && !HeapPeak.compare_exchange_weak(peak, now)) {
  }
}
void OnFree(const volatile void* P) {
  HeapLive -= int64_t(__sanitizer_get_allocated_size(P));
}
#endif

TEST(PipelineMemory, ARefusalComesBeforeTheMemoryBeyondTheDecoder) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the heap is watched through the address sanitizer's hooks";
#else
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) > 0;
  ASSERT_TRUE(hooked);
  testsupport::TempDir dir;
  const fs::path source = dir.path() / "clear.gif";
  revtest::WriteBytes(source, Bomb(3000, 3000, 6, true));  // a 36 MB canvas
  const int64_t limit = int64_t(50) << 20;
  for (const TOutputMode mode : {TOutputMode::Faithful, TOutputMode::WholeFrames}) {
    SCOPED_TRACE(mode == TOutputMode::Faithful ? "faithful" : "default");
    TMemoryBudget budget(limit);
    TReverseOptions options;
    options.Handoff = TFrameHandoff::InMemory;
    options.Mode = mode;
    options.Budget = &budget;
    const int64_t before = HeapLive.load();
    HeapPeak = before;
    const TReverseResult r = TFileReverser(options).ReverseFileTo(
        source.string(), (dir.path() / "out.gif").string(), {});
    EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
    EXPECT_TRUE(r.Failure.OutOfBudget());
    EXPECT_THAT(r.Error(), ::testing::HasSubstr(source.string() + ": "));
    EXPECT_THAT(r.Error(), ::testing::HasSubstr("memory budget"));
    EXPECT_LE(HeapPeak.load() - before, limit * 5 / 4) << r.Error();
    EXPECT_FALSE(fs::exists(dir.path() / "out.gif"));
  }
#endif
}

// Whether a file converts does not depend on -j: two copies of a file that fits the budget alone
// but not twice over both convert when run at once; the second waits for the memory the first
// holds. A file that does not fit even alone is still refused.
TEST(PipelineMemory, AFileThatFitsAloneWaitsForMemoryHeldByOthers) {
#ifndef KESTRINE_CLI
  GTEST_SKIP() << "kestrine-cli is not built";
#else
  testsupport::TempDir dir;
  const std::vector<uint8_t> bytes = Bomb(1000, 1000, 24, true);  // a 4 MB canvas
  std::vector<std::string> args = {KESTRINE_CLI, "-q", "--classic",        "-j", "2", "--memory",
                                   "16M",        "-o", dir.path().string()};
  for (const char* name : {"a.gif", "b.gif"}) {
    revtest::WriteBytes(dir.path() / name, bytes);
    args.push_back((dir.path() / name).string());
  }
  revtest::TChild child = revtest::Run(args, dir.path());
  EXPECT_EQ(child.Status, 0) << child.Err;
  for (const char* name : {"a.gif", "b.gif"})
    EXPECT_TRUE(fs::exists(dir.path() / ("Reverse-" + std::string(name)))) << name;
  // Alone it cannot fit: refused once, naming memory.
  revtest::WriteBytes(dir.path() / "big.gif", Bomb(3000, 3000, 2, true));
  args.back() = (dir.path() / "big.gif").string();
  child = revtest::Run(args, dir.path());
  EXPECT_EQ(child.Status, 1);
  EXPECT_THAT(child.Err, ::testing::HasSubstr("big.gif: "));
  EXPECT_THAT(child.Err, ::testing::HasSubstr("memory"));
  EXPECT_FALSE(fs::exists(dir.path() / "Reverse-big.gif"));
#endif
}

}  // namespace
