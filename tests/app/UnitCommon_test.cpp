#include "app/core/UnitCommon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/system.h"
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

TEST(GetTempFolder, RefusesWhatIsNotOurOwnFolder) {
  testsupport::TempDir runtime;
  TScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  fs::path own = runtime.path() / OwnName();

  // A link planted in our place, even one to a private folder, could be redirected at any time.
  fs::create_directory(runtime.path() / "elsewhere");
  fs::create_directory_symlink(runtime.path() / "elsewhere", own);
  std::string error = ErrorOf([] { GetTempFolder(); });
  EXPECT_NE(error.find(own.string()), std::string::npos) << error;
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  fs::remove(own);

  std::ofstream(own) << "x";
  error = ErrorOf([] { GetTempFolder(); });
  EXPECT_NE(error.find(own.string()), std::string::npos) << error;
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
  fs::remove(own);

  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    error = ErrorOf([] { GetTempFolder(); });
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }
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
