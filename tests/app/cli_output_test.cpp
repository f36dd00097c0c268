// Where the command-line tool writes: a folder, a named file, standard output; standard input as
// a source; outputs that would collide; sources that are outputs of the same run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "app/cli_fixture.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using clitest::CliTest;
using clitest::Lines;
using clitest::Text;

// The same bytes whichever way the output takes and wherever the source comes from: a GIF piped
// in without a FILE too, as with "-o - FILE". In both modes: the window's bytes with --classic,
// the faithful mode's by default.
TEST_F(CliTest, EveryOutputWayWritesTheSameBytes) {
  std::mt19937 rng(31);
  const fs::path gif =
      Make("in", "clip.gif", giffix::Encode(giffix::RandomAnimation(rng, 7, 33, 21)));
  const std::string in = gif.string();
  const revtest::TChild faithful = Cli({"--faithful", "-o", "-", in});
  ASSERT_EQ(faithful.Status, 0) << faithful.Err;
  const std::vector<std::pair<std::vector<std::string>, std::string>> modes = {
      {{"--classic"}, Text(ThroughScratchPng(gif))}, {{}, faithful.Out}};
  ASSERT_NE(modes[0].second, modes[1].second);
  for (const auto& [mode, expected] : modes) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    const fs::path out = Dir.path() / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    struct TCase {
      std::vector<std::string> Args;
      fs::path Input;    // standard input
      fs::path Written;  // empty: standard output
    };
    const std::vector<TCase> cases = {
        {{in}, "/dev/null", Dir.path() / "in" / "Reverse-clip.gif"},
        {{"-o", out.string(), in}, "/dev/null", out / "Reverse-clip.gif"},
        {{"-o", out.string() + "/", in}, "/dev/null", out / "Reverse-clip.gif"},
        {{"-o", (out / "named.gif").string(), in}, "/dev/null", out / "named.gif"},
        {{"-o", (out / "from-stdin").string(), "-"}, gif, out / "from-stdin"},
        {{"-o", (out / "no-file").string()}, gif, out / "no-file"},
        {{"-o", "-", in}, "/dev/null", ""},
        {{"-o", "-", "-"}, gif, ""},
        {{"-j", "3", "-o", "-", "--", "-"}, gif, ""},
        {{}, gif, ""},  // a filter
    };
    for (const TCase& c : cases) {
      std::vector<std::string> args = mode;
      args.insert(args.end(), c.Args.begin(), c.Args.end());
      SCOPED_TRACE(::testing::PrintToString(args));
      if (!c.Written.empty()) revtest::WriteBytes(c.Written, {'o', 'l', 'd'});
      revtest::TChild child = Cli(args, c.Input);
      ASSERT_EQ(child.Status, 0) << child.Err;
      EXPECT_EQ(child.Err, "");
      if (c.Written.empty()) {
        EXPECT_EQ(child.Out, expected);
      } else {
        EXPECT_EQ(child.Out, "");
        EXPECT_EQ(Text(revtest::ReadBytes(c.Written)), expected);
      }
    }
    EXPECT_EQ(revtest::Listing(out),
              std::vector<std::string>({"Reverse-clip.gif", "from-stdin", "named.gif", "no-file"}));
  }
}

// A failure with standard output writes nothing there, and leaves nothing behind in the
// temporary folder.
TEST_F(CliTest, AFailureWritesNothingToStandardOutput) {
  const fs::path tmp = Dir.path() / "tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  struct TRestore {
    ~TRestore() { unsetenv("TMPDIR"); }
  } restore;
  giffix::TGif cut = revtest::FiveFrames();
  const std::vector<uint8_t> whole = giffix::Encode(cut);
  const fs::path truncated =
      Make("in", "cut.gif", std::vector<uint8_t>(whole.begin(), whole.end() - 20));
  const fs::path text = Make("in", "text.gif", {'h', 'i', '\n'});
  struct TCase {
    std::vector<std::string> Args;
    fs::path Input;
    std::string Cause;
  };
  const std::vector<TCase> cases = {
      {{"-o", "-", truncated.string()}, "/dev/null", truncated.string() + ": "},
      {{"-o", "-", "-"}, text, "kestrine-cli: standard input: not a GIF, APNG or WebP file"},
      {{"-o", "-", "-"}, "/dev/null", "kestrine-cli: standard input: the file is empty"},
      {{"-o", "-", (Dir.path() / "missing.gif").string()}, "/dev/null", "file not found"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    revtest::TChild child = Cli(c.Args, c.Input);
    EXPECT_EQ(child.Status, 1);
    EXPECT_EQ(child.Out, "");
    ASSERT_EQ(Lines(child.Err).size(), 1u) << child.Err;
    EXPECT_THAT(child.Err, HasSubstr(c.Cause));
    EXPECT_TRUE(revtest::Listing(tmp).empty());
  }
}

// Different sources that would write one output are refused before anything is converted, naming
// every one of them; the same file named twice for one output is converted once.
TEST_F(CliTest, CollidingOutputsAreRefusedAndTheSameSourceIsConvertedOnce) {
  const std::vector<uint8_t> bytes = giffix::Encode(revtest::FiveFrames());
  const fs::path x = Make("x", "same.gif", bytes), y = Make("y", "same.gif", bytes),
                 z = Make("z", "same.gif", {'z'}), other = Make("x", "other.gif", bytes);
  const fs::path out = Dir.path() / "out";
  fs::create_directories(out);
  fs::create_directories(Dir.path() / "link");
  fs::create_symlink(x, Dir.path() / "link" / "same.gif");

  revtest::TChild child =
      Cli({"-j", "2", "-o", out.string(), other.string(), x.string(), y.string()});
  EXPECT_EQ(child.Status, 2);
  EXPECT_THAT(child.Err,
              HasSubstr((out / "Reverse-same.gif").string() + ": would be written by both " +
                        x.string() + " and " + y.string()));
  for (const std::string& line : Lines(child.Err)) EXPECT_THAT(line, StartsWith("kestrine-cli: "));
  EXPECT_TRUE(revtest::Listing(out).empty());

  child = Cli({"-o", out.string() + "/", x.string(), y.string(), z.string()});
  EXPECT_EQ(child.Status, 2);
  EXPECT_THAT(child.Err, HasSubstr(": would be written by all of " + x.string() + ", " +
                                   y.string() + " and " + z.string()));
  EXPECT_TRUE(revtest::Listing(out).empty());

  // One file by three spellings and a link: converted once, not refused.
  const std::string again = (Dir.path() / "x" / ".." / "x" / "same.gif").string();
  const std::string linked = (Dir.path() / "link" / "same.gif").string();
  child = Cli({"-j", "2", "-o", out.string(), x.string(), again, linked, other.string()});
  EXPECT_EQ(child.Status, 0) << child.Err;
  EXPECT_EQ(revtest::Listing(out),
            std::vector<std::string>({"Reverse-other.gif", "Reverse-same.gif"}));

  // Once is visible with a file that fails: one line, not three.
  child = Cli({"-o", out.string(), z.string(), z.string(), "./" + fs::relative(z).string()});
  EXPECT_EQ(child.Status, 1);
  EXPECT_EQ(Lines(child.Err), std::vector<std::string>{"kestrine-cli: " + z.string() +
                                                       ": not a GIF, APNG or WebP file"});
}

}  // namespace
