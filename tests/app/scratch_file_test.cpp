#include "app/core/scratch_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "app/core/reverse_file.h"
#include "app/reverse_fixtures.h"
#include "platform/png.h"
#include "platform/streams.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const std::vector<uint8_t> kVictim = {'v', 'i', 'c', 't', 'i', 'm'};

struct TAttack {
  fs::path Scratch;  // the folder the conversion uses, made wide
  fs::path Victim;   // a file of ours the attacker wants overwritten or read
  int Held = -1;     // the attacker's descriptor on a file they planted
  ~TAttack() {
    if (Held >= 0) close(Held);
  }
};

struct TPlant {
  const char* Name;
  std::function<void(TAttack& A)> Plant;
};

// What another user can leave at the scratch name while the folder is open to them.
const TPlant kPlants[] = {
    {"a symbolic link to a file of the victim's",
     [](TAttack& A) { fs::create_symlink(A.Victim, A.Scratch / "temp.png"); }},
    {"a symbolic link to where a file would be created",
     [](TAttack& A) {
       fs::create_symlink(A.Victim.parent_path() / "new", A.Scratch / "temp.png");
     }},
    {"a hard link to a file of the victim's",
     [](TAttack& A) { fs::create_hard_link(A.Victim, A.Scratch / "temp.png"); }},
    // Opening it for writing would wait for a reader for ever.
    {"a FIFO", [](TAttack& A) { ASSERT_EQ(mkfifo((A.Scratch / "temp.png").c_str(), 0666), 0); }},
    // Every frame written into it could be read by its holder.
    {"a world-writable file held open",
     [](TAttack& A) {
       const fs::path planted = A.Scratch / "temp.png";
       A.Held = open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
       ASSERT_GE(A.Held, 0);
       ASSERT_EQ(fchmod(A.Held, 0666), 0);
     }},
};

