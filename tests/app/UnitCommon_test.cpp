#include "app/core/UnitCommon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/system.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Sets or unsets an environment variable for one test and puts the old value back.
class TScopedEnv {
 public:
  TScopedEnv(const char* Name, const char* Value) : FName(Name) {
    if (const char* old = std::getenv(Name)) FOld = old;
    if (Value) {
      setenv(Name, Value, 1);
    } else {
      unsetenv(Name);
    }
  }
  ~TScopedEnv() {
    if (FOld) {
      setenv(FName, FOld->c_str(), 1);
    } else {
      unsetenv(FName);
    }
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

std::string OwnName() {
  return "kestrine-" + std::to_string(geteuid());
}

mode_t ModeOf(const fs::path& Path) {
  struct stat st {};
  EXPECT_EQ(lstat(Path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

TEST(GetTempFolder, PicksTheFirstSetBaseAndCreatesAPrivateFolder) {
  testsupport::TempDir runtime, tmp;
  const std::string tmpWithSlashes = tmp.path().string() + "//";
  struct Case {
    const char* Xdg;
    const char* Tmp;
    std::string Expected;
  } cases[] = {
      {runtime.path().c_str(), tmp.path().c_str(), runtime.path() / OwnName()},
      {"", tmp.path().c_str(), tmp.path() / OwnName()},
      {nullptr, tmpWithSlashes.c_str(), tmp.path() / OwnName()},
      {nullptr, nullptr, "/tmp/" + OwnName()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    TScopedEnv xdg("XDG_RUNTIME_DIR", c.Xdg);
    TScopedEnv tmpdir("TMPDIR", c.Tmp);
    EXPECT_EQ(GetTempFolder(), c.Expected + "/");
    EXPECT_TRUE(fs::is_directory(c.Expected));
    EXPECT_EQ(ModeOf(c.Expected), 0700u);
    EXPECT_EQ(GetTempFolder(), c.Expected + "/");  // a second call reuses it
  }
}

TEST(GetTempFolder, NarrowsAWideFolderOfOurOwn) {
  testsupport::TempDir runtime;
  TScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  fs::path own = runtime.path() / OwnName();
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(chmod(own.c_str(), 0777), 0);
  EXPECT_EQ(GetTempFolder(), own.string() + "/");
  EXPECT_EQ(ModeOf(own), 0700u);
}

// Whatever has taken our name is left alone and a new private folder is used instead: failing
// every conversion would block the window for good (another user's folder cannot be removed from
// a sticky /tmp).
TEST(GetTempFolder, PicksAnotherPrivateFolderWhenOursIsTaken) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path& Own, const fs::path& Base)> Plant;
  } cases[] = {
      // A link, even one to a private folder, could be redirected at any time.
      {"a symbolic link",
       [](const fs::path& Own, const fs::path& Base) {
         fs::create_directory(Base / "elsewhere");
         fs::create_directory_symlink(Base / "elsewhere", Own);
       }},
      {"a file", [](const fs::path& Own, const fs::path&) { std::ofstream(Own) << "x"; }},
      // Planted while the folder was wide: it cannot be removed and would fail every frame.
      {"a folder at the scratch file's name that cannot be removed",
       [](const fs::path& Own, const fs::path&) {
         fs::create_directories(Own / "temp.png" / "inside");
       }},
      // Only root can hand a folder to another user; as anyone else this case is skipped.
      {"another user's folder",
       [](const fs::path& Own, const fs::path&) {
         ASSERT_EQ(mkdir(Own.c_str(), 0777), 0);
         ASSERT_EQ(chmod(Own.c_str(), 0777), 0);
         ASSERT_EQ(chown(Own.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (std::string(c.Name) == "another user's folder" && geteuid() != 0) continue;
    testsupport::TempDir runtime;
    TScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    const fs::path own = runtime.path() / OwnName();
    c.Plant(own, runtime.path());
    const auto before = revtest::Listing(runtime.path());

    const std::string folder = GetTempFolder();
    ASSERT_EQ(folder.rfind(own.string() + "-", 0), 0u) << folder;
    ASSERT_EQ(folder.back(), '/');
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(GetTempFolder(), folder);  // kept for the rest of the process

    // What was planted is untouched.
    auto after = revtest::Listing(runtime.path());
    std::erase(after, fs::path(folder).parent_path().filename().string());
    EXPECT_EQ(after, before);

    // Gone (a cleaner emptied the base): another is made.
    fs::remove_all(folder);
    const std::string again = GetTempFolder();
    EXPECT_NE(again, folder);
    EXPECT_TRUE(fs::is_directory(again));
  }
}

// A folder of our own left wide may hold anything planted meanwhile: it is narrowed, a folder
// at the scratch file's name that can be removed is, and nothing else in it is used (the
// scratch file is made afresh for every frame).
TEST(GetTempFolder, ClearsAnEmptyFolderAtTheScratchName) {
  testsupport::TempDir runtime;
  TScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  const fs::path own = runtime.path() / OwnName();
  fs::create_directories(own / "temp.png");
  ASSERT_EQ(chmod(own.c_str(), 0777), 0);
  EXPECT_EQ(GetTempFolder(), own.string() + "/");
  EXPECT_EQ(ModeOf(own), 0700u);
  EXPECT_FALSE(fs::exists(own / "temp.png"));
}

TEST(GetTempFolder, NamesTheFolderWhenTheBaseIsMissing) {
  testsupport::TempDir runtime;
  fs::path base = runtime.path() / "gone";
  TScopedEnv xdg("XDG_RUNTIME_DIR", base.c_str());
  std::string error = ErrorOf([] { GetTempFolder(); });
  EXPECT_NE(error.find((base / OwnName()).string()), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
