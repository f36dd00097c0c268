// The in-memory handoff of the command-line tool: the whole-frame encoder on the frame pipeline
// writes the bytes of a plain image model made of the same frames, at any thread count and memory
// budget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "app/core/frame_pipeline.h"
#include "app/core/reverse_file.h"
#include "app/core/thread_pool.h"
#include "app/core/whole_frame_encoder.h"
#include "app/reverse_fixtures.h"
#include "gif/gif_model.h"
#include "platform/imaging.h"
#include "support/gif_fixtures.h"
#include "support/reverse_support.h"
#include "support/test_support.h"
#include "tests/reference/run_length_plain.h"
#include "tests/reference/whole_frame_model.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Today's road written out plainly: every composed frame, last to first, as a 32-bit bitmap added
// to one image, the looping extension on the first frame, the image saved whole.
std::vector<uint8_t> ModelBytes(const fs::path& Source) {
  TGPImage source(Source.string());
  const uint32_t count = source.GetFrameCount(FrameDimensionTime);
  TGIFImage image;
  TBitmap bitmap;
  for (uint32_t done = 0; done < count; ++done) {
    EXPECT_EQ(source.SelectActiveFrame(FrameDimensionTime, count - 1 - done), Ok);
    EXPECT_EQ(source.ToBitmap(bitmap), Ok);
    image.Add(&bitmap)->Dormant();
  }
  (new TGIFAppExtNSLoop(image.Images()->Frames(0)))->SetLoops(0);
  TMemoryStream stream;
  image.SaveToStream(stream);
  return stream.Bytes();
}

// Two full-screen frames of 256 colours each from different tables, the second with holes: the
// composed second frame has more colours than a table holds, so it is dithered.
giffix::TGif ManyColours(int Width, int Height) {
  giffix::TGif gif;
  gif.Width = Width;
  gif.Height = Height;
  for (int f = 0; f < 2; ++f) {
    giffix::TFrame frame = giffix::SolidFrame(Width, Height, 0);
    for (int i = 0; i < 256; ++i)
      frame.LocalColors.push_back(f == 0 ? uint32_t(i) << 16 | uint32_t(255 - i) << 8 | 37
                                         : uint32_t(i) << 8 | uint32_t(i * 7 & 255));
    for (size_t p = 0; p < frame.Pixels.size(); ++p) frame.Pixels[p] = uint8_t(p * (f + 3) % 256);
    if (f == 1) {
      frame.Transparent = 5;
      frame.Disposal = 2;
    }
    gif.Frames.push_back(frame);
  }
  return gif;
}

// Sources that take every road of the encoder: partial frames, every disposal, transparency,
// frames of few exact colours, of near colours the octree merges, and of many colours.
std::vector<fs::path> Sources(const fs::path& Dir) {
  std::vector<fs::path> files;
  files.push_back(giffix::WriteFile(Dir, "five.gif", giffix::Encode(revtest::FiveFrames())));
  std::mt19937 rng(77);
  for (int n = 0; n < 3; ++n)
    files.push_back(giffix::WriteFile(
        Dir, "anim" + std::to_string(n) + ".gif",
        giffix::Encode(giffix::RandomAnimation(rng, 5 + 4 * n, 19 + 13 * n, 11 + 7 * n))));
  files.push_back(giffix::WriteFile(Dir, "many.gif", giffix::Encode(ManyColours(61, 47))));
  return files;
}

struct TRun {
  TReverseResult Result;
  std::vector<uint8_t> Bytes;
};

TRun Streamed(const fs::path& Source, const fs::path& Out, TThreadPool& Pool,
              TMemoryBudget& Budget) {
  TReverseOptions o;
  o.Handoff = TFrameHandoff::InMemory;
  o.Pool = &Pool;
  o.Budget = &Budget;
  TRun run;
  run.Result = TFileReverser(o).ReverseFile(Source.string(), Out.string(), {});
  if (run.Result.Outcome == TReverseOutcome::Converted)
    run.Bytes = revtest::ReadBytes(run.Result.OutputPath);
  return run;
}

