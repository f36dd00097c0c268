// Standard input and output through the reversal over bytes: input that is not a GIF or is larger
// than the memory budget is refused as it arrives, without waiting for its end; the output for
// standard output leaves nothing on disk, even when the program is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "app/cli_fixture.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The tool with standard input on a pipe the test writes, standard output to /dev/null and
// errors in a file.
struct TFedChild {
  pid_t Pid = -1;
  int In = -1;  // write end of the child's standard input
  fs::path ErrPath;

  // Writes what it can; false once the child no longer reads.
  bool Feed(const std::vector<uint8_t>& Bytes) {
    return ::write(In, Bytes.data(), Bytes.size()) == ssize_t(Bytes.size());
  }
  // Ends the input, then waits for the child.
  int Wait() {
    if (In >= 0) ::close(In);
    In = -1;
    int status = 0;
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Err() const { return clitest::Text(revtest::ReadBytes(ErrPath)); }
};

class CliStreams : public clitest::CliTest {
 protected:
  void SetUp() override {
    // Writing to a child that has gone must fail with EPIPE here, not end the test program.
    FOldPipe = ::signal(SIGPIPE, SIG_IGN);
    Tmp = Dir.path() / "tmp";
    fs::create_directories(Tmp);
    ::setenv("TMPDIR", Tmp.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::signal(SIGPIPE, FOldPipe);
  }

  TFedChild Feed(std::vector<std::string> Args) {
    Args.insert(Args.begin(), clitest::kCli);
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    TFedChild child;
    child.ErrPath = Dir.path() / ".fed.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, child.ErrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (std::string& a : Args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(
        posix_spawn(&child.Pid, clitest::kCli.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[0]);
    child.In = pipe[1];
    return child;
  }

  fs::path Tmp;
  sighandler_t FOldPipe = SIG_DFL;
};

// A stream that does not end is refused by its first bytes or by its size, not at its end: the
// test keeps up to 64 MiB flowing and the pipe open until the tool stops reading.
TEST_F(CliStreams, InputIsRefusedAsItArrives) {
  struct TCase {
    std::vector<std::string> Args;
    std::vector<uint8_t> Head;
    std::string Cause;
  };
  const std::vector<uint8_t> yes = {'y', '\n', 'y', '\n', 'y', '\n'};
  const std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  const std::vector<TCase> cases = {
      {{"-q", "-o", (Dir.path() / "x.gif").string(), "-"},
       yes,
       "standard input: not a GIF, APNG or WebP file"},
      {{"-q", "-o", "-", "-"}, yes, "standard input: not a GIF, APNG or WebP file"},
      {{"-q", "--memory", "1M", "-o", "-", "-"}, gif, "exceeds the memory budget of 1.0 MiB"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    TFedChild child = Feed(c.Args);
    ASSERT_TRUE(child.Feed(c.Head));
    const std::vector<uint8_t> more(65536, 'y');
    size_t fed = c.Head.size();
    while (fed < (size_t(64) << 20) && child.Feed(more)) fed += more.size();
    EXPECT_LT(fed, size_t(8) << 20) << "read on after the cause was known";
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_THAT(child.Err(), HasSubstr(c.Cause));
    EXPECT_THAT(child.Err(), HasSubstr("kestrine-cli: standard input: "));
    EXPECT_EQ(clitest::Lines(child.Err()).size(), 1u) << child.Err();
    EXPECT_TRUE(revtest::Listing(Tmp).empty());
    EXPECT_FALSE(fs::exists(Dir.path() / "x.gif"));
  }
}

// The output for standard output is a file without a name from the start: a SIGKILL while the
// tool converts leaves the temporary folder empty.
TEST_F(CliStreams, StandardOutputLeavesNothingWhenKilled) {
  std::mt19937 rng(23);
  const fs::path gif =
      Make("in", "long.gif", giffix::Encode(giffix::RandomAnimation(rng, 400, 160, 120)));
  TFedChild child = Feed({"-q", "-j", "1", "-o", "-", gif.string()});
  // Ready: the child holds a file in the temporary folder (its output, being made).
  ASSERT_TRUE(clitest::WaitUntilHoldsFileIn(child.Pid, Tmp)) << "finished before it was killed";
  ::kill(child.Pid, SIGKILL);
  EXPECT_EQ(child.Wait(), -1);
  EXPECT_TRUE(revtest::Listing(Tmp).empty());
}

}  // namespace
