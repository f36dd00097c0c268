// The command-line tool at the edges of its process: closed standard descriptors, a reader that
// goes away, a file size limit, few descriptors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <random>

#include "app/cli_fixture.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using clitest::CliTest;
using clitest::kCli;
using clitest::Lines;

// A child started with its own descriptors and limits: Prepare runs in the child between fork
// and exec (only async-signal-safe calls there).
struct TRawChild {
  pid_t Pid = -1;

  // The exit status, or 128 + the signal's number when a signal ended it.
  int Wait() {
    int status = 0;
    while (waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TRawChild Spawn(std::vector<std::string> Args, const std::vector<std::string>& Environment,
                const std::function<void()>& Prepare) {
  Args.insert(Args.begin(), kCli);
  std::vector<char*> argv;
  for (std::string& a : Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = Environment;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  TRawChild child;
  child.Pid = fork();
  if (child.Pid == 0) {
    Prepare();
    execve(kCli.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  EXPECT_GT(child.Pid, 0);
  return child;
}

// A GIF whose reversal (the classic output) is far larger than a pipe holds.
std::vector<uint8_t> LargeGif() {
  std::mt19937 rng(5);
  return giffix::Encode(giffix::RandomAnimation(rng, 8, 160, 160));
}

// Descriptors 0-2 that are closed at start are opened on /dev/null: no file of the run takes
// their place, so no message lands in an output. Seen from outside while the tool waits for the
// rest of its standard input.
TEST_F(CliTest, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  const std::vector<uint8_t> gif = LargeGif();
  ASSERT_GT(gif.size(), 8192u);
  const fs::path out = Dir.path() / "out.gif";
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(input[1], F_SETPIPE_SZ, 4096), 4096);
  TRawChild child = Spawn({"-q", "-o", out.string(), "-"}, {"TMPDIR=" + Dir.path().string()}, [&] {
    dup2(input[0], 0);
    close(1);
    close(2);
  });
  close(input[0]);
  // The pipe holds one page: once the second is taken, the tool is reading its input.
  ASSERT_EQ(write(input[1], gif.data(), 4096), 4096);
  ASSERT_EQ(write(input[1], gif.data() + 4096, 4096), 4096);
  for (int fd : {1, 2}) {
    SCOPED_TRACE(fd);
    std::error_code ec;
    const fs::path seen =
        fs::read_symlink("/proc/" + std::to_string(child.Pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(seen, "/dev/null") << ec.message();
  }
  ASSERT_EQ(write(input[1], gif.data() + 8192, gif.size() - 8192), ssize_t(gif.size() - 8192));
  close(input[1]);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(revtest::Signature(revtest::ReadBytes(out)), "GIF89a");
  EXPECT_EQ(revtest::Listing(Dir.path()), std::vector<std::string>{"out.gif"});

  // With standard output closed, "-o -" writes into /dev/null, not into a file of its own.
  const fs::path source = Make("in", "a.gif", gif);
  child = Spawn({"-q", "-o", "-", source.string()}, {"TMPDIR=" + Dir.path().string()}, [] {
    close(1);
    close(2);
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(revtest::Listing(Dir.path()), std::vector<std::string>({"in", "out.gif"}));
}

// A reader that goes away (SIGPIPE) and a file size limit (SIGXFSZ) do not end the tool: the
// output fails with one line that names the cause, nothing is left behind, and the status is 1.
TEST_F(CliTest, BrokenPipeAndFileSizeLimitFailWithTheirCause) {
  const fs::path source = Make("in", "big.gif", LargeGif());
  const fs::path temporary = Dir.path() / "tmp";
  fs::create_directory(temporary);
  const fs::path errors = Dir.path() / "errors";
  auto errorsTo = [&] {
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
  };
  const std::vector<std::string> environment = {"TMPDIR=" + temporary.string()};

  // Standard output is a pipe whose reader has gone before anything is written.
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  close(output[0]);
  TRawChild child = Spawn({"-q", "--classic", "-o", "-", source.string()}, environment, [&] {
    dup2(output[1], 1);
    errorsTo();
  });
  close(output[1]);
  EXPECT_EQ(child.Wait(), 1);
  std::string text = clitest::Text(revtest::ReadBytes(errors));
  EXPECT_THAT(Lines(text), ::testing::ElementsAre(HasSubstr(source.string())));
  EXPECT_THAT(text, HasSubstr("Broken pipe"));
  EXPECT_TRUE(fs::is_empty(temporary));

  // A file size limit below the output's size, for a file and for standard output.
  const fs::path out = Dir.path() / "out" / "Reverse-big.gif";
  fs::create_directory(out.parent_path());
  const fs::path captured = Dir.path() / "captured.gif";
  for (bool toStandardOutput : {false, true}) {
    SCOPED_TRACE(toStandardOutput ? "standard output" : "file");
    child = Spawn({"-q", "--classic", "-o", toStandardOutput ? "-" : out.string(), source.string()},
                  environment, [&] {
                    const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    dup2(fd, 1);
                    errorsTo();
                    const rlimit limit{20000, 20000};
                    setrlimit(RLIMIT_FSIZE, &limit);
                  });
    EXPECT_EQ(child.Wait(), 1);
    text = clitest::Text(revtest::ReadBytes(errors));
    EXPECT_THAT(Lines(text), ::testing::ElementsAre(HasSubstr(source.string())));
    EXPECT_THAT(text, HasSubstr("File too large"));
    EXPECT_TRUE(fs::is_empty(out.parent_path()));
    EXPECT_TRUE(fs::is_empty(temporary));
  }
}

// An output named through a link to standard output, or a named pipe, is written through once
// complete; the link and the pipe stay what they are.
TEST_F(CliTest, OutputsThatAreSpecialFilesAreWrittenThrough) {
  const fs::path source = Make("in", "a.gif", giffix::Encode(revtest::FiveFrames()));
  const std::vector<uint8_t> expected = ThroughScratchPng(source);
  const fs::path link = Dir.path() / "out.gif";
  fs::create_symlink("/dev/stdout", link);
  clitest::TPipedChild child = Start({"-q", "--classic", "-o", link.string(), source.string()});
  EXPECT_EQ(child.ReadAll(), clitest::Text(expected));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(fs::is_symlink(link));

  const fs::path fifo = Dir.path() / "fifo.gif";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened first, so that the tool's writer never waits; the output fits in the pipe.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  child = Start({"-q", "--classic", "-o", fifo.string(), source.string()});
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
  clitest::TPipedChild fromFifo{-1, reader};
  EXPECT_EQ(fromFifo.ReadAll(), clitest::Text(expected));
  close(reader);
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// A run holds a descriptor only for the files it is converting, so a low limit on open files
// fails none of many files, with any number of jobs.
TEST_F(CliTest, ALowLimitOnOpenFilesFailsNoFile) {
  std::mt19937 rng(23);
  const std::vector<uint8_t> first = giffix::Encode(giffix::RandomAnimation(rng, 3, 12, 10));
  const std::vector<uint8_t> fromFirst = ThroughScratchPng(Make("keep", "first.gif", first));
  constexpr int kFiles = 80;
  const fs::path in = Dir.path() / "in";
  const fs::path out = Dir.path() / "out";
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(in);
    fs::remove_all(out);
    std::vector<std::string> args = {"-q", "--classic", "-j", jobs, "-o", out.string() + "/"};
    for (int i = 0; i < kFiles; ++i)
      args.push_back(Make("in", "x" + std::to_string(i) + ".gif", first).string());
    const fs::path errors = Dir.path() / "errors";
    TRawChild child = Spawn(args, {}, [&] {
      const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      const rlimit limit{32, 32};
      setrlimit(RLIMIT_NOFILE, &limit);
    });
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(clitest::Text(revtest::ReadBytes(errors)), "");
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "Reverse-x" + std::to_string(i) + ".gif";
      ASSERT_EQ(revtest::ReadBytes(out / name), fromFirst) << name;
    }
  }
}

// Sources that name each other's outputs through links: each output would replace a source, so
// the run is refused before anything is written.
TEST_F(CliTest, ALoopOfSourcesAndOutputsIsRefusedAndLeavesThemAsTheyWere) {
  std::mt19937 rng(29);
  const std::vector<uint8_t> a = giffix::Encode(giffix::RandomAnimation(rng, 3, 12, 10));
  const std::vector<uint8_t> b = giffix::Encode(giffix::RandomAnimation(rng, 4, 9, 11));
  const fs::path in = Dir.path() / "in";
  Make("in", "Reverse-y.gif", a);
  Make("in", "Reverse-x.gif", b);
  fs::create_symlink("Reverse-y.gif", in / "x.gif");
  fs::create_symlink("Reverse-x.gif", in / "y.gif");
  revtest::TChild child = Cli({"-q", (in / "x.gif").string(), (in / "y.gif").string()});
  EXPECT_EQ(child.Status, 2) << child.Err;
  EXPECT_EQ(revtest::ReadBytes(in / "Reverse-y.gif"), a);
  EXPECT_EQ(revtest::ReadBytes(in / "Reverse-x.gif"), b);
}

}  // namespace
