#include "app/core/atomic_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>

#include "app/core/reverse_file.h"
#include "support/gif_fixtures.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using TKind = TAtomicFileStream::TTemporary;
using TNaming = TAtomicFileStream::TNaming;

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
    TAtomicFileStream s(Target.string(), TNaming::nmMadeUp, Kind);
    std::vector<uint8_t> part(1 << 16, 7);
    s.WriteBuffer(part.data(), int64_t(part.size()));
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

void WriteWhole(const fs::path& Target, const std::string& Text, TKind Kind = TKind::tmUnnamed,
                TNaming Naming = TNaming::nmMadeUp) {
  TAtomicFileStream s(Target.string(), Naming, Kind);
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
    EXPECT_EQ(TAtomicFileStream(target.string(), TNaming::nmMadeUp, kind).Unnamed(), unnamed);

    KilledWhileWriting(target, kind);
    EXPECT_EQ(revtest::ReadBytes(target), kOld);
    const auto left = revtest::Listing(dir.path());
    if (unnamed) {
      EXPECT_EQ(left, std::vector<std::string>{"Reverse-clip.gif"});
    } else {
      ASSERT_EQ(left.size(), 2u);
      EXPECT_THAT(left[0], ::testing::StartsWith(".kestrine-Reverse-clip.gif."));
    }

    WriteWhole(target, "new");
    EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'n', 'e', 'w'}));
    EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>{"Reverse-clip.gif"});
  }
}

// Only what a killed writer of this very output left is removed: a hidden file of our own name
// and mark that no live writer holds. A live writer's file stays (and that writer still
// completes), and so does anything else: a user's file of any near shape (rsync's temporary
// files are ".NAME.XXXXXX"), one of our name without our mark, a link, a pipe, a folder, another
// user's file. Nothing found there is opened in a way that could block or follow a link.
TEST(AtomicFileStream, RemovesOnlyLeftoversOfOursThatNoWriterHolds) {
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "out.gif";
  TAtomicFileStream live(target.string(), TNaming::nmMadeUp, TKind::tmNamed);
  live.WriteBuffer("live", 4);
  const fs::path victim = dir.path() / "victim";
  revtest::WriteBytes(victim, kOld);
  // A file as a killed writer of ours leaves it: our name, and only the owner may write it.
  auto plant = [&](const std::string& Name, mode_t Mode = 0200) {
    revtest::WriteBytes(dir.path() / Name, kOld);
    ASSERT_EQ(chmod((dir.path() / Name).c_str(), Mode), 0);
  };
  plant(".kestrine-out.gif.AbC123");  // left by a killed writer
  plant(".out.gif.AbC123");           // the user's, of the shape rsync gives its files
  plant(".out.gif.XyZ789", 0600);
  plant(".kestrine-out.gif.NoMark", 0600);  // our name without our mark
  plant(".kestrine-out.gif.Zz9");           // not of the pattern
  plant(".kestrine-out.gif.AbC12-");
  plant(".kestrine-out.gif.AbC1234");
  plant(".kestrine-other.gif.AbC123");  // another output's
  plant("kestrine-out.gif.AbC123");
  fs::create_symlink(victim, dir.path() / ".kestrine-out.gif.LnK123");
  ASSERT_EQ(mkfifo((dir.path() / ".kestrine-out.gif.FiF012").c_str(), 0200), 0);
  fs::create_directory(dir.path() / ".kestrine-out.gif.DiR012");
  if (geteuid() == 0) {  // only root can give a file away
    plant(".kestrine-out.gif.UsR012");
    ASSERT_EQ(chown((dir.path() / ".kestrine-out.gif.UsR012").c_str(), 65534, 65534), 0);
  }
  // A leftover held locked by someone counts as a live writer's.
  plant(".kestrine-out.gif.HeLd12");
  const int held = open((dir.path() / ".kestrine-out.gif.HeLd12").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  auto expected = revtest::Listing(dir.path());
  std::erase(expected, ".kestrine-out.gif.AbC123");
  expected.push_back("out.gif");
  std::sort(expected.begin(), expected.end());

  WriteWhole(target, "first");
  EXPECT_EQ(revtest::Listing(dir.path()), expected);
  EXPECT_EQ(revtest::ReadBytes(victim), kOld);
  EXPECT_EQ(revtest::ReadBytes(dir.path() / ".out.gif.AbC123"), kOld);
  close(held);

  live.Commit();
  EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'l', 'i', 'v', 'e'}));
}

