#include "app/core/UnitCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/file_handle.h"
#include "platform/system.h"

namespace {

std::string BaseFolder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

// Why Folder cannot be our scratch folder, or "" when it can. It must be a real folder (not a
// symbolic link) owned by this user; one left wider than 0700 is narrowed first. The scratch
// file is made afresh for every frame, so nothing planted while it was wide is ever used, but a
// folder planted at the scratch file's name that cannot be removed would block every
// conversion: that folder is not usable either.
std::string Unusable(const std::string& Folder) {
  // Checked through one descriptor, so that the folder cannot be swapped between the check and
  // the use; O_NOFOLLOW refuses a symbolic link in the last component.
  const TFileHandle dir(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    const int error = errno;
    struct stat link {};
    if (lstat(Folder.c_str(), &link) == 0) {
      if (S_ISLNK(link.st_mode)) return "it is a symbolic link";
      if (!S_ISDIR(link.st_mode)) return "it is not a folder";
    }
    return std::strerror(error);
  }
  struct stat st {};
  if (fstat(dir.Get(), &st) != 0) return std::strerror(errno);
  if (st.st_uid != geteuid()) return "it belongs to another user";
  if ((st.st_mode & 07777) != 0700 && fchmod(dir.Get(), 0700) != 0)
    return std::string("cannot restrict its permissions: ") + std::strerror(errno);
  struct stat scratch {};
  if (fstatat(dir.Get(), "temp.png", &scratch, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(scratch.st_mode) && unlinkat(dir.Get(), "temp.png", AT_REMOVEDIR) != 0)
    return "a folder that cannot be removed stands at temp.png";
  return "";
}

}  // namespace

std::string GetTempFolder() {
  std::string base = BaseFolder();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string prefix = base + "/kestrine-" + std::to_string(geteuid());

  if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
    throw Exception("Cannot use the temporary folder " + prefix + ": " + std::strerror(errno));
  const std::string cause = Unusable(prefix);
  if (cause.empty()) return prefix + "/";

  // Someone else's folder, or anything else, has our name: a private folder of a new name
  // instead, kept for the rest of the process. Nobody but us can have made it.
  static std::mutex lock;
  static std::map<std::string, std::string> replacements;
  std::lock_guard<std::mutex> guard(lock);
  std::string& replacement = replacements[prefix];
  if (!replacement.empty() && Unusable(replacement).empty()) return replacement + "/";
  std::string pattern = prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw Exception("Cannot use the temporary folder " + prefix + ": " + cause +
                    ", and no other can be made: " + std::strerror(errno));
  replacement = pattern;
  return replacement + "/";
}
