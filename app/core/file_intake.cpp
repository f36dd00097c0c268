#include "app/core/file_intake.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The GIF files directly inside Folder, sorted by name; a problem line when there are none.
void TakeFolder(const fs::path& Folder, TIntake& Intake) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(Folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !TFileIntake::IsGifName(name)) continue;
    std::error_code typeError;
    if (it->is_regular_file(typeError)) names.push_back(name);
  }
  if (ec) {
    Intake.Problems.push_back(Folder.string() + ": cannot read the folder: " + ec.message());
    return;
  }
  if (names.empty()) {
    Intake.Problems.push_back(Folder.string() + ": no GIF files in this folder");
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) Intake.Entries.push_back((Folder / name).string());
}

}  // namespace

bool TFileIntake::IsGifName(const std::string& Name) {
  if (Name.size() < 4) return false;
  std::string ext = Name.substr(Name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return ext == ".gif";
}

TIntake TFileIntake::Take(const std::vector<std::string>& Paths, const std::string& BaseFolder) {
  TIntake intake;
  for (const std::string& given : Paths) {
    if (given.empty()) continue;
    fs::path path(given);
    // Only a relative path is rewritten: an absolute one stays exactly as the user gave it.
    if (path.is_relative()) path = (fs::path(BaseFolder) / path).lexically_normal();
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      TakeFolder(path, intake);
    } else {
      intake.Entries.push_back(path.string());
    }
  }
  return intake;
}
