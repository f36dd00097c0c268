#include "app/core/UnitCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/system.h"

namespace {

std::string BaseFolder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

[[noreturn]] void Fail(const std::string& Folder, const std::string& Cause) {
  throw Exception("Cannot use the temporary folder " + Folder + ": " + Cause);
}

// Closes the descriptor on every path out.
struct TFd {
  int Fd;
  ~TFd() {
    if (Fd >= 0) close(Fd);
  }
};

}  // namespace

std::string GetTempFolder() {
  std::string base = BaseFolder();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string folder = base + "/kestrine-" + std::to_string(geteuid());

  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) Fail(folder, std::strerror(errno));

  // Check what is actually there through one descriptor, so that the folder cannot be swapped
  // between the check and the use; O_NOFOLLOW refuses a symbolic link in the last component.
  TFd dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.Fd < 0) {
    const int error = errno;
    struct stat link {};
    if (lstat(folder.c_str(), &link) == 0) {
      if (S_ISLNK(link.st_mode)) Fail(folder, "it is a symbolic link");
      if (!S_ISDIR(link.st_mode)) Fail(folder, "it is not a folder");
    }
    Fail(folder, std::strerror(error));
  }
  struct stat st {};
  if (fstat(dir.Fd, &st) != 0) Fail(folder, std::strerror(errno));
  if (st.st_uid != geteuid()) Fail(folder, "it belongs to another user");
  if ((st.st_mode & 07777) != 0700 && fchmod(dir.Fd, 0700) != 0) {
    Fail(folder, std::string("cannot restrict its permissions: ") + std::strerror(errno));
  }
  return folder + "/";
}