// Runs Convert with a watchdog: a conversion stuck on a FIFO is freed by opening the FIFO for
// reading, and the test fails instead of hanging.
TReverseResult WithoutHanging(const fs::path& Fifo,
                              const std::function<TReverseResult()>& Convert) {
  auto done = std::async(std::launch::async, Convert);
  if (done.wait_for(std::chrono::seconds(120)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "the conversion blocked on " << Fifo;
  // Opening read-write never waits and lets an open waiting on the FIFO go; closing it then
  // ends a read waiting for data.
  const int other = open(Fifo.c_str(), O_RDWR | O_NONBLOCK);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (other >= 0) close(other);
  return done.get();
}

void ExpectUntouched(const TAttack& A) {
  EXPECT_EQ(revtest::ReadBytes(A.Victim), kVictim);
  EXPECT_FALSE(fs::exists(A.Victim.parent_path() / "new"));
  if (A.Held >= 0) {
    struct stat st {};
    ASSERT_EQ(fstat(A.Held, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "frames leaked into the planted file";
  }
  // The scratch file now there is a new private file of ours.
  struct stat st {};
  ASSERT_EQ(lstat((A.Scratch / "temp.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, geteuid());
}

class ScratchAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Dir.path() / "victim");
    fs::create_directories(Dir.path() / "out");
    Source = giffix::WriteFile(Dir.path(), "clip.gif", giffix::Encode(revtest::FiveFrames()));
    TReverseOptions o;
    o.Handoff = TFrameHandoff::InMemory;
    TReverseResult r = TFileReverser(o).ReverseFileTo(Source.string(), Out().string(), {});
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    Expected = revtest::ReadBytes(Out());
    fs::remove(Out());
  }
  fs::path Out() const { return Dir.path() / "out" / "Reverse-clip.gif"; }

  TAttack Prepare(const fs::path& Scratch) {
    TAttack a;
    a.Scratch = Scratch;
    a.Victim = Dir.path() / "victim" / "precious";
    revtest::WriteBytes(a.Victim, kVictim);
    return a;
  }

  TReverseResult Convert(const std::string& ScratchFolder) {
    TReverseOptions o;
    o.Handoff = TFrameHandoff::ScratchPng;
    o.PngEncoderClsid = KestrinePngEncoderClsid;
    o.ScratchFolder = ScratchFolder;
    return TFileReverser(o).ReverseFileTo(Source.string(), Out().string(), {});
  }

  testsupport::TempDir Dir;
  fs::path Source;
  std::vector<uint8_t> Expected;
};

// A scratch folder that others may write to: whatever they plant at the scratch name is neither
// written through, nor waited on, nor shared, and the output is what the frames make.
TEST_F(ScratchAttack, NothingPlantedInAWideFolderIsUsed) {
  for (const TPlant& plant : kPlants) {
    SCOPED_TRACE(plant.Name);
    const fs::path scratch = Dir.path() / "wide";
    fs::remove_all(scratch);
    fs::create_directory(scratch);
    ASSERT_EQ(chmod(scratch.c_str(), 0777), 0);
    TAttack a = Prepare(scratch);
    plant.Plant(a);
    const TReverseResult r =
        WithoutHanging(scratch / "temp.png", [&] { return Convert(scratch.string()); });
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    EXPECT_EQ(revtest::ReadBytes(Out()), Expected);
    ExpectUntouched(a);
  }
}

// The same through the per-user folder found wide (restored from a backup, made under umask 0):
// it is narrowed, and what was planted before is not trusted.
TEST_F(ScratchAttack, NothingPlantedInOurWideFolderIsUsed) {
  // Put back on every way out, so that no later test uses this folder.
  struct TRestore {
    std::optional<std::string> Old;
    ~TRestore() {
      if (Old)
        setenv("XDG_RUNTIME_DIR", Old->c_str(), 1);
      else
        unsetenv("XDG_RUNTIME_DIR");
    }
  } restore{std::getenv("XDG_RUNTIME_DIR")
                ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR"))
                : std::nullopt};
  const fs::path base = Dir.path() / "runtime";
  fs::create_directory(base);
  setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  for (const TPlant& plant : kPlants) {
    SCOPED_TRACE(plant.Name);
    const fs::path own = base / ("kestrine-" + std::to_string(geteuid()));
    fs::remove_all(own);
    fs::create_directory(own);
    ASSERT_EQ(chmod(own.c_str(), 0777), 0);
    TAttack a = Prepare(own);
    plant.Plant(a);
    const TReverseResult r = WithoutHanging(own / "temp.png", [&] { return Convert(""); });
    ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    EXPECT_EQ(revtest::ReadBytes(Out()), Expected);
    ExpectUntouched(a);
    struct stat st {};
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// Once made, the file is reached by its descriptor: swapping the name for a link before the
// decoder saves by name, or before the read-back, changes nothing.
TEST(ScratchFile, TheNameSwappedAfterCreationIsNotFollowed) {
  testsupport::TempDir dir;
  const fs::path victim = dir.path() / "precious";
  revtest::WriteBytes(victim, kVictim);
  TScratchFile file(dir.path().string());
  EXPECT_EQ(file.Path(), (dir.path() / "temp.png").string());
  if (file.WritePath() == file.Path()) GTEST_SKIP() << "/proc/self/fd is not available";

  fs::rename(dir.path() / "temp.png", dir.path() / "moved");
  fs::create_symlink(victim, dir.path() / "temp.png");
  const uint8_t bgra[2 * 4] = {10, 20, 30, 255, 40, 50, 60, 255};
  {
    TFileStream stream(file.WritePath(), fmCreate);
    SavePngBGRA32(stream, 2, 1, bgra, 1);
  }
  EXPECT_TRUE(file.Holds(2, 1, bgra));
  TBitmap bitmap;
  file.LoadInto(bitmap);
  ASSERT_EQ(bitmap.Width(), 2);
  ASSERT_EQ(bitmap.Height(), 1);
  const uint8_t* row = bitmap.ScanLine(0);
  EXPECT_EQ(row[4], 40);
  EXPECT_EQ(row[5], 50);
  EXPECT_EQ(row[6], 60);
  EXPECT_EQ(revtest::ReadBytes(victim), kVictim);
}

TEST(ScratchFile, ErrorsNameTheFolderOrFileAndTheCause) {
  testsupport::TempDir dir;
  struct Case {
    std::string Folder;
    std::function<void()> Prepare;
    std::string Names, Cause;
  } cases[] = {
      {(dir.path() / "gone").string(), [] {}, (dir.path() / "gone").string(), "No such file"},
      {dir.path().string(), [&] { fs::create_directories(dir.path() / "temp.png"); },
       (dir.path() / "temp.png").string(), "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Folder);
    c.Prepare();
    try {
      TScratchFile file(c.Folder);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.Names));
      EXPECT_THAT(e.what(), HasSubstr(c.Cause));
    }
  }
  // A damaged read-back names the scratch file.
  fs::remove_all(dir.path() / "temp.png");
  TScratchFile file(dir.path().string());
  {
    TFileStream stream(file.WritePath(), fmCreate);
    stream.WriteBuffer("not a png", 9);
  }
  TBitmap bitmap;
  try {
    file.LoadInto(bitmap);
    ADD_FAILURE() << "no error";
  } catch (const EInvalidGraphic& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot load \"" + file.Path() + "\""));
  }
  const uint8_t bgra[4] = {1, 2, 3, 255};
  try {
    file.Holds(1, 1, bgra);
    ADD_FAILURE() << "no error";
  } catch (const EInvalidGraphic& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot load \"" + file.Path() + "\""));
  }
}

}  // namespace
