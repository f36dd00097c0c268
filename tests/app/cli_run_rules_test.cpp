// What a run of the command-line tool may touch and how it answers: no output replaces a source,
// folders as inputs, -o folders made on demand, -n, plain answers to bad values, standard input
// on a terminal, one message style, --speed. Each case starts from the same tree of files and
// checks the exit status, the first line on standard error and which files exist afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "app/cli_fixture.h"
#include "support/faithful_check.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using clitest::CliTest;
using clitest::Lines;

class CliRunRules : public CliTest {
 protected:
  fs::path Work() const { return Dir.path() / "work"; }

  // The tree every case starts from: sources beside an earlier output, a folder with GIFs (in an
  // order where numbers by value and by bytes differ), a hidden one, a sub-folder, links to a
  // source, a folder without GIFs and a file where a folder could be asked for.
  void MakeTree() {
    fs::remove_all(Work());
    const std::vector<uint8_t> gif = giffix::Encode(revtest::FiveFrames());
    for (const char* name :
         {"clip.gif", "Reverse-clip.gif", "src/clip.gif", "src/frame2.gif", "src/frame10.gif",
          "src/.hidden.gif", "src/sub/deep.gif", "src/sub/.hid/x.gif", "src/.dot/y.gif"})
      Make("work/" + fs::path(name).parent_path().string(), fs::path(name).filename().string(),
           gif);
    Make("work/src", "notes.txt", {'n'});
    Make("work/bad", "2.gif", {'x'});
    Make("work/bad", "10.gif", {'y'});
    Make("work/empty", "notes.txt", {'n'});
    Make("work", "blocked", {'b'});
    fs::create_symlink("clip.gif", Work() / "link.gif");
    fs::create_hard_link(Work() / "clip.gif", Work() / "hard.gif");
    Before = Contents();
  }

  // Every file under the tree (links as links) and its bytes.
  std::map<std::string, std::vector<uint8_t>> Contents() const {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(Work()))
      if (entry.is_symlink())
        files[fs::relative(entry.path(), Work()).string()] = {'-', '>'};
      else if (entry.is_regular_file())
        files[fs::relative(entry.path(), Work()).string()] = revtest::ReadBytes(entry.path());
    return files;
  }

  std::map<std::string, std::vector<uint8_t>> Before;
};

