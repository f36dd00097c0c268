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

#include "app/cli_fixture.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using clitest::CliTest;
using clitest::kCli;
using clitest::Lines;

// Usage errors exit with 2 before anything is read or written, each line of the message starting
// with the program's name; --help and --version answer on standard output.
TEST_F(CliTest, UsageErrorsExitWithTwoAndHelpAndVersionWithZero) {
  const fs::path gif = Make("in", "a.gif", giffix::Encode(revtest::FiveFrames()));
  const fs::path other = Make("in", "b.gif", giffix::Encode(revtest::FiveFrames()));
  const std::string nowhere = (Dir.path() / "nowhere").string();
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Out;  // a part of stdout
    std::string Err;  // a part of stderr
  };
  const std::vector<TCase> cases = {
      {{"--version"}, 0, "kestrine-cli 1.8.8.8\n", ""},
      {{"-V"}, 0, "kestrine-cli 1.8.8.8\n", ""},
      {{"--help"}, 0, "-j,--jobs", ""},
      {{"--help"}, 0, "kestrine-cli <in.gif >out.gif", ""},  // the examples
      {{"--bogus", gif.string()}, 2, "", "--bogus: unknown option"},
      {{"-v", gif.string()}, 2, "", "-v: unknown option"},
      {{"-j", "0", gif.string()}, 2, "", "--jobs"},
      {{"-j", "two", gif.string()}, 2, "", "--jobs"},
      {{"-o"}, 2, "", "--output"},
      {{"-o", "", gif.string()}, 2, "", "-o needs a path"},
      {{"-o", nowhere + "/x.gif", gif.string()}, 2, "", "no such folder " + nowhere},
      {{"-o", gif.string(), gif.string(), other.string()}, 2, "", "2 inputs need one"},
      {{"-o", nowhere + ".gif", gif.string(), other.string()}, 2, "", "no such folder, and 2"},
      {{"-o", "-", gif.string(), other.string()}, 2, "", "2 inputs"},
      {{"-"}, 2, "", "standard input (-)"},
      {{"-o", (Dir.path() / "in").string(), "-"}, 2, "", "standard input (-)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    revtest::TChild child = Cli(c.Args);
    EXPECT_EQ(child.Status, c.Status) << child.Err;
    EXPECT_THAT(child.Out, HasSubstr(c.Out));
    EXPECT_THAT(child.Err, HasSubstr(c.Err));
    if (c.Status == 2) {
      EXPECT_EQ(child.Out, "");
      ASSERT_FALSE(child.Err.empty());
      for (const std::string& line : Lines(child.Err))
        EXPECT_THAT(line, StartsWith("kestrine-cli: "));
    }
  }
  const std::vector<std::string> version = Lines(Cli({"--version"}).Out);
  ASSERT_GE(version.size(), 2u);
  EXPECT_EQ(version[0], "kestrine-cli 1.8.8.8");
  EXPECT_THAT(version[1], StartsWith("Copyright"));
  EXPECT_EQ(revtest::Listing(Dir.path() / "in"), std::vector<std::string>({"a.gif", "b.gif"}));
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_FALSE(fs::exists(nowhere + ".gif"));
}

// A name that starts with "-" reads as an option; the message says how to name the file, and after
// "--" it is a file.
TEST_F(CliTest, ANameStartingWithADashIsAFileAfterTheEndOfOptions) {
  Make("in", "-leading.gif", giffix::Encode(revtest::FiveFrames()));
  const fs::path in = Dir.path() / "in";
  revtest::TChild child = Cli({"-o", in.string(), "-leading.gif"});
  EXPECT_EQ(child.Status, 2);
  EXPECT_THAT(child.Err, HasSubstr("-leading.gif: unknown option"));

  WorkingFolder = in;  // the hint is given for a file of that name in the working folder
  child = Cli({"-leading.gif"});
  EXPECT_EQ(child.Status, 2);
  EXPECT_THAT(child.Err, HasSubstr("kestrine-cli -- -leading.gif"));
  EXPECT_FALSE(fs::exists(in / "Reverse--leading.gif"));

  child = Cli({"-q", "--", "-leading.gif"});
  EXPECT_EQ(child.Status, 0) << child.Err;
  EXPECT_EQ(revtest::Slurp(in / "Reverse--leading.gif")->ImageCount, 5);
}

