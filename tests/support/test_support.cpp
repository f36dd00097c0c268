/*
 * Finds the shared corpus through the build-time KESTRINE_CORPUS_DIR, lists and names its
 * real-world files for parameterized tests, and provides per-test temporary folders.
 */
#include "support/test_support.h"

#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <system_error>

namespace testsupport {

std::filesystem::path CorpusDir() {
  std::filesystem::path dir(KESTRINE_CORPUS_DIR);
  std::error_code ec;
  // The error_code overload turns an absent or unreadable folder into an empty path instead of an
  // exception.
  return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path();
}

std::vector<std::string> RealCorpusFiles() {
  std::vector<std::string> files;
  std::ifstream index(std::filesystem::path(KESTRINE_CORPUS_DIR) / "INDEX.tsv");
  for (std::string line; std::getline(index, line);)
    if (line.rfind("real/", 0) == 0) files.push_back(line.substr(0, line.find('\t')));
  if (files.empty()) files.push_back("missing");
  return files;
}

std::string CorpusTestName(const std::string& Path) {
  // For example, "real/a-b.gif" gives "a_b_gif".
  std::string name = Path.rfind("real/", 0) == 0 ? Path.substr(5) : Path;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrine-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of pattern in place.
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  FPath = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(FPath, ec);
}

}  // namespace testsupport