TEST_F(CliRunRules, EachCaseAnswersAndLeavesTheTreeAsExpected) {
  // Standard input on a terminal: a pseudo-terminal's other end, open through the case.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string tty = ptsname(terminal);

  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string FirstLine = {};              // the start of stderr's first line; "": none
    std::vector<std::string> Created = {};   // files that exist only after the run
    std::vector<std::string> Replaced = {};  // files of the tree whose bytes change
    std::string Input = "/dev/null";         // standard input; relative to the tree
    std::string Output = {};                 // standard output appended to this file of the tree
    std::string NextLine = {};               // the start of stderr's second line; "": any
  };
  const std::string usage = "kestrine-cli: ";
  const std::vector<TCase> cases = {
      // No output replaces a source: by name, through a link, as a hard link, as standard output,
      // as an earlier output given as a source; the same with standard input as the source.
      {{"-o", "clip.gif", "clip.gif"},
       2,
       "kestrine-cli: clip.gif: the output clip.gif is this source; it would be overwritten",
       {},
       {},
       "/dev/null",
       {},
       "kestrine-cli: nothing was converted; name another output with -o"},
      {{"-o", "link.gif", "clip.gif"}, 2, "kestrine-cli: clip.gif: the output link.gif is this"},
      {{"-o", "hard.gif", "clip.gif"}, 2, "kestrine-cli: clip.gif: the output hard.gif is this"},
      {{"-o", "-", "clip.gif"},
       2,
       "kestrine-cli: clip.gif: standard output is this source; it would be overwritten",
       {},
       {},
       "/dev/null",
       "clip.gif"},
      {{"-o", "clip.gif", "-"},
       2,
       "kestrine-cli: standard input: the output clip.gif is this",
       {},
       {},
       "clip.gif"},
      // The advice is one that works: -n would reverse the earlier output once more.
      {{"clip.gif", "Reverse-clip.gif"},
       2,
       "kestrine-cli: Reverse-clip.gif: the output of clip.gif would overwrite this source",
       {},
       {},
       "/dev/null",
       {},
       "kestrine-cli: nothing was converted; leave out the sources that would be overwritten "
       "(an earlier output is replaced anyway), or write the outputs elsewhere with -o FOLDER/"},
      // A folder leaves out the outputs beside their sources: they are replaced.
      {{"."}, 0, "", {"Reverse-hard.gif", "Reverse-link.gif"}, {"Reverse-clip.gif"}},
      {{"src/clip.gif", "src"},
       0,
       "",
       {"src/Reverse-clip.gif", "src/Reverse-frame10.gif", "src/Reverse-frame2.gif"}},
      // An earlier output is replaced; -n skips it instead, saying so.
      {{"clip.gif"}, 0, "", {}, {"Reverse-clip.gif"}},
      {{"-n", "clip.gif", "Reverse-clip.gif"},
       0,
       "kestrine-cli: clip.gif: skipped, ./Reverse-clip.gif exists",
       {"Reverse-Reverse-clip.gif"}},
      {{"-n", "-o", "clip.gif", "clip.gif"}, 0, "kestrine-cli: clip.gif: skipped, clip.gif exists"},
      {{"-q", "-n", "clip.gif"}, 0, ""},
      {{"--no-clobber", "src/clip.gif"}, 0, "", {"src/Reverse-clip.gif"}},
      // Folders give their own GIFs; -r walks the visible sub-folders, mirrored under -o.
      {{"src"},
       0,
       "",
       {"src/Reverse-clip.gif", "src/Reverse-frame10.gif", "src/Reverse-frame2.gif"}},
      {{"-r", "src"},
       0,
       "",
       {"src/Reverse-clip.gif", "src/Reverse-frame10.gif", "src/Reverse-frame2.gif",
        "src/sub/Reverse-deep.gif"}},
      {{"--recursive", "-o", "out/", "src/"},
       0,
       "",
       {"out/Reverse-clip.gif", "out/Reverse-frame10.gif", "out/Reverse-frame2.gif",
        "out/sub/Reverse-deep.gif"}},
      {{"-j", "1", "bad"},
       1,
       "kestrine-cli: bad/2.gif: not a GIF, APNG or WebP file"},  // 2 before 10
      {{"empty", "src/clip.gif"},
       1,
       "kestrine-cli: empty: no GIF, APNG or WebP files in this folder",
       {"src/Reverse-clip.gif"}},
      {{"-r", "empty"},
       1,
       "kestrine-cli: empty: no GIF, APNG or WebP files in this folder or below it"},
      {{"-o", "-", "src"}, 2, "kestrine-cli: -o - writes one file to standard output"},
      {{"-o", "clip.gif", "src"}, 2, "kestrine-cli: clip.gif: not a folder, and a folder"},
      // -o folders are made with their parents only when the path ends in "/": a name for one
      // file given several inputs is refused.
      {{"-o", "new/deeper/", "src/clip.gif"}, 0, "", {"new/deeper/Reverse-clip.gif"}},
      {{"-o", "made/", "src/clip.gif", "src/frame2.gif"},
       0,
       "",
       {"made/Reverse-clip.gif", "made/Reverse-frame2.gif"}},
      {{"-o", "all.gif", "src/clip.gif", "src/frame2.gif"},
       2,
       "kestrine-cli: all.gif: no such folder, and 2 inputs need one (-o FILE takes a single "
       "input; -o all.gif/ makes the folder)"},
      {{"-o", "all.gif", "src"}, 2, "kestrine-cli: all.gif: no such folder, and a folder of"},
      {{"-o", "named.gif", "src/clip.gif"}, 0, "", {"named.gif"}},
      {{"-o", "blocked/x/", "src/clip.gif"},
       1,
       "kestrine-cli: blocked/x/: cannot create the folder: Not a directory"},
      {{"-o", "nowhere/x.gif", "src/clip.gif"},
       2,
       "kestrine-cli: nowhere/x.gif: no such folder nowhere"},
      // Bad values: one line each, naming the option and the value.
      {{"--memory", "0", "clip.gif"},
       2,
       "kestrine-cli: --memory 0: too small: at least 1M (a number alone counts bytes)"},
      {{"--memory", "512KiB", "clip.gif"}, 2, "kestrine-cli: --memory 512KiB: too small"},
      {{"--memory", "1.5X", "clip.gif"},
       2,
       "kestrine-cli: --memory 1.5X: expected a size such as 512M, 1.5G or 2GiB"},
      {{"--memory", "2048G", "clip.gif"}, 2, "kestrine-cli: --memory 2048G: too large"},
      {{"--memory", "1.5G", "src/clip.gif"}, 0, "", {"src/Reverse-clip.gif"}},
      {{"--memory", "64mib", "src/clip.gif"}, 0, "", {"src/Reverse-clip.gif"}},
      {{"--max-pixels", "0", "clip.gif"},
       2,
       "kestrine-cli: --max-pixels 0: expected a whole number from 1 to 18446744073709551615"},
      {{"-j", "x", "clip.gif"},
       2,
       "kestrine-cli: --jobs x: expected a whole number from 1 to 1024"},
      {{"-j", "1025", "clip.gif"}, 2, "kestrine-cli: --jobs 1025: expected"},
      {{"--loop", "-1", "clip.gif"},
       2,
       "kestrine-cli: --loop -1: expected a whole number from 0 to 65535, \"forever\" or "
       "\"once\""},
      {{"--classic", "--speed", "2", "clip.gif"},
       2,
       "kestrine-cli: --speed 2: not with --classic: the classic output has no delays"},
      {{"--faithful", "--speed", "0", "clip.gif"},
       2,
       "kestrine-cli: --speed 0: expected a factor from 0.01 to 100"},
      {{"--faithful", "--speed", "1.5.0", "clip.gif"}, 2, "kestrine-cli: --speed 1.5.0: expected"},
      {{"--faithful", "--speed", "0.5", "src/clip.gif"}, 0, "", {"src/Reverse-clip.gif"}},
      // Standard input on a terminal is refused, as standard output on one is.
      {{"-o", "out.gif", "-"}, 2, "kestrine-cli: -: standard input is a terminal", {}, {}, tty},
      {{}, 2, "kestrine-cli: no FILE given", {}, {}, tty},
      // Without a FILE a GIF piped in is the source.
      {{"-o", "piped.gif"}, 0, "", {"piped.gif"}, {}, "clip.gif"},
      // A write failure names the source, then the output and the cause.
      {{"-o", "/proc/", "src/clip.gif"},
       1,
       "kestrine-cli: src/clip.gif: cannot create /proc/Reverse-clip.gif: "},
  };
  WorkingFolder = Work();
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    MakeTree();
    const fs::path input = c.Input[0] == '/' ? fs::path(c.Input) : Work() / c.Input;
    const revtest::TChild child =
        Cli(c.Args, input, c.Output.empty() ? fs::path() : Work() / c.Output);
    EXPECT_EQ(child.Status, c.Status) << child.Err;
    const std::vector<std::string> lines = Lines(child.Err);
    if (c.FirstLine.empty()) {
      EXPECT_EQ(child.Err, "");
    } else {
      EXPECT_THAT(lines.empty() ? "" : lines[0], StartsWith(c.FirstLine));
    }
    if (!c.NextLine.empty()) {
      EXPECT_THAT(lines.size() < 2 ? "" : lines[1], StartsWith(c.NextLine));
    }
    for (const std::string& line : lines) EXPECT_THAT(line, StartsWith(usage));

    const auto after = Contents();
    std::vector<std::string> created;
    for (const auto& [name, bytes] : after)
      if (!Before.count(name)) created.push_back(name);
    EXPECT_EQ(created, c.Created);
    for (const auto& [name, bytes] : Before) {
      const bool replaceable =
          std::find(c.Replaced.begin(), c.Replaced.end(), name) != c.Replaced.end();
      ASSERT_TRUE(after.count(name)) << name << " is gone";
      if (replaceable) {
        EXPECT_NE(after.at(name), bytes) << name << " was not replaced";
      } else {
        EXPECT_EQ(after.at(name), bytes) << name << " changed";
      }
    }
    for (const std::string& name : created) {
      if (fs::path(name).extension() != ".gif") continue;
      EXPECT_EQ(revtest::Slurp(Work() / name)->ImageCount, 5) << name;
    }
  }
  ::close(terminal);
}