TEST(PipelineWholeFrame, StreamsTheModelsBytesAtAnyThreadCount) {
  testsupport::TempDir dir;
  const std::vector<fs::path> sources = Sources(dir.path());
  for (unsigned threads : {0u, 1u, 2u, 4u}) {
    TThreadPool pool(threads);
    TMemoryBudget budget;
    for (const fs::path& source : sources) {
      SCOPED_TRACE(source.filename().string() + " on " + std::to_string(threads) + " threads");
      TRun run = Streamed(source, dir.path(), pool, budget);
      ASSERT_EQ(run.Result.Outcome, TReverseOutcome::Converted) << run.Result.Error();
      EXPECT_EQ(run.Bytes, ModelBytes(source));
      EXPECT_EQ(budget.InUse(), 0);
    }
  }
}

// With the reversal itself running as a task of a pool of one thread (a file worker of the
// command-line tool on a single core), the task runs its own frames while it waits for them.
TEST(PipelineWholeFrame, AFileTaskOnAOneThreadPoolRunsItsOwnFrames) {
  testsupport::TempDir dir;
  const std::vector<fs::path> sources = Sources(dir.path());
  TThreadPool pool(1);
  TMemoryBudget budget;
  std::vector<TRun> runs(sources.size());
  std::atomic<size_t> finished{0};
  for (size_t i = 0; i < sources.size(); ++i)
    pool.SubmitFileTask([&, i] {
      runs[i] = Streamed(sources[i], dir.path(), pool, budget);
      ++finished;
      pool.Notify();
    });
  pool.WaitUntil([&] { return finished.load() == sources.size(); });
  for (size_t i = 0; i < sources.size(); ++i) {
    ASSERT_EQ(runs[i].Result.Outcome, TReverseOutcome::Converted) << runs[i].Result.Error();
    EXPECT_EQ(runs[i].Bytes, ModelBytes(sources[i])) << sources[i];
  }
}

// A budget that holds the decoder and one frame in flight still converts, one frame at a time, to
// the same bytes; less than one frame refuses the file before anything is written, naming memory.
TEST(PipelineWholeFrame, ABudgetOfOneFrameInFlightConvertsAndLessRefuses) {
  testsupport::TempDir dir;
  const fs::path source =
      giffix::WriteFile(dir.path(), "many.gif", giffix::Encode(ManyColours(61, 47)));
  const int64_t oneFrame = int64_t(61) * 47 * 4 + TWholeFrameEncoder::EncodeBytes(61, 47);
  TThreadPool pool(2);
  {
    // The decoder of this small file holds far less than the extra MiB.
    TMemoryBudget budget(oneFrame + (int64_t(1) << 20));
    TRun run = Streamed(source, dir.path(), pool, budget);
    ASSERT_EQ(run.Result.Outcome, TReverseOutcome::Converted) << run.Result.Error();
    EXPECT_EQ(run.Bytes, ModelBytes(source));
    EXPECT_EQ(budget.InUse(), 0);
  }
  fs::remove(dir.path() / "Reverse-many.gif");
  TMemoryBudget budget(oneFrame - 1);
  TRun run = Streamed(source, dir.path(), pool, budget);
  EXPECT_EQ(run.Result.Outcome, TReverseOutcome::Failed);
  EXPECT_THAT(run.Result.Error(), StartsWith(source.string() + ": "));
  EXPECT_THAT(run.Result.Error(), HasSubstr("memory budget"));
  EXPECT_EQ(budget.InUse(), 0);
  EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>{"many.gif"});
}

// ---------------------------------------------------------------------------------------------
// The encoder's direct road against its reference, frame by frame

std::vector<uint8_t> Frame(int Width, int Height, const std::function<uint32_t(int, int)>& Rgb) {
  std::vector<uint8_t> bgra(size_t(Width) * Height * 4);
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) {
      const uint32_t c = Rgb(x, y);
      uint8_t* p = bgra.data() + (size_t(y) * Width + x) * 4;
      p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16), p[3] = 255;
    }
  return bgra;
}

std::vector<uint8_t> EncodeAll(IFrameEncoder& Encoder, const std::vector<std::vector<uint8_t>>& F,
                               int Width, int Height, TThreadPool& Pool, int32_t Loop = 0) {
  TEncodeSetup setup;
  setup.ScreenWidth = uint32_t(Width);
  setup.ScreenHeight = uint32_t(Height);
  setup.FrameCount = uint32_t(F.size());
  setup.LoopCount = Loop;
  Encoder.Begin(setup);
  std::vector<uint8_t> out;
  TPipelineHooks hooks;
  hooks.Compose = [&](uint32_t I) {
    return TComposedFrame{uint32_t(Width), uint32_t(Height), F[I].data(), I, 0};
  };
  hooks.Write = [&](const uint8_t* B, size_t N) { out.insert(out.end(), B, B + N); };
  TPipelineSettings settings;
  settings.Pool = &Pool;
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < F.size(); ++i) order.push_back(i);
  EXPECT_EQ(RunFramePipeline(Encoder, order, int64_t(Width) * Height * 4, settings, hooks),
            TPipelineEnd::Written);
  return out;
}