// Without -o each output goes beside its source; with --classic the bytes are those of the
// window's round trip, and do not depend on how many files are converted at once.
TEST_F(CliTest, WritesBesideEachSourceOrIntoTheFolderGivenWithTheWindowsBytes) {
  std::mt19937 rng(99);
  std::vector<fs::path> sources;
  for (int i = 0; i < 4; ++i)
    sources.push_back(Make(i % 2 ? "in/b" : "in/a", "g" + std::to_string(i) + ".gif",
                           giffix::Encode(giffix::RandomAnimation(rng, 5 + i, 20 + i, 15))));
  std::vector<std::string> args = {"--classic", "-j", "2"};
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
    args = {"--classic", "-q", "-j", jobs, "-o", folder.string()};
    for (const fs::path& s : sources) args.push_back(s.string());
    ASSERT_EQ(Cli(args).Status, 0);
    for (const fs::path& s : sources)
      EXPECT_EQ(revtest::ReadBytes(folder / ("Reverse-" + s.filename().string())),
                revtest::ReadBytes(s.parent_path() / ("Reverse-" + s.filename().string())))
          << jobs << " jobs, " << s;
  }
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
    const std::string prefix = "kestrine-cli: " + (Dir.path() / "in" / c.Name).string() + ": ";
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

// Names reach the terminal escaped: a failing file named with an escape sequence and a newline
// neither colours the terminal nor forges a second line.
TEST_F(CliTest, NamesAreEscapedOneLinePerFailure) {
  const std::string name = "evil\x1b[31m\nkestrine-cli: converted\xff\\.gif";
  const fs::path bad = Make("in", name, {'x'});
  const fs::path good = Make("in", "good\x1b[0m.gif", giffix::Encode(revtest::FiveFrames()));
  revtest::TChild child = Cli({"-j", "2", good.string(), bad.string()});
  EXPECT_EQ(child.Status, 1);
  EXPECT_EQ(Lines(child.Err),
            std::vector<std::string>{"kestrine-cli: " + (Dir.path() / "in").string() +
                                     "/evil\\x1b[31m\\nkestrine-cli: converted\\xff\\\\.gif: "
                                     "not a GIF, APNG or WebP file"});
  EXPECT_TRUE(fs::exists(Dir.path() / "in" / "Reverse-good\x1b[0m.gif"));

  // Which characters are escaped and how; valid UTF-8 text stays as it is.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"tab\tbell\a\r.gif", "tab\\tbell\\a\\r.gif"},
      {"del\x7f"
       "c1\xc2\x9b"
       "nul\x01.gif",
       "del\\x7fc1\\u009bnul\\x01.gif"},
      {"overlong\xc0\xaf"
       "cut\xe2\x82.gif",
       "overlong\\xc0\\xafcut\\xe2\\x82.gif"},
      {"surrogate\xed\xa0\x80.gif", "surrogate\\xed\\xa0\\x80.gif"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\x9e.gif",
       "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\x9e.gif"},
  };
  std::vector<std::string> args = {"-j", "1"};
  std::vector<std::string> expected;
  for (const auto& [raw, shown] : names) {
    args.push_back(Make("names", raw, {'x'}).string());
    expected.push_back("kestrine-cli: " + (Dir.path() / "names").string() + "/" + shown +
                       ": not a GIF, APNG or WebP file");
  }
  child = Cli(args);
  EXPECT_EQ(child.Status, 1);
  EXPECT_EQ(Lines(child.Err), expected);
}