// A run again over the same folders, with or without -r, beside the sources or into a folder,
// gives the files of one run: the outputs are replaced, never reversed once more.
TEST_F(CliRunRules, RunningTwiceGivesTheFilesOfOneRun) {
  WorkingFolder = Work();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"src"}, {"-r", "src"}, {"-r", "-o", "out/", "src"}, {"-r", "-o", "src/", "src"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    MakeTree();
    revtest::TChild child = Cli(args);
    ASSERT_EQ(child.Status, 0) << child.Err;
    const auto once = Contents();
    child = Cli(args);
    ASSERT_EQ(child.Status, 0) << child.Err;
    EXPECT_EQ(child.Err, "");
    const auto twice = Contents();
    std::vector<std::string> onceNames, twiceNames;
    for (const auto& entry : once) onceNames.push_back(entry.first);
    for (const auto& entry : twice) twiceNames.push_back(entry.first);
    EXPECT_EQ(twiceNames, onceNames);
    EXPECT_TRUE(twice == once);
    for (const std::string& name : twiceNames) EXPECT_THAT(name, Not(HasSubstr("Reverse-Reverse")));
  }
}

// The help names every option in plain words: no parser types or ranges, and the loop count
// says how often browsers play.
TEST_F(CliRunRules, HelpListsTheOptionsInPlainWords) {
  const revtest::TChild help = Cli({"--help"});
  ASSERT_EQ(help.Status, 0);
  for (const char* option :
       {"-n,--no-clobber", "-r,--recursive", "--speed FACTOR", "--memory SIZE", "-j,--jobs N",
        "--max-pixels N", "--loop N|forever", "N+1 times", "KiB"})
    EXPECT_THAT(help.Out, HasSubstr(option));
  for (const char* jargon : {":UINT", ":SIZE", ":POSITIVE", "[b, kb", " in [", "TEXT"})
    EXPECT_THAT(help.Out, Not(HasSubstr(jargon)));
  // It fits a terminal of 80 columns, and its first line holds in every mode.
  const std::vector<std::string> lines = Lines(help.Out);
  for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << line;
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(
      lines[0],
      StartsWith("Reverses animated GIFs, APNGs and WebPs: each output shows its source's"));
}