TEST(WholeFrameEncoder, TheDirectRoadWritesTheReferenceBytes) {
  std::mt19937 rng(5);
  struct TCase {
    const char* Name;
    int Width, Height;
    std::function<uint32_t(int, int)> Rgb;
  };
  auto noise = [&rng](uint32_t Mask) {
    std::vector<uint32_t> v(4096);
    for (uint32_t& c : v) c = rng() & Mask;
    return [v](int x, int y) { return v[size_t(x * 31 + y * 17) % v.size()]; };
  };
  const std::vector<TCase> cases = {
      {"one colour", 13, 9, [](int, int) { return 0x336699u; }},
      {"one pixel", 1, 1, [](int, int) { return 0xFFFFFFu; }},
      {"one row", 300, 1, [](int x, int) { return uint32_t(x % 7) * 0x242424u; }},
      {"black and white", 40, 30, [](int x, int y) { return (x ^ y) & 4 ? 0xFFFFFFu : 0u; }},
      // Few colours whose low bits the octree's leaves cannot tell apart: not exact.
      {"near colours", 32, 24, [](int x, int y) { return uint32_t((x + y) % 4) * 0x010101u; }},
      {"exact palette", 50, 40, noise(0xC0C0C0)},
      {"many colours", 64, 48, noise(0xFFFFFF)},
      {"gradient", 256, 16, [](int x, int y) { return uint32_t(x) << 16 | uint32_t(y * 16); }},
  };
  TThreadPool pool(2);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::vector<uint8_t>> frames = {Frame(c.Width, c.Height, c.Rgb),
                                                Frame(c.Width, c.Height, c.Rgb)};
    TWholeFrameEncoder direct;
    TModelFrameEncoder reference;
    for (int32_t loop : {0, 7, -1}) {
      const auto want = EncodeAll(reference, frames, c.Width, c.Height, pool, loop);
      EXPECT_EQ(EncodeAll(direct, frames, c.Width, c.Height, pool, loop), want) << loop;
      EXPECT_EQ(revtest::Signature(want), loop >= 0 ? "GIF89a" : "GIF87a");
    }
  }
}

// Runs of every length up to a few steps of four, ending at the buffer's end or at a pixel that
// differs in one colour byte only; the fourth byte never counts.
TEST(WholeFrameEncoder, RunLengthCountsLikeThePlainScan) {
  std::mt19937 rng(3);
  for (size_t run = 1; run <= 23; ++run)
    for (size_t tail : {0u, 1u, 2u, 5u})
      for (int byte : {0, 1, 2}) {
        std::vector<uint8_t> px(4 * (run + tail));
        for (size_t i = 0; i < run + tail; ++i) {
          px[4 * i] = 10, px[4 * i + 1] = 20, px[4 * i + 2] = 30;
          px[4 * i + 3] = uint8_t(rng());
        }
        if (tail > 0) px[4 * run + size_t(byte)] ^= 0x80;
        const uint8_t* end = px.data() + px.size();
        EXPECT_EQ(RunLength(px.data(), end), RunLengthPlain(px.data(), end));
        EXPECT_EQ(RunLength(px.data(), end), tail > 0 ? run : run + tail) << run << " " << tail;
      }
}