mode_t ModeOf(const fs::path& Path) {
  struct stat st {};
  EXPECT_EQ(lstat(Path.c_str(), &st), 0) << Path;
  return st.st_mode & 07777;
}

// A file written again keeps the permissions (and, where the writer may give it, the owner) the
// earlier one had; a new file, and one that replaces a link, gets what the creation mask allows.
TEST(AtomicFileStream, ReplacingKeepsModeAndOwnerAndNewFilesFollowTheMask) {
  const mode_t mask = umask(027);
  for (TKind kind : {TKind::tmUnnamed, TKind::tmNamed}) {
    SCOPED_TRACE(kind == TKind::tmUnnamed ? "unnamed" : "named");
    testsupport::TempDir dir;
    const fs::path fresh = dir.path() / "fresh.gif";
    WriteWhole(fresh, "new", kind);
    EXPECT_EQ(ModeOf(fresh), 0640u);

    for (mode_t mode : {0600, 0644, 0664, 0444, 0755}) {
      SCOPED_TRACE(mode);
      const fs::path kept = dir.path() / "kept.gif";
      revtest::WriteBytes(kept, kOld);
      ASSERT_EQ(chmod(kept.c_str(), mode), 0);
      WriteWhole(kept, "new", kind);
      EXPECT_EQ(ModeOf(kept), mode);
      EXPECT_EQ(revtest::ReadBytes(kept), std::vector<uint8_t>({'n', 'e', 'w'}));
    }
    // Set-user and set-group bits are not carried over to a file they were not given for.
    const fs::path special = dir.path() / "special.gif";
    revtest::WriteBytes(special, kOld);
    ASSERT_EQ(chmod(special.c_str(), 06755), 0);
    WriteWhole(special, "new", kind);
    EXPECT_EQ(ModeOf(special), 0755u);

    const fs::path linked = dir.path() / "linked.gif";
    revtest::WriteBytes(dir.path() / "target", kOld);
    ASSERT_EQ(chmod((dir.path() / "target").c_str(), 0600), 0);
    fs::create_symlink(dir.path() / "target", linked);
    WriteWhole(linked, "new", kind);
    EXPECT_EQ(ModeOf(linked), 0640u);
    EXPECT_EQ(revtest::ReadBytes(dir.path() / "target"), kOld);

    if (geteuid() == 0) {  // only root can give a file away
      const fs::path given = dir.path() / "given.gif";
      revtest::WriteBytes(given, kOld);
      ASSERT_EQ(chown(given.c_str(), 4321, 8765), 0);
      ASSERT_EQ(chmod(given.c_str(), 0640), 0);
      WriteWhole(given, "new", kind);
      struct stat st {};
      ASSERT_EQ(stat(given.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 8765u);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
  umask(mask);
}

// What a descriptor's reading end has received; the writing end must be closed.
std::string Drain(int Fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(Fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

// An output the user named that is a device, a pipe, or a link to one or to a descriptor of the
// process is never replaced: the finished bytes are written through it (only once complete), or
// it is refused with its cause. A link to a regular file is still replaced, not followed.
TEST(AtomicFileStream, SpecialFilesAreWrittenThroughOrRefusedNeverReplaced) {
  for (TKind kind : {TKind::tmUnnamed, TKind::tmNamed}) {
    SCOPED_TRACE(kind == TKind::tmUnnamed ? "unnamed" : "named");
    testsupport::TempDir dir;
    auto writeWhole = [kind](const fs::path& Target, const std::string& Text) {
      WriteWhole(Target, Text, kind, TNaming::nmGiven);
    };

    // A named pipe without a reader fails at once, naming the cause; nothing waits for one.
    const fs::path fifo = dir.path() / "fifo.gif";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THAT(testsupport::ErrorOf([&] { writeWhole(fifo, "x"); }),
                HasSubstr("Cannot create file \"" + fifo.string() +
                          "\". It is a named pipe that no program is reading"));

    // With one, its reader receives the output whole, and nothing before Commit.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
      TAtomicFileStream s(fifo.string(), TNaming::nmGiven, kind);
      s.WriteBuffer("through", 7);
      char c;
      errno = 0;
      EXPECT_EQ(read(reader, &c, 1), -1);  // a writer is there, with nothing to read yet
      EXPECT_EQ(errno, EAGAIN);
      s.Commit();
    }
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
    EXPECT_EQ(Drain(reader), "through");
    close(reader);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);

    // A link to a descriptor of this process (as /dev/stdout is): written to that descriptor.
    int pipe[2];
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
    const fs::path viaFd = dir.path() / "fd.gif";
    fs::create_symlink("/proc/self/fd/" + std::to_string(pipe[1]), viaFd);
    writeWhole(viaFd, "to the pipe");
    close(pipe[1]);
    EXPECT_EQ(Drain(pipe[0]), "to the pipe");
    close(pipe[0]);
    EXPECT_TRUE(fs::is_symlink(viaFd));

    // A link to a character device.
    const fs::path toNull = dir.path() / "null.gif";
    fs::create_symlink("/dev/null", toNull);
    writeWhole(toNull, "gone");
    EXPECT_TRUE(fs::is_symlink(toNull));
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);

    // What the kernel shows under /proc is not an output.
    const fs::path toProc = dir.path() / "proc.gif";
    fs::create_symlink("/proc/self/status", toProc);
    EXPECT_THAT(testsupport::ErrorOf([&] { writeWhole(toProc, "x"); }),
                HasSubstr("\"" + toProc.string() + "\". It is a file of the kernel's /proc"));
    EXPECT_TRUE(fs::is_symlink(toProc));

    if (geteuid() == 0) {  // device nodes of one's own need root
      const fs::path node = dir.path() / "node.gif";
      ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // the null device
      writeWhole(node, "gone");
      EXPECT_EQ(fs::status(node).type(), fs::file_type::character);

      const fs::path block = dir.path() / "block.gif";
      ASSERT_EQ(mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
      EXPECT_THAT(testsupport::ErrorOf([&] { writeWhole(block, "x"); }),
                  HasSubstr("\"" + block.string() + "\". It is a block device"));
      EXPECT_EQ(fs::status(block).type(), fs::file_type::block);
    }
    const auto left = revtest::Listing(dir.path());
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& Name) {
      return Name.starts_with(".");
    })) << ::testing::PrintToString(left);
  }
}

