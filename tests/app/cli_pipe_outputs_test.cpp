// The command-line tool writing into pipes and onto names planted by others: a named pipe the
// user names is written through without waiting for a reader, a signal ends the tool whatever
// output it waits on, and a Reverse-NAME it makes up is never written into a device or a pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <random>

#include "app/cli_fixture.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using clitest::CliTest;

// A reader of the named pipe Path that has opened it without waiting for a writer.
int OpenReader(const fs::path& Path) {
  return ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Waits until a writer has opened Reader's pipe and written to it (or closed it again): a pipe
// that never had a writer reports neither.
bool WaitForWriter(int Reader) {
  pollfd p{Reader, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}

std::vector<uint8_t> DrainPipe(int Reader) {
  ::fcntl(Reader, F_SETFL, 0);
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (ssize_t n; (n = ::read(Reader, buffer, sizeof buffer)) != 0;)
    if (n > 0)
      bytes.insert(bytes.end(), buffer, buffer + n);
    else if (errno != EINTR)
      break;
  return bytes;
}

// More than a pipe holds, so that a writer whose reader does not read has to wait.
fs::path NoisyGif(const fs::path& Folder) {
  std::mt19937 rng(21);
  return giffix::WriteFile(Folder, "noisy.gif",
                           giffix::Encode(giffix::RandomAnimation(rng, 40, 160, 120)));
}

class CliPipeOutputsTest : public CliTest {};

// A named pipe given as the output: with no reader the file fails at once with that cause; with
// one, the reader receives the very bytes a regular output gets.
TEST_F(CliPipeOutputsTest, ANamedPipeIsWrittenThroughAndNeverWaitedFor) {
  const fs::path gif = Make("in", "x.gif", giffix::Encode(revtest::FiveFrames()));
  const fs::path fifo = Dir.path() / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* mode : {"--faithful", "--pingpong"}) {
    SCOPED_TRACE(mode);
    const revtest::TChild alone = Cli({mode, "-o", fifo.string(), gif.string()});
    EXPECT_EQ(alone.Status, 1);
    EXPECT_THAT(alone.Err, HasSubstr(gif.string() + ": cannot create " + fifo.string() +
                                     ": It is a named pipe that no program is reading"));

    const revtest::TChild regular =
        Cli({mode, "-o", (Dir.path() / "regular.gif").string(), gif.string()});
    ASSERT_EQ(regular.Status, 0) << regular.Err;
    const int reader = OpenReader(fifo);
    ASSERT_GE(reader, 0);
    clitest::TPipedChild child = Start({mode, "-o", fifo.string(), gif.string()});
    ASSERT_TRUE(WaitForWriter(reader));
    EXPECT_EQ(DrainPipe(reader), revtest::ReadBytes(Dir.path() / "regular.gif"));
    ::close(reader);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  }
}

// A signal ends the tool while it waits for a reader that does not read, with the status the
// manual promises.
TEST_F(CliPipeOutputsTest, ASignalEndsAToolBlockedOnItsOutput) {
  const fs::path gif = NoisyGif(Dir.path());
  const fs::path fifo = Dir.path() / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [signal, expected] : {std::pair{SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}}) {
    SCOPED_TRACE(strsignal(signal));
    const int reader = OpenReader(fifo);
    ASSERT_GE(reader, 0);
    clitest::TPipedChild child = Start({"-o", fifo.string(), gif.string()});
    // The output has begun: the rest waits for this reader, which reads nothing.
    ASSERT_TRUE(WaitForWriter(reader));
    ::kill(child.Pid, signal);
    EXPECT_EQ(child.Wait(), expected);
    ::close(reader);
    EXPECT_THAT(clitest::Text(revtest::ReadBytes(Dir.path() / ".child.err")),
                HasSubstr("kestrine-cli: interrupted; 0 of 1 files converted"));
  }
}

// Another user's Reverse-x.gif beside x.gif, a link to /dev/null or a named pipe they read, gets
// the reversed file in its place; their pipe receives nothing.
TEST_F(CliPipeOutputsTest, APlantedOutputNameIsReplacedNotWrittenInto) {
  const fs::path gif = Make("in", "x.gif", giffix::Encode(revtest::FiveFrames()));
  const fs::path target = Dir.path() / "in" / "Reverse-x.gif";
  const revtest::TChild regular = Cli({"-o", (Dir.path() / "regular.gif").string(), gif.string()});
  ASSERT_EQ(regular.Status, 0) << regular.Err;
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a named pipe" : "a link to /dev/null");
    fs::remove(target);
    int reader = -1;
    if (pipe) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      reader = OpenReader(target);
      ASSERT_GE(reader, 0);
    } else {
      fs::create_symlink("/dev/null", target);
    }
    const revtest::TChild child = Cli({gif.string()});
    EXPECT_EQ(child.Status, 0) << child.Err;
    EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
    EXPECT_EQ(revtest::ReadBytes(target), revtest::ReadBytes(Dir.path() / "regular.gif"));
    if (reader >= 0) {
      char c;
      EXPECT_EQ(::read(reader, &c, 1), 0);  // no writer ever came
      ::close(reader);
    }
  }
}

}  // namespace