// Frames that come again (held, or returned to after others) share the encoding of the frame kept;
// a frame that differs from a kept one only where the key does not look is encoded on its own.
TEST(WholeFrameEncoder, FramesThatComeAgainShareTheEncodingOfTheFrameKept) {
  constexpr int w = 40, h = 30;
  std::mt19937 rng(9);
  auto picture = [&](uint32_t Mask) {
    std::vector<uint32_t> v(size_t(w) * h);
    for (uint32_t& c : v) c = rng() & Mask;
    return Frame(w, h, [v](int x, int y) { return v[size_t(y) * 40 + size_t(x)]; });
  };
  const auto a = picture(0xFFFFFF), b = picture(0xE0E0E0), c = picture(0xFFFFFF);
  auto d = a;  // pixel 1 is not in the key's sample
  d[4] ^= 0x40;
  // Then more new frames than are kept at first, and the first picture again.
  std::vector<std::vector<uint8_t>> frames = {a, a, b, a, c, b, b, d, a};
  for (int i = 0; i < 10; ++i) frames.push_back(picture(0xF0F0F0));
  frames.push_back(b);
  TThreadPool pool(2);
  TModelFrameEncoder reference;
  const auto want = EncodeAll(reference, frames, w, h, pool);
  for (size_t keep : {0u, 1u, 2u, 8u, 64u}) {
    TWholeFrameEncoder direct;
    direct.KeepFrames(keep);
    EXPECT_EQ(EncodeAll(direct, frames, w, h, pool), want) << keep << " kept";
  }
}

// ---------------------------------------------------------------------------------------------
// The pool and the order

TEST(ReversedOrder, LastToFirstAndBackWithoutRepeatingTheTurns) {
  EXPECT_TRUE(ReversedOrder(0).empty());
  EXPECT_THAT(ReversedOrder(1), ElementsAre(0u));
  EXPECT_THAT(ReversedOrder(4), ElementsAre(3u, 2u, 1u, 0u));
  EXPECT_TRUE(ReversedOrder(0, true).empty());
  EXPECT_THAT(ReversedOrder(1, true), ElementsAre(0u));
  EXPECT_THAT(ReversedOrder(2, true), ElementsAre(1u, 0u));
  EXPECT_THAT(ReversedOrder(4, true), ElementsAre(3u, 2u, 1u, 0u, 1u, 2u));
}

// Whatever fails (an encoding, the composition, the output) stops the run with that error, after
// the encodings in flight are done, and gives the budget back.
TEST(FramePipeline, AFailureStopsTheRunAndGivesTheBudgetBack) {
  // Fails only where the case says so: with two failures in one run, which one stops it first
  // depends on the threads.
  struct TFailing : TWholeFrameEncoder {
    bool Fails = false;
    std::vector<uint8_t> Encode(TFrameJob& Job) const override {
      if (Fails && Job.OutputIndex == 3) throw GIFException("encoding failed");
      return TWholeFrameEncoder::Encode(Job);
    }
  };
  const std::vector<uint8_t> pixels = Frame(8, 8, [](int x, int) { return uint32_t(x) * 30; });
  TThreadPool pool(2);
  for (int where : {0, 1, 2}) {
    TMemoryBudget budget;
    TFailing encoder;
    encoder.Fails = where == 0;
    TEncodeSetup setup;
    setup.ScreenWidth = setup.ScreenHeight = 8;
    setup.FrameCount = 10;
    encoder.Begin(setup);
    TPipelineHooks hooks;
    size_t written = 0;
    hooks.Compose = [&](uint32_t I) {
      if (where == 1 && I == 5) throw Exception("frame 6 is broken");
      return TComposedFrame{8, 8, pixels.data(), I, 0};
    };
    hooks.Write = [&](const uint8_t*, size_t N) {
      if (where == 2 && written > 0) throw EWriteError("disk full");
      written += N;
    };
    TPipelineSettings settings;
    settings.Pool = &pool;
    settings.Budget = &budget;
    std::vector<uint32_t> order(10);
    for (uint32_t i = 0; i < 10; ++i) order[i] = 9 - i;
    try {
      RunFramePipeline(encoder, order, 8 * 8 * 4, settings, hooks);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), where == 0   ? "encoding failed"
                             : where == 1 ? "frame 6 is broken"
                                          : "disk full");
    }
    EXPECT_EQ(budget.InUse(), 0);
  }
}

