// The reversal over bytes: the same bytes as the file reversal in every mode, typed failures that
// name the source, progress, cancel, and the budget charged for the source it holds.
#include "app/core/reverse_bytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/core/thread_pool.h"
#include "app/reverse_fixtures.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// One output setting, handed unchanged to both the file reversal and the byte reversal so their
// outputs can be compared.
struct TModeCase {
  const char* Name;
  TOutputMode Mode;
  bool PingPong;
  // Passed as LoopOverride; nullopt leaves no override set.
  std::optional<int32_t> Loop;
};

// Both modes on their own, and each again with ping-pong and a loop override (2 and 5).
const TModeCase kModes[] = {
    {"default", TOutputMode::WholeFrames, false, std::nullopt},
    {"faithful", TOutputMode::Faithful, false, std::nullopt},
    {"default pingpong loop 2", TOutputMode::WholeFrames, true, 2},
    {"faithful pingpong loop 5", TOutputMode::Faithful, true, 5},
};

// What the file reversal writes for Source.
std::vector<uint8_t> FileReversalBytes(const fs::path& Source, const fs::path& Output,
                                       const TModeCase& Mode) {
  // Uses the in-memory handoff and throws on any outcome but Converted, so a failing reference
  // stops the case instead of comparing against missing bytes. Output is the same path for every
  // case and is overwritten each time.
  TReverseOptions options;
  options.Handoff = TFrameHandoff::InMemory;
  options.Mode = Mode.Mode;
  options.PingPong = Mode.PingPong;
  options.LoopOverride = Mode.Loop;
  TFileReverser reverser(options);
  const TReverseResult result = reverser.ReverseFileTo(Source.string(), Output.string(), {});
  if (result.Outcome != TReverseOutcome::Converted) throw std::runtime_error(result.Error());
  return revtest::ReadBytes(Output);
}

// Copies the same three fields FileReversalBytes sets, so the two runs differ only in the path
// they take.
TBytesOptions OptionsOf(const TModeCase& Mode) {
  TBytesOptions options;
  options.Mode = Mode.Mode;
  options.PingPong = Mode.PingPong;
  options.LoopOverride = Mode.Loop;
  return options;
}

// The samples, a transparent animation with a partial frame, and a random one.
std::vector<fs::path> Sources(const fs::path& Dir) {
  std::vector<fs::path> sources;
  for (const char* name : {"bouncing.gif", "colourful.gif"})
    sources.push_back(fs::path(KESTRINE_SOURCE_DIR) / "samples" / name);
  sources.push_back(giffix::WriteFile(Dir, "five.gif", giffix::Encode(revtest::FiveFrames())));
  // Fixed seed 22, so the random animation (6 frames of 23 × 17) is the same on every run.
  std::mt19937 rng(22);
  sources.push_back(giffix::WriteFile(Dir, "random.gif",
                                      giffix::Encode(giffix::RandomAnimation(rng, 6, 23, 17))));
  return sources;
}

}  // namespace

TEST(ReverseBytes, WritesTheFileReversalsBytesInEveryMode) {
  testsupport::TempDir dir;
  // Used only for the second run of each case, so its output must match the same expected bytes as
  // the default run.
  TThreadPool noThreads(0);  // the WebAssembly build's pool
  for (const fs::path& source : Sources(dir.path())) {
    for (const TModeCase& mode : kModes) {
      SCOPED_TRACE(source.filename().string() + ", " + mode.Name);
      const std::vector<uint8_t> expected = FileReversalBytes(source, dir.path() / "out.gif", mode);
      TBytesOptions options = OptionsOf(mode);
      // The name "src" is only the label used in messages; it is not a path.
      TBytesResult result = ReverseBytes(revtest::ReadBytes(source), "src", options);
      ASSERT_EQ(result.Outcome, TReverseOutcome::Converted) << result.Error();
      EXPECT_EQ(result.Output, expected);
      EXPECT_GT(result.SourceFrames, 0u);

      // Reuses the same options with only the pool changed.
      options.Pool = &noThreads;
      result = ReverseBytes(revtest::ReadBytes(source), "src", options);
      ASSERT_EQ(result.Outcome, TReverseOutcome::Converted) << result.Error();
      EXPECT_EQ(result.Output, expected) << "without threads";
    }
  }
}

