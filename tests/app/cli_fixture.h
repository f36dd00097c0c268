// What the command-line tool's tests share: running it as a child process with chosen standard
// streams, and sources written into a fresh folder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/reverse_file.h"
#include "app/reverse_fixtures.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace clitest {

namespace fs = std::filesystem;

inline const std::string kCli = KESTRINE_CLI;

// Waits until the running child Pid holds a descriptor on a file under Folder: the sign that it
// is past its start-up (signal handlers in place) and at work on its files. False when the
// child ended first.
inline bool WaitUntilHoldsFileIn(pid_t Pid, const std::filesystem::path& Folder) {
  const std::filesystem::path fds = "/proc/" + std::to_string(Pid) + "/fd";
  const std::string prefix = Folder.string() + "/";
  for (;;) {
    int status = 0;
    if (::waitpid(Pid, &status, WNOHANG) != 0) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && target.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::yield();
  }
}

inline std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> lines;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string Text(const std::vector<uint8_t>& Bytes) {
  return std::string(Bytes.begin(), Bytes.end());
}

// A started child whose standard output is a pipe the test reads.
struct TPipedChild {
  pid_t Pid = -1;
  int Out = -1;  // read end of the child's standard output

  // Everything the child writes until it closes its output.
  std::string ReadAll() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(Out, buffer, sizeof buffer)) != 0;)
      if (n > 0)
        text.append(buffer, size_t(n));
      else if (errno != EINTR)
        break;
    return text;
  }
  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (Out >= 0) ::close(Out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class CliTest : public ::testing::Test {
 protected:
  // Runs the tool; standard input from Input (default: /dev/null); standard output appended to
  // Output when given (then Out stays empty).
  revtest::TChild Cli(std::vector<std::string> Args, const fs::path& Input = "/dev/null",
                      const fs::path& Output = {}) {
    Args.insert(Args.begin(), kCli);
    const fs::path outPath = Dir.path() / ".child.out", errPath = Dir.path() / ".child.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, Input.c_str(), O_RDONLY, 0);
    if (Output.empty())
      posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    else
      posix_spawn_file_actions_addopen(&actions, 1, Output.c_str(), O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!WorkingFolder.empty())
      posix_spawn_file_actions_addchdir_np(&actions, WorkingFolder.c_str());
    std::vector<char*> argv;
    for (std::string& a : Args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    revtest::TChild child;
    child.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    child.MaxRssKiB = usage.ru_maxrss;
    if (Output.empty()) child.Out = Text(revtest::ReadBytes(outPath));
    child.Err = Text(revtest::ReadBytes(errPath));
    fs::remove(outPath);
    fs::remove(errPath);
    return child;
  }

  // Starts the tool with its standard output on a pipe and its errors in ".child.err".
  TPipedChild Start(std::vector<std::string> Args) {
    Args.insert(Args.begin(), kCli);
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const fs::path errPath = Dir.path() / ".child.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (std::string& a : Args) argv.push_back(a.data());
    argv.push_back(nullptr);
    TPipedChild child;
    EXPECT_EQ(posix_spawn(&child.Pid, kCli.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    child.Out = pipe[0];
    return child;
  }

  fs::path Make(const std::string& Folder, const std::string& Name,
                const std::vector<uint8_t>& Bytes) {
    fs::create_directories(Dir.path() / Folder);
    return giffix::WriteFile(Dir.path() / Folder, Name, Bytes);
  }

  // What the window's PNG round trip writes for Source.
  std::vector<uint8_t> ThroughScratchPng(const fs::path& Source) {
    TReverseOptions o;
    o.Handoff = TFrameHandoff::ScratchPng;
    o.PngEncoderClsid = KestrinePngEncoderClsid;
    o.ScratchFolder = Dir.path().string();
    const fs::path out = Dir.path() / "png";
    fs::create_directories(out);
    TReverseResult r = TFileReverser(o).ReverseFile(Source.string(), out.string(), {});
    EXPECT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    std::vector<uint8_t> bytes = revtest::ReadBytes(r.OutputPath);
    fs::remove_all(out);
    return bytes;
  }

  testsupport::TempDir Dir;
  fs::path WorkingFolder;  // the children's working folder; empty: the test's own
};

}  // namespace clitest
