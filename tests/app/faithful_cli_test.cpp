// The command-line options of the output modes: --faithful, --loop, --pingpong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/reverse_file.h"
#include "app/reverse_fixtures.h"
#include "support/faithful_check.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

revtest::TChild Cli(std::vector<std::string> Args, const fs::path& Dir) {
  Args.insert(Args.begin(), KESTRINE_CLI);
  return revtest::Run(Args, Dir);
}

TEST(FaithfulCli, ModesAndLoopOptions) {
  testsupport::TempDir dir;
  const fs::path source =
      giffix::WriteFile(dir.path(), "five.gif", giffix::Encode(revtest::FiveFrames()));
  const fs::path output = dir.path() / "Reverse-five.gif";
  struct TCase {
    std::vector<std::string> Args;
    bool PingPong;
    int32_t Loop;
  };
  const TCase cases[] = {
      {{"--faithful"}, false, 3},  // the source's loop count
      {{"--faithful", "--pingpong", "--loop", "forever"}, true, 0},
      {{"--faithful", "--loop", "65535"}, false, 65535},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-q", source.string()});
    const revtest::TChild child = Cli(args, dir.path());
    ASSERT_EQ(child.Status, 0) << child.Err;
    faithfulcheck::Check(source, output, c.PingPong, c.Loop, 99);
  }

  // The seed default with both options: ping-pong frames, the loop count given.
  const revtest::TChild child =
      Cli({"--pingpong", "--loop", "2", "-q", source.string()}, dir.path());
  ASSERT_EQ(child.Status, 0) << child.Err;
  faithfulcheck::TGiflibPlayer seed(output);
  EXPECT_EQ(seed.Count(), 8);
  EXPECT_EQ(seed.LoopCount(), 2);
  EXPECT_EQ(seed.Control(0).DelayTime, 0);
}

TEST(FaithfulCli, BadLoopCountsAreUsageErrors) {
  testsupport::TempDir dir;
  const fs::path source =
      giffix::WriteFile(dir.path(), "five.gif", giffix::Encode(revtest::FiveFrames()));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--loop", "-1"}, {"--loop", "x"}, {"--loop", "65536"}, {"--loop", ""}, {"--loop"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> all = args;
    all.push_back(source.string());
    const revtest::TChild child = Cli(all, dir.path());
    EXPECT_EQ(child.Status, 2);
    EXPECT_FALSE(child.Err.empty());
  }
  EXPECT_FALSE(fs::exists(dir.path() / "Reverse-five.gif"));
  const std::string help = Cli({"--help"}, dir.path()).Out;
  for (const char* option : {"--faithful", "--loop N|forever", "--pingpong"})
    EXPECT_THAT(help, HasSubstr(option));
}

}  // namespace