// A name the program made up (Reverse-NAME beside its source) is never followed nor opened: a
// link to a device, a named pipe, a link to a pipe of the writer's, a link to another file, all
// planted there by someone else, are replaced by the new file as an earlier output would be, and
// whatever they stood for receives nothing.
TEST(AtomicFileStream, PlantedNamesAreReplacedNeverWrittenThrough) {
  for (TKind kind : {TKind::tmUnnamed, TKind::tmNamed}) {
    SCOPED_TRACE(kind == TKind::tmUnnamed ? "unnamed" : "named");
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "Reverse-x.gif";
    const fs::path victim = dir.path() / "victim";
    revtest::WriteBytes(victim, kOld);
    const fs::path elsewhere = dir.path() / "their.fifo";
    ASSERT_EQ(mkfifo(elsewhere.c_str(), 0600), 0);
    int pipe[2];
    ASSERT_EQ(pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const struct {
      const char* What;
      std::function<void()> Plant;
      bool NamedPipe;
    } planted[] = {
        {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", target); }, false},
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(target.c_str(), 0600), 0); }, true},
        {"a link to a named pipe", [&] { fs::create_symlink(elsewhere, target); }, true},
        {"a link to a descriptor",
         [&] { fs::create_symlink("/proc/self/fd/" + std::to_string(pipe[1]), target); }, false},
        {"a link to a file", [&] { fs::create_symlink(victim, target); }, false},
    };
    for (const auto& p : planted) {
      SCOPED_TRACE(p.What);
      fs::remove(target);
      p.Plant();
      // A reader on the planted pipe, to see that nothing reaches it (and that one was there).
      const int reader = p.NamedPipe ? open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      if (p.NamedPipe) {
        ASSERT_GE(reader, 0);
      }
      WriteWhole(target, "ours", kind);
      EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
      EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'o', 'u', 'r', 's'}));
      if (reader >= 0) {
        char c;
        EXPECT_EQ(read(reader, &c, 1), 0);  // no writer ever came
        close(reader);
      }
    }
    char c;
    EXPECT_EQ(read(pipe[0], &c, 1), -1);
    close(pipe[0]);
    close(pipe[1]);
    EXPECT_EQ(revtest::ReadBytes(victim), kOld);
    EXPECT_EQ(fs::status(elsewhere).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
    EXPECT_EQ(revtest::Listing(dir.path()),
              std::vector<std::string>({"Reverse-x.gif", "their.fifo", "victim"}));
  }
}

