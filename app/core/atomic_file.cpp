#include "app/core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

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

}  // namespace

TAtomicFileStream::TAtomicFileStream(const std::string& FileName) : FFileName(FileName) {
  const std::filesystem::path path(FileName);
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  // Shortened so that a final name near the length limit still leaves room for the suffix.
  std::string pattern = folder + "/." + path.filename().string().substr(0, 200) + ".XXXXXX";
  FHandle = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (FHandle < 0)
    throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
  FTempName = pattern;
}

TAtomicFileStream::~TAtomicFileStream() {
  if (FHandle >= 0) ::close(FHandle);
  if (!FCommitted && !FTempName.empty()) ::unlink(FTempName.c_str());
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

void TAtomicFileStream::Commit() {
  if (FCommitted) return;
  if (::fchmod(FHandle, 0666 & ~CreationMask()) != 0) Raise("set the permissions of", errno);
  if (::fsync(FHandle) != 0) Raise("write", errno);
  int closed = ::close(FHandle);
  FHandle = -1;
  if (closed != 0 && errno != EINTR) Raise("write", errno);
  if (::rename(FTempName.c_str(), FFileName.c_str()) != 0) Raise("replace", errno);
  FCommitted = true;
  std::string folder = std::filesystem::path(FFileName).parent_path().string();
  SyncFolder(folder.empty() ? "." : folder);
}
