#include "app/core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

constexpr size_t kSuffix = 6;  // the XXXXXX of mkostemp

// The file-creation mask, read without changing it: umask() itself would briefly change it for
// every thread of the process.
mode_t CreationMask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    std::fclose(f);
    if (found) return mode_t(mask & 0777);
  }
  return 022;
}

void SyncFolder(const std::string& Folder) {
  int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself is already in place
  ::close(fd);
}

bool SameFile(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

std::string ProcPath(int Handle) {
  return "/proc/self/fd/" + std::to_string(Handle);
}

std::string RandomSuffix() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string s(kSuffix, 'A');
  for (char& c : s) c = kLetters[device() % (sizeof kLetters - 1)];
  return s;
}

// Whether Name is Prefix followed by a suffix such as mkostemp makes.
bool HiddenOf(const std::string& Name, const std::string& Prefix) {
  if (Name.size() != Prefix.size() + kSuffix || Name.compare(0, Prefix.size(), Prefix) != 0)
    return false;
  for (size_t i = Prefix.size(); i < Name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(Name[i]))) return false;
  return true;
}

// Removes the hidden files of ours for this final name that no live writer holds: a writer keeps
// its temporary file locked from creation to rename, so one that can be locked here was left by
// a writer that was killed. Only plain files of this user are considered; none is ever opened in
// a way that could block.
void RemoveLeftovers(const std::string& Folder, const std::string& Prefix) {
  DIR* dir = ::opendir(Folder.c_str());
  if (!dir) return;
  const int folder = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!HiddenOf(name, Prefix)) continue;
    struct stat seen {};
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid())
      continue;
    const int fd =
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat still {};
    if (::fstat(fd, &opened) == 0 && SameFile(opened, seen) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folder, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(still, opened))
      ::unlinkat(folder, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

TAtomicFileStream::TAtomicFileStream(const std::string& FileName, TTemporary Temporary)
    : FFileName(FileName) {
  const std::filesystem::path path(FileName);
  FFolder = path.has_parent_path() ? path.parent_path().string() : ".";
  // Shortened so that a final name near the length limit still leaves room for the suffix.
  // Appended piece by piece: GCC 12 misreads "." + name + "." as an overlapping copy.
  std::string hidden = ".";
  hidden += path.filename().string().substr(0, 200);
  hidden += '.';
  FPrefix = FFolder + "/" + hidden;
  RemoveLeftovers(FFolder, hidden);

  if (Temporary == tmUnnamed) {
    FHandle = ::open(FFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Linked into place through /proc at the end; without /proc the named road is taken.
    struct stat own {};
    struct stat viaProc {};
    if (FHandle >= 0 && ::fstat(FHandle, &own) == 0 &&
        ::stat(ProcPath(FHandle).c_str(), &viaProc) == 0 && SameFile(own, viaProc) &&
        ::flock(FHandle, LOCK_EX) == 0) {
      FUnnamed = true;
      return;
    }
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
  }

  for (int attempt = 0;; ++attempt) {
    std::string pattern = FPrefix + "XXXXXX";
    FHandle = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (FHandle < 0)
      throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
    // Locked before it counts as ours: a writer of the same name clearing leftovers may have
    // taken it for one in between, and then it is gone or going.
    struct stat own {};
    struct stat named {};
    if (::flock(FHandle, LOCK_EX | LOCK_NB) == 0 && ::fstat(FHandle, &own) == 0 &&
        ::stat(pattern.c_str(), &named) == 0 && SameFile(own, named)) {
      FTempName = pattern;
      return;
    }
    ::close(FHandle);
    FHandle = -1;
    if (attempt == 8)
      throw EFCreateError("Cannot create file \"" + FileName +
                          "\". Its temporary file was removed by another program");
  }
}

TAtomicFileStream::~TAtomicFileStream() {
  if (!FCommitted && !FTempName.empty()) ::unlink(FTempName.c_str());
  if (FHandle >= 0) ::close(FHandle);  // an unnamed file goes with it
}

void TAtomicFileStream::Raise(const std::string& What, int Error) {
  throw EWriteError("Cannot " + What + " file \"" + FFileName + "\". " + std::strerror(Error));
}

int64_t TAtomicFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  if (FCommitted) Raise("write", EBADF);
  const auto* p = static_cast<const uint8_t*>(Buffer);
  size_t left = size_t(Count);
  while (left > 0) {
    ssize_t n = ::write(FHandle, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Raise("write", errno);
    }
    if (n == 0) Raise("write", ENOSPC);
    p += n;
    left -= size_t(n);
  }
  return Count;
}

int64_t TAtomicFileStream::Read(void*, int64_t) {
  throw EReadError("Stream read error");
}

int64_t TAtomicFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  off_t at = ::lseek(FHandle, off_t(Offset),
                     Origin == soBeginning ? SEEK_SET
                     : Origin == soCurrent ? SEEK_CUR
                                           : SEEK_END);
  if (at < 0) Raise("seek in", errno);
  return int64_t(at);
}

int TAtomicFileStream::LinkHidden() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = FPrefix + RandomSuffix();
    if (::linkat(AT_FDCWD, ProcPath(FHandle).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      FTempName = name;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

void TAtomicFileStream::Commit() {
  if (FCommitted) return;
  if (::fchmod(FHandle, 0666 & ~CreationMask()) != 0) Raise("set the permissions of", errno);
  if (::fsync(FHandle) != 0) Raise("write", errno);
  if (FUnnamed) {
    // Straight into place when the name is free; else a hidden name first, then the rename
    // that replaces the earlier file at once. The hidden name stays locked until then.
    if (::linkat(AT_FDCWD, ProcPath(FHandle).c_str(), AT_FDCWD, FFileName.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      FCommitted = true;
    } else if (errno != EEXIST) {
      Raise("write", errno);
    } else if (int error = LinkHidden()) {
      Raise("write", error);
    }
  }
  if (!FCommitted && ::rename(FTempName.c_str(), FFileName.c_str()) != 0) Raise("replace", errno);
  FCommitted = true;
  // Closed only now, so that the lock guards the hidden name until the rename; the bytes were
  // already flushed by fsync.
  ::close(FHandle);
  FHandle = -1;
  SyncFolder(FFolder);
}
