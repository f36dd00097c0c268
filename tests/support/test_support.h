// Shared helpers of the test programs.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The shared corpus folder, or an empty path when it is missing (tests then skip with a message).
std::filesystem::path CorpusDir();

// The real-world files listed in the corpus index ("real/..."), or {"missing"} without a corpus
// (the tests then skip with a message).
std::vector<std::string> RealCorpusFiles();
// A test name for a corpus path: "real/" dropped, every other character than a letter or digit
// made "_".
std::string CorpusTestName(const std::string& Path);

// The message of the exception that F raises, or "<no exception>" when it raises none.
inline std::string ErrorOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// A fresh, empty folder for one test, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

}  // namespace testsupport

// Skips the current test with a message when the shared corpus is missing.
#define KESTRINE_REQUIRE_CORPUS()                                           \
  do {                                                                      \
    if (testsupport::CorpusDir().empty())                                   \
      GTEST_SKIP() << "shared corpus not found at " << KESTRINE_CORPUS_DIR; \
  } while (0)