// On a terminal, stderr shows which file and frame each thread is on, unless -q; names there are
// escaped too.
TEST_F(CliTest, ShowsProgressOnATerminal) {
  const fs::path gif = Make("in", "clip\x1b[31m.gif", giffix::Encode(revtest::FiveFrames()));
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
  EXPECT_THAT(text, HasSubstr("kestrine-cli: file 1 of 2 clip\\x1b[31m.gif"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b[31m")));
  EXPECT_THAT(text, HasSubstr("kestrine-cli: " + bad.string() + ": not a GIF, APNG or WebP file"));
  EXPECT_THAT(text, HasSubstr("kestrine-cli: 1 of 2 files converted"));

  std::tie(status, text) = onTerminal({"-q", gif.string(), bad.string()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Lines(text), std::vector<std::string>{"kestrine-cli: " + bad.string() +
                                                  ": not a GIF, APNG or WebP file\r"});
}

// An interrupt (Ctrl-C, the terminal closing, a polite kill) stops the files in progress before
// their next frame: no output, no temporary file, exit status 128 + the signal's number.
TEST_F(CliTest, AnInterruptLeavesNoPartialOutput) {
  std::mt19937 rng(11);
  const fs::path gif =
      Make("in", "long.gif", giffix::Encode(giffix::RandomAnimation(rng, 1500, 160, 120)));
  for (const auto& [signal, expected] : {std::pair{SIGINT, 130}, {SIGHUP, 129}, {SIGTERM, 143}}) {
    SCOPED_TRACE(strsignal(signal));
    revtest::WriteBytes(Dir.path() / "in" / "Reverse-long.gif", {'o', 'l', 'd'});
    clitest::TPipedChild child = Start({gif.string()});
    // Ready: its handlers are in place once it holds its source or its output.
    ASSERT_TRUE(clitest::WaitUntilHoldsFileIn(child.Pid, Dir.path() / "in"));
    kill(child.Pid, signal);
    EXPECT_EQ(child.ReadAll(), "");
    EXPECT_EQ(child.Wait(), expected);
    EXPECT_EQ(revtest::Listing(Dir.path() / "in"),
              std::vector<std::string>({"Reverse-long.gif", "long.gif"}));
    EXPECT_EQ(revtest::ReadBytes(Dir.path() / "in" / "Reverse-long.gif"),
              std::vector<uint8_t>({'o', 'l', 'd'}));
    EXPECT_THAT(clitest::Text(revtest::ReadBytes(Dir.path() / ".child.err")),
                StartsWith("kestrine-cli: interrupted; 0 of 1 files converted"));
  }
}

// A signal ignored when the tool starts (nohup, a script's background job) stays ignored.
TEST_F(CliTest, AnIgnoredHangupStaysIgnored) {
  std::mt19937 rng(13);
  const fs::path gif =
      Make("in", "clip.gif", giffix::Encode(giffix::RandomAnimation(rng, 1000, 160, 120)));
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &previous);
  // Whole frames, so that every frame is written (the faithful output merges frames alike).
  clitest::TPipedChild child = Start({"--classic", gif.string()});
  sigaction(SIGHUP, &previous, nullptr);
  int status = 0, hangups = 0;
  while (waitpid(child.Pid, &status, WNOHANG) != child.Pid) {
    kill(child.Pid, SIGHUP);
    ++hangups;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close(child.Out);
  EXPECT_GT(hangups, 3);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(revtest::Slurp(Dir.path() / "in" / "Reverse-clip.gif")->ImageCount, 1000);
}

// An interrupt that arrives after the last frame, while the output is being written, still ends
// with the interrupt's status; the output already begun on standard output is completed.
TEST_F(CliTest, AnInterruptDuringTheLastWriteStillCounts) {
  std::mt19937 rng(12);
  const fs::path gif =
      Make("in", "noisy.gif", giffix::Encode(giffix::RandomAnimation(rng, 40, 160, 120)));
  const std::vector<uint8_t> expected = ThroughScratchPng(gif);
  ASSERT_GT(expected.size(), 2 * 65536u);  // more than a pipe holds: the writer has to wait
  clitest::TPipedChild child = Start({"--classic", "-o", "-", gif.string()});
  pollfd p{child.Out, POLLIN, 0};
  // The bytes have begun to flow, and they flow only once every frame is done: the last write.
  ASSERT_EQ(poll(&p, 1, 120000), 1);
  kill(child.Pid, SIGTERM);
  const std::string out = child.ReadAll();
  EXPECT_EQ(child.Wait(), 143);
  EXPECT_EQ(out, clitest::Text(expected));
}

}  // namespace
