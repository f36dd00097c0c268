#include "app/core/atomic_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using TKind = TAtomicFileStream::TTemporary;

const std::vector<uint8_t> kOld = {'o', 'l', 'd'};

// Whether Folder's file system makes files without a name.
bool UnnamedFilesWork(const fs::path& Folder) {
  const int fd = open(Folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return access("/proc/self/fd", X_OK) == 0;
}

// A writer killed in the middle of the output, as by SIGKILL or a second Ctrl-C.
void KilledWhileWriting(const fs::path& Target, TKind Kind) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TAtomicFileStream s(Target.string(), Kind);
    std::vector<uint8_t> part(1 << 16, 7);
    s.WriteBuffer(part.data(), int64_t(part.size()));
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

void WriteWhole(const fs::path& Target, const std::string& Text, TKind Kind = TKind::tmUnnamed) {
  TAtomicFileStream s(Target.string(), Kind);
  s.WriteBuffer(Text.data(), int64_t(Text.size()));
  s.Commit();
}

// A killed writer leaves no file at all where unnamed files work; a hidden one where they do not,
// which the next write of the same output removes.
TEST(AtomicFileStream, AKilledWriterLeavesNothingForGood) {
  for (TKind kind : {TKind::tmUnnamed, TKind::tmNamed}) {
    SCOPED_TRACE(kind == TKind::tmUnnamed ? "unnamed" : "named");
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "Reverse-clip.gif";
    revtest::WriteBytes(target, kOld);
    const bool unnamed = kind == TKind::tmUnnamed && UnnamedFilesWork(dir.path());
    EXPECT_EQ(TAtomicFileStream(target.string(), kind).Unnamed(), unnamed);

    KilledWhileWriting(target, kind);
    EXPECT_EQ(revtest::ReadBytes(target), kOld);
    const auto left = revtest::Listing(dir.path());
    if (unnamed) {
      EXPECT_EQ(left, std::vector<std::string>{"Reverse-clip.gif"});
    } else {
      ASSERT_EQ(left.size(), 2u);
      EXPECT_THAT(left[0], ::testing::StartsWith(".Reverse-clip.gif."));
    }

    WriteWhole(target, "new");
    EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'n', 'e', 'w'}));
    EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>{"Reverse-clip.gif"});
  }
}

// Only what a killed writer of this very output left is removed: a hidden file that a live
// writer holds stays (and that writer still completes), and so does anything that is not a
// plain file of ours of that exact pattern. Nothing found there is opened in a way that could
// block or follow a link.
TEST(AtomicFileStream, RemovesOnlyLeftoversOfOursThatNoWriterHolds) {
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "out.gif";
  TAtomicFileStream live(target.string(), TKind::tmNamed);
  live.WriteBuffer("live", 4);
  const fs::path victim = dir.path() / "victim";
  revtest::WriteBytes(victim, kOld);
  auto plant = [&](const std::string& Name) { revtest::WriteBytes(dir.path() / Name, kOld); };
  plant(".out.gif.AbC123");  // left by a killed writer
  plant(".out.gif.Zz9");     // not of the pattern
  plant(".out.gif.AbC12-");
  plant(".out.gif.AbC1234");
  plant(".other.gif.AbC123");  // another output's
  plant("out.gif.AbC123");
  fs::create_symlink(victim, dir.path() / ".out.gif.LnK123");
  ASSERT_EQ(mkfifo((dir.path() / ".out.gif.FiF012").c_str(), 0600), 0);
  fs::create_directory(dir.path() / ".out.gif.DiR012");
  if (geteuid() == 0) {  // only root can give a file away
    plant(".out.gif.UsR012");
    ASSERT_EQ(chown((dir.path() / ".out.gif.UsR012").c_str(), 65534, 65534), 0);
  }
  // A leftover held locked by someone counts as a live writer's.
  plant(".out.gif.HeLd12");
  const int held = open((dir.path() / ".out.gif.HeLd12").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  auto expected = revtest::Listing(dir.path());
  std::erase(expected, ".out.gif.AbC123");
  expected.push_back("out.gif");
  std::sort(expected.begin(), expected.end());

  WriteWhole(target, "first");
  EXPECT_EQ(revtest::Listing(dir.path()), expected);
  EXPECT_EQ(revtest::ReadBytes(victim), kOld);
  close(held);

  live.Commit();
  EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'l', 'i', 'v', 'e'}));
}

// Both kinds of temporary file behave alike to the caller.
TEST(AtomicFileStream, BothKindsCommitReplaceAndFailAlike) {
  for (TKind kind : {TKind::tmUnnamed, TKind::tmNamed}) {
    SCOPED_TRACE(kind == TKind::tmUnnamed ? "unnamed" : "named");
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "out.gif";
    WriteWhole(target, "one", kind);  // no earlier file
    WriteWhole(target, "two", kind);  // replacing one
    EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'t', 'w', 'o'}));
    {
      TAtomicFileStream abandoned(target.string(), kind);
      abandoned.WriteBuffer("three", 5);
    }
    EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'t', 'w', 'o'}));
    EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>{"out.gif"});

    // A folder in the final place is not replaced, and nothing is left beside it.
    const fs::path folder = dir.path() / "taken.gif";
    fs::create_directory(folder);
    try {
      TAtomicFileStream s(folder.string(), kind);
      s.WriteBuffer("x", 1);
      s.Commit();
      ADD_FAILURE() << "no error";
    } catch (const EWriteError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Cannot replace file \"" + folder.string() + "\""));
    }
    EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>({"out.gif", "taken.gif"}));
  }
}

}  // namespace
