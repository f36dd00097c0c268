// The command-line options of the output modes: the faithful default, --classic, --loop,
// --pingpong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "app/core/reverse_file.h"
#include "app/reverse_fixtures.h"
#include "support/faithful_check.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Runs the command-line program as a child process in Dir, with KESTRINE_CLI put in front as the
// program path; Args is taken by value, so the insertion changes only this copy.
revtest::TChild Cli(std::vector<std::string> Args, const fs::path& Dir) {
  Args.insert(Args.begin(), KESTRINE_CLI);
  return revtest::Run(Args, Dir);
}

// Every case writes the same Reverse-five.gif in the same folder, so each check must run right
// after its own run, before the next case overwrites the file.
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
  // Loop is the count the output must carry: 0 for "forever", -1 for "once" (no looping
  // extension), otherwise the number as given; with no --loop option the source's count of 3 is
  // kept.
  const TCase cases[] = {
      {{}, false, 3},  // the source's loop count
      {{"--faithful"}, false, 3},
      {{"--pingpong", "--loop", "forever"}, true, 0},
      {{"--faithful", "--loop", "65535"}, false, 65535},
      {{"--loop", "once"}, false, -1},  // no looping extension
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    std::vector<std::string> args = c.Args;
    // The quiet flag and the source path go after the mode options, so the cases differ only in
    // their leading options.
    args.insert(args.end(), {"-q", source.string()});
    const revtest::TChild child = Cli(args, dir.path());
    ASSERT_EQ(child.Status, 0) << child.Err;
    faithfulcheck::Check(source, output, c.PingPong, c.Loop, 99);
  }

  // The classic output with both options: ping-pong frames, the loop count given, or none.
  for (const auto& [loop, stored] : {std::pair{"2", 2}, std::pair{"once", -1}}) {
    SCOPED_TRACE(loop);
    const revtest::TChild child =
        Cli({"--classic", "--pingpong", "--loop", loop, "-q", source.string()}, dir.path());
    ASSERT_EQ(child.Status, 0) << child.Err;
    faithfulcheck::TGiflibPlayer classic(output);
    // Ping-pong over five frames plays 4, 3, 2, 1, 0, 1, 2, 3, which gives eight output frames.
    EXPECT_EQ(classic.Count(), 8);
    EXPECT_EQ(classic.LoopCount(), stored);
    EXPECT_EQ(classic.Control(0).DelayTime, 0);
  }
}

// The default output is the faithful one, byte for byte, and --classic the window's (its PNG
// round trip); the two differ on a source with delays, so neither can stand in for the other.
TEST(FaithfulCli, TheDefaultIsFaithfulAndClassicIsTheWindowsDefault) {
  testsupport::TempDir dir;
  const fs::path source =
      giffix::WriteFile(dir.path(), "five.gif", giffix::Encode(revtest::FiveFrames()));
  std::map<std::string, std::vector<uint8_t>> written;
  // The empty mode adds no option and so runs the default; the mode string also names each output
  // file (out.gif, out--faithful.gif, out--classic.gif), so the three runs never overwrite one
  // another.
  for (const std::string mode : {"", "--faithful", "--classic"}) {
    const fs::path output = dir.path() / ("out" + mode + ".gif");
    std::vector<std::string> args = {"-q", "-o", output.string(), source.string()};
    if (!mode.empty()) args.insert(args.begin(), mode);
    const revtest::TChild child = Cli(args, dir.path());
    ASSERT_EQ(child.Status, 0) << child.Err;
    written[mode] = revtest::ReadBytes(output);
  }
  EXPECT_EQ(written[""], written["--faithful"]);
  EXPECT_NE(written[""], written["--classic"]);

  // Reverses the same source through the library with the PNG scratch handoff, as the window does.
  // It writes into its own "window" folder so the command-line outputs stay untouched, and
  // --classic must match these bytes.
  TReverseOptions window;
  window.Handoff = TFrameHandoff::ScratchPng;
  window.PngEncoderClsid = KestrinePngEncoderClsid;
  window.ScratchFolder = dir.path().string();
  fs::create_directories(dir.path() / "window");
  const TReverseResult r =
      TFileReverser(window).ReverseFile(source.string(), (dir.path() / "window").string(), {});
  ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  EXPECT_EQ(written["--classic"], revtest::ReadBytes(r.OutputPath));
}

TEST(FaithfulCli, BadLoopCountsAreUsageErrors) {
  testsupport::TempDir dir;
  const fs::path source =
      giffix::WriteFile(dir.path(), "five.gif", giffix::Encode(revtest::FiveFrames()));
  // The cases are a negative count, a word that is not a number, one past 65535, an empty value, a
  // missing value, "once" in the wrong case, and two modes given together.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--loop", "-1"},
                                             {"--loop", "x"},
                                             {"--loop", "65536"},
                                             {"--loop", ""},
                                             {"--loop"},
                                             {"--loop", "Once"},
                                             {"--classic", "--faithful"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> all = args;
    all.push_back(source.string());
    const revtest::TChild child = Cli(all, dir.path());
    // Each bad case must exit with status 2 and print some error text.
    EXPECT_EQ(child.Status, 2);
    EXPECT_FALSE(child.Err.empty());
  }
  // No case may have produced the default output file, so a usage error stops before any
  // conversion starts.
  EXPECT_FALSE(fs::exists(dir.path() / "Reverse-five.gif"));
  // The help text must name each mode option and the accepted --loop forms.
  const std::string help = Cli({"--help"}, dir.path()).Out;
  for (const char* option : {"--faithful", "--classic", "--loop N|forever|once", "--pingpong"})
    EXPECT_THAT(help, HasSubstr(option));
}

}  // namespace