// A cancel asked for once an encoding on another thread has failed reports that failure, not the
// cancel: the first real cause stops the run.
TEST(FramePipeline, AFailureBeforeACancelIsTheCause) {
  TThreadPool pool(1);
  std::atomic<bool> failing{false};
  struct TFailing : TWholeFrameEncoder {
    TThreadPool* Pool = nullptr;
    std::atomic<bool>* Failing = nullptr;
    std::vector<uint8_t> Encode(TFrameJob& Job) const override {
      if (Job.OutputIndex != 0) return TWholeFrameEncoder::Encode(Job);
      *Failing = true;
      Pool->Notify();
      throw GIFException("encoding failed");
    }
  } encoder;
  encoder.Pool = &pool;
  encoder.Failing = &failing;
  TEncodeSetup setup;
  setup.ScreenWidth = setup.ScreenHeight = 8;
  setup.FrameCount = 4;
  encoder.Begin(setup);
  const std::vector<uint8_t> pixels = Frame(8, 8, [](int x, int) { return uint32_t(x) * 30; });
  TPipelineHooks hooks;
  hooks.Compose = [&](uint32_t I) { return TComposedFrame{8, 8, pixels.data(), I, 0}; };
  hooks.Write = [](const uint8_t*, size_t) {};
  int asked = 0;
  // Asked before each frame: the second time, once the first frame's encoding has failed (it may
  // not have handed its failure back yet), the cancel comes.
  hooks.Cancelled = [&] {
    if (asked++ == 0) return false;
    pool.WaitUntil([&] { return failing.load(); });
    return true;
  };
  TPipelineSettings settings;
  settings.Pool = &pool;
  try {
    RunFramePipeline(encoder, {3, 2, 1, 0}, 8 * 8 * 4, settings, hooks);
    ADD_FAILURE() << "the run ended without the failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "encoding failed");
  }
}

// Frames that hold little (a recording's small changes) are planned on while a large first frame
// is still encoding, far past the frames in flight that whole frames would get, in a budget
// that holds two whole frames (the first one's and the room to plan the next): each keeps only
// what its job says it holds. The first encoding
// waits until every frame is planned (bounded, so that a pipeline that stops planning fails
// instead of hanging), and the output still comes in order.
TEST(FramePipeline, SmallFramesArePlannedOnBehindALargeFirstOne) {
  constexpr uint32_t kFrames = 100;
  constexpr int64_t kFrameBytes = 1000 * 1000 * 4, kEncodeBytes = int64_t(4) << 20;
  struct TSmallJobs : IFrameEncoder {
    std::mutex Mutex;
    std::condition_variable AllPlanned;
    uint32_t Planned = 0;
    std::atomic<bool> GaveUp{false};
    void Begin(const TEncodeSetup&) override {}
    std::unique_ptr<TFrameJob> Plan(const TComposedFrame&, uint32_t OutputIndex) override {
      auto job = std::make_unique<TFrameJob>();
      job->OutputIndex = OutputIndex;
      job->MemoryBytes = OutputIndex == 0 ? kFrameBytes : 100;
      job->EncodeBytes = OutputIndex == 0 ? -1 : 50;
      {
        std::lock_guard lock(Mutex);
        Planned = OutputIndex + 1;
      }
      AllPlanned.notify_all();
      return job;
    }
    std::vector<uint8_t> Encode(TFrameJob& Job) const override {
      if (Job.OutputIndex == 0) {
        auto* self = const_cast<TSmallJobs*>(this);
        std::unique_lock lock(self->Mutex);
        if (!self->AllPlanned.wait_for(lock, std::chrono::seconds(60),
                                       [&] { return self->Planned == kFrames; }))
          self->GaveUp = true;
      }
      return {uint8_t(Job.OutputIndex)};
    }
    std::vector<uint8_t> Header() const override { return {}; }
    std::vector<uint8_t> Trailer() const override { return {}; }
  };
  TThreadPool pool(2);
  TMemoryBudget budget(2 * (kFrameBytes + kEncodeBytes) + kFrames * 150);
  TSmallJobs encoder;
  std::vector<uint8_t> written;
  const std::vector<uint8_t> pixels(4, 0);
  TPipelineHooks hooks;
  hooks.Compose = [&](uint32_t I) { return TComposedFrame{1, 1, pixels.data(), I, 0}; };
  hooks.Write = [&](const uint8_t* Bytes, size_t N) {
    written.insert(written.end(), Bytes, Bytes + N);
  };
  TPipelineSettings settings;
  settings.Pool = &pool;
  settings.Budget = &budget;
  settings.EncodeBytes = kEncodeBytes;
  std::vector<uint32_t> order(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) order[i] = kFrames - 1 - i;
  EXPECT_EQ(RunFramePipeline(encoder, order, kFrameBytes, settings, hooks), TPipelineEnd::Written);
  EXPECT_FALSE(encoder.GaveUp) << "planning stopped behind the first frame";
  ASSERT_EQ(written.size(), size_t(kFrames));
  for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(written[i], uint8_t(i));
  EXPECT_EQ(budget.InUse(), 0);
}

}  // namespace