// The reversal names its own output: a link to /dev/null planted as Reverse-x.gif beside x.gif
// gives way to the reversed file, as it would in the window's output folder.
TEST(AtomicFileStream, TheReversalReplacesAPlantedLinkWithItsOutput) {
  testsupport::TempDir dir;
  std::mt19937 rng(5);
  const fs::path source =
      giffix::WriteFile(dir.path(), "x.gif", giffix::Encode(giffix::RandomAnimation(rng, 3, 8, 6)));
  fs::create_symlink("/dev/null", dir.path() / "Reverse-x.gif");
  TReverseOptions o;
  o.Handoff = TFrameHandoff::InMemory;
  const TReverseResult r = TFileReverser(o).ReverseFile(source.string(), dir.path().string(), {});
  ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  EXPECT_EQ(fs::symlink_status(r.OutputPath).type(), fs::file_type::regular);
  EXPECT_EQ(revtest::Slurp(r.OutputPath)->ImageCount, 3);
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
      TAtomicFileStream abandoned(target.string(), TNaming::nmMadeUp, kind);
      abandoned.WriteBuffer("three", 5);
    }
    EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'t', 'w', 'o'}));
    EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>{"out.gif"});

    // A folder in the final place is not replaced, and nothing is left beside it.
    const fs::path folder = dir.path() / "taken.gif";
    fs::create_directory(folder);
    try {
      TAtomicFileStream s(folder.string(), TNaming::nmMadeUp, kind);
      s.WriteBuffer("x", 1);
      s.Commit();
      ADD_FAILURE() << "no error";
    } catch (const EWriteError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Cannot replace file \"" + folder.string() + "\""));
      // The words are the failure's, which the exception carries whole.
      EXPECT_EQ(e.what(), FailureText(e.Failure()));
      EXPECT_EQ(e.Failure().Kind, TFailureKind::Output);
      EXPECT_EQ(e.Failure().Output, folder.string());
      EXPECT_EQ(e.Failure().Action, "replace");
      EXPECT_EQ(e.Failure().Errno, EISDIR);
    }
    EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>({"out.gif", "taken.gif"}));
  }
}

// ---------------------------------------------------------------------------------------------
// The output file of a conversion (moved here from reverse_file_test.cpp)

TEST(AtomicFileStream, AppearsOnlyOnCommitAndLeavesNothingWhenAbandoned) {
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "out.gif";
  revtest::WriteBytes(target, {'o', 'l', 'd'});
  {
    TAtomicFileStream s(target.string());
    std::vector<uint8_t> big(1 << 20, 7);
    s.WriteBuffer(big.data(), int64_t(big.size()));
    EXPECT_EQ(s.Position(), int64_t(big.size()));
    EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'o', 'l', 'd'}));
    EXPECT_EQ(revtest::Listing(dir.path()).size(), s.Unnamed() ? 1u : 2u);  // and a hidden one
  }
  EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'o', 'l', 'd'}));
  EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>{"out.gif"});

  {
    TAtomicFileStream s(target.string());
    s.WriteBuffer("new", 3);
    s.Commit();
  }
  EXPECT_EQ(revtest::ReadBytes(target), std::vector<uint8_t>({'n', 'e', 'w'}));
  EXPECT_EQ(revtest::Listing(dir.path()), std::vector<std::string>{"out.gif"});
  // Readable as a newly created file would be, not only by its owner.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0666 & ~mask));
}

// A write that fails (here: beyond the file size limit) fails the file with the system's cause,
// removes what was written and leaves an earlier output as it was.
TEST(AtomicFileStream, AFailedWriteFailsTheFileAndLeavesNothing) {
  testsupport::TempDir dir;
  std::mt19937 rng(3);
  const fs::path source = giffix::WriteFile(
      dir.path(), "big.gif", giffix::Encode(giffix::RandomAnimation(rng, 8, 120, 90)));
  fs::create_directory(dir.path() / "out");
  revtest::WriteBytes(dir.path() / "out" / "Reverse-big.gif", {'o', 'l', 'd'});
  TReverseOptions o;
  o.Handoff = TFrameHandoff::InMemory;

  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limit = old;
  limit.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &limit);
  TReverseResult r =
      TFileReverser(o).ReverseFile(source.string(), (dir.path() / "out").string(), {});
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(r.Outcome, TReverseOutcome::Failed);
  EXPECT_THAT(r.Error(), StartsWith(source.string() + ": Cannot write file \"" + r.OutputPath));
  EXPECT_THAT(r.Error(), HasSubstr("File too large"));
  EXPECT_EQ(revtest::Listing(dir.path() / "out"), std::vector<std::string>{"Reverse-big.gif"});
  EXPECT_EQ(revtest::ReadBytes(dir.path() / "out" / "Reverse-big.gif"),
            std::vector<uint8_t>({'o', 'l', 'd'}));
}

}  // namespace
