#include "app/core/file_intake.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/animation_format.h"

namespace fs = std::filesystem;

namespace {

char Lower(char C) {
  return C >= 'A' && C <= 'Z' ? char(C + 32) : C;
}
bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

// Names as a file manager lists them: letters without regard to case, and runs of digits by
// their value, so that "frame2.gif" comes before "frame10.gif". Equal names fall back to bytes.
bool NameBefore(const std::string& A, const std::string& B) {
  size_t i = 0, j = 0;
  while (i < A.size() && j < B.size()) {
    if (IsDigit(A[i]) && IsDigit(B[j])) {
      while (i < A.size() && A[i] == '0') ++i;
      while (j < B.size() && B[j] == '0') ++j;
      size_t endA = i, endB = j;
      while (endA < A.size() && IsDigit(A[endA])) ++endA;
      while (endB < B.size() && IsDigit(B[endB])) ++endB;
      if (endA - i != endB - j) return endA - i < endB - j;
      const int order = A.compare(i, endA - i, B, j, endB - j);
      if (order != 0) return order < 0;
      i = endA, j = endB;
      continue;
    }
    if (Lower(A[i]) != Lower(B[j])) return Lower(A[i]) < Lower(B[j]);
    ++i, ++j;
  }
  if ((i < A.size()) != (j < B.size())) return j < B.size();
  return A < B;
}

// A name without its extension ("a.b" of "a.b.gif"); the name itself when it has none.
std::string Stem(const std::string& Name) {
  const size_t dot = Name.rfind('.');
  return dot == std::string::npos || dot == 0 ? Name : Name.substr(0, dot);
}

// "Reverse-X" beside X is what reversing X wrote there (or "Reverse-STEM.EXT" beside STEM.gif, a
// reversal into another format): taking it too would reverse the output again, one "Reverse-"
// more with every run, where a run is meant to replace it.
void LeaveOutOwnOutputs(std::vector<std::string>& Names) {
  static const std::string prefix = "Reverse-";
  const std::set<std::string> all(Names.begin(), Names.end());
  std::set<std::string> stems;
  for (const std::string& name : Names) stems.insert(Stem(name));
  std::erase_if(Names, [&](const std::string& Name) {
    if (Name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string source = Name.substr(prefix.size());
    if (all.count(source)) return true;
    // Another format's output takes its extension as written, in lower case.
    const std::string extension = source.substr(Stem(source).size());
    return (extension == ".gif" || extension == ".png" || extension == ".webp") &&
           stems.count(Stem(source));
  });
}

// A file a folder gives: a name that says GIF is taken as it is (the reversal reports what is
// wrong with it); a PNG or WebP only when it holds an animation.
bool TakesFile(const fs::path& Folder, const std::string& Name) {
  if (TFileIntake::IsGifName(Name)) return true;
  return AnimationFormat(KindOfFile((Folder / Name).string())).has_value();
}

// The GIF files inside Folder, in name order, and with Recursive those of its sub-folders after
// them. Returns whether a problem was recorded; Found counts the entries given.
bool TakeFolder(const fs::path& Folder, const std::string& Within, bool Recursive, TIntake& Intake,
                size_t& Found) {
  std::vector<std::string> names, folders;
  std::error_code ec;
  fs::directory_iterator it(Folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code typeError;
    if (TFileIntake::IsAnimationName(name) && it->is_regular_file(typeError))
      names.push_back(name);
    else if (Recursive && !it->is_symlink(typeError) && it->is_directory(typeError))
      folders.push_back(name);
  }
  if (ec) {
    Intake.Problems.push_back(Folder.string() + ": cannot read the folder: " + ec.message());
    return true;
  }
  LeaveOutOwnOutputs(names);
  std::erase_if(names, [&](const std::string& Name) { return !TakesFile(Folder, Name); });
  std::sort(names.begin(), names.end(), NameBefore);
  for (const std::string& name : names) {
    Intake.Entries.push_back((Folder / name).string());
    Intake.Within.push_back(Within);
  }
  Found += names.size();
  std::sort(folders.begin(), folders.end(), NameBefore);
  bool problem = false;
  for (const std::string& name : folders)
    problem |=
        TakeFolder(Folder / name, Within.empty() ? name : Within + "/" + name, true, Intake, Found);
  return problem;
}

}  // namespace

namespace {

bool HasExtension(const std::string& Name, const std::string& Extension) {
  if (Name.size() < Extension.size()) return false;
  std::string ext = Name.substr(Name.size() - Extension.size());
  std::transform(ext.begin(), ext.end(), ext.begin(), Lower);
  return ext == Extension;
}

}  // namespace

bool TFileIntake::IsGifName(const std::string& Name) {
  return HasExtension(Name, ".gif");
}

bool TFileIntake::IsAnimationName(const std::string& Name) {
  return HasExtension(Name, ".gif") || HasExtension(Name, ".webp") || HasExtension(Name, ".png") ||
         HasExtension(Name, ".apng");
}

TIntake TFileIntake::Take(const std::vector<std::string>& Paths, const std::string& BaseFolder) {
  std::vector<std::string> paths;
  for (const std::string& given : Paths) {
    if (given.empty()) continue;
    fs::path path(given);
    // Only a relative path is rewritten: an absolute one stays exactly as the user gave it.
    if (path.is_relative()) path = (fs::path(BaseFolder) / path).lexically_normal();
    paths.push_back(path.string());
  }
  return Expand(paths, false);
}

TIntake TFileIntake::Expand(const std::vector<std::string>& Paths, bool Recursive) {
  TIntake intake;
  for (const std::string& path : Paths) {
    if (path.empty()) continue;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      intake.Entries.push_back(path);
      intake.Within.emplace_back();
      continue;
    }
    size_t found = 0;
    if (!TakeFolder(path, "", Recursive, intake, found) && found == 0)
      intake.Problems.push_back(
          path + (Recursive ? ": no GIF, APNG or WebP files in this folder or below it"
                            : ": no GIF, APNG or WebP files in this folder"));
  }
  return intake;
}