TEST(ReverseBytes, FailuresHaveTheirKindAndNameTheSource) {
  struct TCase {
    std::string Name;
    std::vector<uint8_t> Bytes;
    TFailureKind Failure;
    std::string Cause;
  };
  std::vector<TCase> cases;
  for (const revtest::TBadInput& bad : revtest::BadInputs()) {
    // A case for an absent file has no bytes to pass here, so it is skipped.
    if (bad.Missing) continue;
    cases.push_back({bad.Name, bad.Bytes, bad.Failure, bad.Cause});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBytesResult result = ReverseBytes(c.Bytes, c.Name, TBytesOptions{});
    EXPECT_EQ(result.Outcome, TReverseOutcome::Failed);
    EXPECT_EQ(result.Failure.Kind, c.Failure);
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // "name: ".
    EXPECT_EQ(result.Error().rfind(c.Name + ": ", 0), 0u) << result.Error();
    EXPECT_NE(result.Error().find(c.Cause), std::string::npos) << result.Error();
    EXPECT_TRUE(result.Output.empty());
  }
}

// The source's bytes are charged while held: a source larger than the budget is refused as such,
// and a shared budget is whole again afterwards.
TEST(ReverseBytes, ChargesTheSourceToTheBudget) {
  const std::vector<uint8_t> source =
      revtest::ReadBytes(fs::path(KESTRINE_SOURCE_DIR) / "samples" / "colourful.gif");
  TBytesOptions options;
  // One byte below the source's size, so holding the source alone overruns the budget.
  options.MemoryLimit = int64_t(source.size()) - 1;
  TBytesResult result = ReverseBytes(source, "big.gif", options);
  EXPECT_EQ(result.Failure.Kind, TFailureKind::Memory);
  EXPECT_NE(result.Error().find("exceeds the memory budget"), std::string::npos) << result.Error();

  // A 64 MiB budget shared from outside; InUse back at 0 afterwards shows that every charge made
  // during the call was released.
  TMemoryBudget shared(64 << 20);
  options.Budget = &shared;
  result = ReverseBytes(source, "colourful.gif", options);
  EXPECT_EQ(result.Outcome, TReverseOutcome::Converted) << result.Error();
  EXPECT_EQ(shared.InUse(), 0);
}

TEST(ReverseBytes, ReportsProgressAndStopsWhenCancelled) {
  const std::vector<uint8_t> source = giffix::Encode(revtest::FiveFrames());
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  TBytesHooks hooks;
  // Records every (Done, Total) report in order.
  hooks.Progress = [&](uint32_t Done, uint32_t Total) { seen.emplace_back(Done, Total); };
  TBytesResult result = ReverseBytes(source, "five.gif", TBytesOptions{}, hooks);
  ASSERT_EQ(result.Outcome, TReverseOutcome::Converted) << result.Error();
  ASSERT_FALSE(seen.empty());
  // Five frames: the first report (0/5) comes before any frame, and the last (5/5) after all of
  // them.
  EXPECT_EQ(seen.front(), std::make_pair(0u, 5u));
  EXPECT_EQ(seen.back(), std::make_pair(5u, 5u));

  // Cancelled once two frames are done: nothing is handed back.
  seen.clear();
  // Becomes true once the last report shows 2 frames done. Since seen.back() must then still be 2,
  // no further frame is reported after the cancel is seen.
  hooks.Cancelled = [&] { return !seen.empty() && seen.back().first >= 2; };
  result = ReverseBytes(source, "five.gif", TBytesOptions{}, hooks);
  EXPECT_EQ(result.Outcome, TReverseOutcome::Cancelled);
  EXPECT_TRUE(result.Output.empty());
  EXPECT_EQ(seen.back().first, 2u);
}

TEST(ReverseBytes, SignatureCheckNeedsSixBytes) {
  struct TCase {
    std::string Head;
    bool Gif;
  };
  // Both valid versions, a five-byte head, a wrong version, other text and nothing at all. The
  // length passed is the string's size, so "GIF89" offers only 5 bytes.
  for (const TCase& c : {TCase{"GIF89a", true}, TCase{"GIF87a", true}, TCase{"GIF89", false},
                         TCase{"GIF88a", false}, TCase{"yyyyyy", false}, TCase{"", false}}) {
    SCOPED_TRACE(c.Head);
    EXPECT_EQ(HasGifSignature(reinterpret_cast<const uint8_t*>(c.Head.data()), c.Head.size()),
              c.Gif);
  }
}
