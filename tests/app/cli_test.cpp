// The command-line tool, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "app/core/reverse_file.h"
#include "app/reverse_fixtures.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kCli = KESTRINE_CLI;

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> lines;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CliTest : public ::testing::Test {
 protected:
  revtest::TChild Cli(std::vector<std::string> Args) {
    Args.insert(Args.begin(), kCli);
    return revtest::Run(Args, Dir.path());
  }
  fs::path Make(const std::string& Folder, const std::string& Name,
                const std::vector<uint8_t>& Bytes) {
    fs::create_directories(Dir.path() / Folder);
    return giffix::WriteFile(Dir.path() / Folder, Name, Bytes);
  }
  // What the window's road writes for Source.
  std::vector<uint8_t> ThroughScratchPng(const fs::path& Source) {
    TReverseOptions o;
    o.Road = TFrameRoad::ScratchPng;
    o.PngEncoderClsid = KestrinePngEncoderClsid;
    o.ScratchFolder = Dir.path().string();
    fs::path out = Dir.path() / "png";
    fs::create_directories(out);
    TReverseResult r = TFileReverser(o).ReverseFile(Source.string(), out.string(), {});
    EXPECT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error;
    return revtest::ReadBytes(r.OutputPath);
  }

  testsupport::TempDir Dir;
};

TEST_F(CliTest, UsageErrorsExitWithTwoAndHelpAndVersionWithZero) {
  const fs::path gif = Make("in", "a.gif", giffix::Encode(revtest::FiveFrames()));
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Out;  // a part of stdout
  };
  const std::vector<TCase> cases = {
      {{"--version"}, 0, "1.8.8.8\n"},
      {{"--help"}, 0, "-j,--jobs"},
      {{}, 2, ""},
      {{"--bogus", gif.string()}, 2, ""},
      {{"-j", "0", gif.string()}, 2, ""},
      {{"-j", "two", gif.string()}, 2, ""},
      {{"-o"}, 2, ""},
      {{"-o", (Dir.path() / "nowhere").string(), gif.string()}, 2, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    revtest::TChild child = Cli(c.Args);
    EXPECT_EQ(child.Status, c.Status) << child.Err;
    EXPECT_THAT(child.Out, HasSubstr(c.Out));
    if (c.Status == 2) {
      EXPECT_FALSE(child.Err.empty());
    }
  }
  EXPECT_EQ(Cli({"--version"}).Out, "1.8.8.8\n");
  EXPECT_FALSE(fs::exists(Dir.path() / "in" / "Reverse-a.gif"));
}

// Without -o each output goes beside its source; the bytes are those of the window's road, and do
// not depend on how many files are converted at once.
TEST_F(CliTest, WritesBesideEachSourceOrIntoTheFolderGivenWithTheWindowsBytes) {
  std::mt19937 rng(99);
  std::vector<fs::path> sources;
  for (int i = 0; i < 4; ++i)
    sources.push_back(Make(i % 2 ? "in/b" : "in/a", "g" + std::to_string(i) + ".gif",
                           giffix::Encode(giffix::RandomAnimation(rng, 5 + i, 20 + i, 15))));
  std::vector<std::string> args = {"-j", "2"};
  for (const fs::path& s : sources) args.push_back(s.string());
  revtest::TChild child = Cli(args);
  ASSERT_EQ(child.Status, 0) << child.Err;
  EXPECT_EQ(child.Err, "");  // no progress display when stderr is not a terminal
  EXPECT_EQ(child.Out, "");
  for (const fs::path& s : sources) {
    const fs::path out = s.parent_path() / ("Reverse-" + s.filename().string());
    ASSERT_TRUE(fs::exists(out)) << out;
    EXPECT_EQ(revtest::ReadBytes(out), ThroughScratchPng(s)) << s;
  }

  for (const char* jobs : {"1", "2", "3"}) {
    const fs::path folder = Dir.path() / (std::string("out") + jobs);
    fs::create_directory(folder);
    args = {"-q", "-j", jobs, "-o", folder.string()};
    for (const fs::path& s : sources) args.push_back(s.string());
    ASSERT_EQ(Cli(args).Status, 0);
    for (const fs::path& s : sources)
      EXPECT_EQ(revtest::ReadBytes(folder / ("Reverse-" + s.filename().string())),
                revtest::ReadBytes(s.parent_path() / ("Reverse-" + s.filename().string())))
          << jobs << " jobs, " << s;
  }
}

// Two sources of one name into one folder: the later one on the command line wins, as it would
// one after the other, whatever the number of threads.
TEST_F(CliTest, SourcesOfOneNameAreConvertedInCommandLineOrder) {
  std::mt19937 rng(5);
  const fs::path first =
      Make("x", "same.gif", giffix::Encode(giffix::RandomAnimation(rng, 9, 40, 30)));
  const fs::path second =
      Make("y", "same.gif", giffix::Encode(giffix::RandomAnimation(rng, 2, 8, 6)));
  fs::create_directory(Dir.path() / "out");
  revtest::TChild child =
      Cli({"-j", "2", "-o", (Dir.path() / "out").string(), first.string(), second.string()});
  ASSERT_EQ(child.Status, 0) << child.Err;
  EXPECT_EQ(revtest::Listing(Dir.path() / "out"), std::vector<std::string>{"Reverse-same.gif"});
  EXPECT_EQ(revtest::ReadBytes(Dir.path() / "out" / "Reverse-same.gif"), ThroughScratchPng(second));
}