// --speed divides each delay as browsers play it (under 2 centiseconds as 10), never below 2
// centiseconds; the frames raised to 2 are reported once for the file.
TEST_F(CliRunRules, SpeedScalesEveryDelayAndReportsTheClampOnce) {
  giffix::TGif gif = revtest::FiveFrames();
  const int delays[] = {10, 3, 0, 50, 7};
  for (int i = 0; i < 5; ++i) gif.Frames[i].Delay = delays[i];
  const fs::path source = Make("s", "five.gif", giffix::Encode(gif));
  const fs::path output = Dir.path() / "s" / "Reverse-five.gif";
  struct TCase {
    std::string Speed;
    std::vector<int> Delays;  // in output order: the source's last frame first
    std::string Note;
  };
  const std::vector<TCase> cases = {
      {"2", {4, 25, 5, 2, 5}, ""},  // 3 / 2 rounds to 2: not raised
      {"4", {2, 13, 3, 2, 3}, ": 1 frame delay was raised to 2 centiseconds"},
      {"0.5", {14, 100, 20, 6, 20}, ""},
      {"100", {2, 2, 2, 2, 2}, ": 5 frame delays were raised to 2 centiseconds"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Speed);
    const revtest::TChild child = Cli({"-q", "--faithful", "--speed", c.Speed, source.string()});
    ASSERT_EQ(child.Status, 0) << child.Err;
    if (c.Note.empty())
      EXPECT_EQ(child.Err, "");
    else
      EXPECT_EQ(Lines(child.Err),
                std::vector<std::string>{"kestrine-cli: " + source.string() + c.Note +
                                         ", the shortest browsers "
                                         "play"});
    faithfulcheck::TGiflibPlayer player(output);
    ASSERT_EQ(player.Count(), 5);
    std::vector<int> written;
    for (int i = 0; i < 5; ++i) written.push_back(player.Control(i).DelayTime);
    EXPECT_EQ(written, c.Delays);
  }
}

}  // namespace
