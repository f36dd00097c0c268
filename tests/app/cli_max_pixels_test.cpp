// kestrine-cli --max-pixels: the decoder's work limit, set from the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/reverse_fixtures.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Five frames of 9 x 7 count the floor of 16384 pixels each: 81920 in all.
TEST(CliMaxPixels, TheOptionSetsTheWorkLimitAndTheFailureNamesIt) {
  testsupport::TempDir dir;
  const fs::path gif =
      giffix::WriteFile(dir.path(), "a.gif", giffix::Encode(revtest::FiveFrames()));
  const fs::path out = dir.path() / "Reverse-a.gif";

  // The five frames count 81920 pixels, so a limit one below refuses the file: status 1, a message
  // naming the file and the limit, and no output written.
  revtest::TChild refused =
      revtest::Run({KESTRINE_CLI, "-q", "--max-pixels", "81919", gif.string()}, dir.path());
  EXPECT_EQ(refused.Status, 1) << refused.Err;
  EXPECT_THAT(refused.Err, HasSubstr(gif.string() + ": "));
  EXPECT_THAT(refused.Err, HasSubstr("work limit of 81919 pixels"));
  EXPECT_FALSE(fs::exists(out));

  // A limit equal to the count is accepted, so the limit is inclusive.
  revtest::TChild converted =
      revtest::Run({KESTRINE_CLI, "-q", "--max-pixels", "81920", gif.string()}, dir.path());
  EXPECT_EQ(converted.Status, 0) << converted.Err;
  EXPECT_TRUE(fs::exists(out));

  // Zero, a negative number and a non-number are rejected as usage errors with status 2, before
  // any conversion.
  for (const char* bad : {"0", "-5", "many"}) {
    revtest::TChild usage =
        revtest::Run({KESTRINE_CLI, "--max-pixels", bad, gif.string()}, dir.path());
    EXPECT_EQ(usage.Status, 2) << bad;
  }
}

}  // namespace