// Every bad file fails on its own line naming it and the cause; the good ones still convert; no
// output appears for a bad one and an earlier one stays; memory stays far below what the bad files
// would need decoded.
TEST_F(CliTest, BadFilesFailOnePerLineAndTheRestConverts) {
  std::vector<std::string> args = {"-j", "2", "-o", (Dir.path() / "out").string()};
  fs::create_directories(Dir.path() / "out");
  const fs::path good = Make("in", "good.gif", giffix::Encode(revtest::FiveFrames()));
  args.push_back(good.string());
  const std::vector<revtest::TBadInput> bad = revtest::BadInputs();
  for (const revtest::TBadInput& c : bad) {
    const fs::path p = Dir.path() / "in" / c.Name;
    if (!c.Missing) revtest::WriteBytes(p, c.Bytes);
    revtest::WriteBytes(Dir.path() / "out" / ("Reverse-" + c.Name), {'o', 'l', 'd'});
    args.push_back(p.string());
  }
  revtest::TChild child = Cli(args);
  EXPECT_EQ(child.Status, 1);
  std::vector<std::string> lines = Lines(child.Err);
  ASSERT_EQ(lines.size(), bad.size()) << child.Err;
  for (const revtest::TBadInput& c : bad) {
    const std::string prefix = (Dir.path() / "in" / c.Name).string() + ": ";
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(line, lines.end()) << c.Name << "\n" << child.Err;
    EXPECT_THAT(*line, HasSubstr(c.Cause));
    EXPECT_EQ(revtest::ReadBytes(Dir.path() / "out" / ("Reverse-" + c.Name)),
              std::vector<uint8_t>({'o', 'l', 'd'}));
  }
  EXPECT_EQ(revtest::Slurp(Dir.path() / "out" / "Reverse-good.gif")->ImageCount, 5);
  EXPECT_EQ(revtest::Listing(Dir.path() / "out").size(), bad.size() + 1);  // no temporaries
  // The largest bad file would take gigabytes decoded; the sanitizers add their own overhead.
  RecordProperty("peak_rss_kib", int(child.MaxRssKiB));
  std::printf("peak memory of the run: %ld KiB\n", child.MaxRssKiB);
  EXPECT_LT(child.MaxRssKiB, 512 * 1024);
}

// On a terminal, stderr shows which file and frame each thread is on, unless -q.
TEST_F(CliTest, ShowsProgressOnATerminal) {
  const fs::path gif = Make("in", "clip.gif", giffix::Encode(revtest::FiveFrames()));
  const fs::path bad = Make("in", "bad.gif", {'x'});
  auto onTerminal = [&](std::vector<std::string> Args) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    const std::string slave = ptsname(master);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    Args.insert(Args.begin(), kCli);
    std::vector<char*> argv;
    for (std::string& a : Args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::string text;
    char buffer[4096];
    int status = 0;
    for (bool exited = false;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, exited ? 0 : 50) > 0 && (p.revents & POLLIN)) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
          text.append(buffer, size_t(n));
          continue;
        }
      }
      if (exited) break;
      exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    close(master);
    EXPECT_TRUE(WIFEXITED(status));
    return std::make_pair(WEXITSTATUS(status), text);
  };
  auto [status, text] = onTerminal({"-j", "1", gif.string(), bad.string()});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(text, HasSubstr("file 1 of 2 clip.gif"));
  EXPECT_THAT(text, HasSubstr(bad.string() + ": not a GIF file"));
  EXPECT_THAT(text, HasSubstr("1 of 2 files converted"));

  std::tie(status, text) = onTerminal({"-q", gif.string(), bad.string()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Lines(text), std::vector<std::string>{bad.string() + ": not a GIF file\r"});
}

// An interrupt stops the files in progress before their next frame: no output, no temporary file,
// exit status 130.
TEST_F(CliTest, AnInterruptLeavesNoPartialOutput) {
  std::mt19937 rng(11);
  const fs::path gif =
      Make("in", "long.gif", giffix::Encode(giffix::RandomAnimation(rng, 400, 160, 120)));
  revtest::WriteBytes(Dir.path() / "in" / "Reverse-long.gif", {'o', 'l', 'd'});
  std::vector<std::string> args = {kCli, gif.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kCli.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(revtest::Listing(Dir.path() / "in"),
            std::vector<std::string>({"Reverse-long.gif", "long.gif"}));
  EXPECT_EQ(revtest::ReadBytes(Dir.path() / "in" / "Reverse-long.gif"),
            std::vector<uint8_t>({'o', 'l', 'd'}));
}

}  // namespace
