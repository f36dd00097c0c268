#include "app/core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

constexpr size_t kSuffix = 6;                // the XXXXXX of mkostemp
constexpr char kOwnPrefix[] = ".kestrine-";  // hidden files of ours: ".kestrine-NAME.XXXXXX"
// The mode of a named temporary file while it is written: write-only for the owner, which no
// ordinary file has. With our name and user it marks a leftover as provably ours.
constexpr mode_t kWritingMode = 0200;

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
  const TFileHandle folder(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Valid()) ::fsync(folder.Get());  // best effort: the rename itself is already in place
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
// a writer that was killed. Only plain files of this user with the writing mode are considered;
// none is ever opened in a way that could block or follow a link. (Opened for writing: where
// flock is emulated by record locks, as on NFS, an exclusive lock needs it.)
void RemoveLeftovers(const std::string& Folder, const std::string& Prefix) {
  DIR* dir = ::opendir(Folder.c_str());
  if (!dir) return;
  const int folder = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!HiddenOf(name, Prefix)) continue;
    struct stat seen {};
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() ||
        (seen.st_mode & 07777) != kWritingMode)
      continue;
    const TFileHandle file(
        ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.Valid()) continue;
    struct stat opened {};
    struct stat still {};
    if (::fstat(file.Get(), &opened) == 0 && SameFile(opened, seen) &&
        ::flock(file.Get(), LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folder, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(still, opened))
      ::unlinkat(folder, name.c_str(), 0);
  }
  ::closedir(dir);
}

// What the final name stands for.
struct TTarget {
  enum { File, Through, Descriptor, Refused } Kind = File;
  std::string Path;   // Through: the special file to open
  int Handle = -1;    // Descriptor
  std::string Cause;  // Refused
  bool Pipe = false;  // Through: a named pipe

  static TTarget WrittenThrough(const std::string& Path, bool Pipe) {
    return {Through, Path, -1, {}, Pipe};
  }
  static TTarget Refuse(const std::string& Cause) { return {Refused, {}, -1, Cause, false}; }
};

// The real path of Folder, or empty.
std::string RealFolder(const std::string& Folder) {
  char real[PATH_MAX];
  return ::realpath(Folder.c_str(), real) ? std::string(real) : std::string();
}

// Follows the links from FileName to what it names. A regular file, a folder, nothing, or a link
// (or chain of links) ending in one of these is a file the writer replaces, as before; a link is
// then replaced, not followed. A character device or a pipe is written through. A descriptor of
// this process is written to directly (/dev/stdout, /dev/fd/N: links into /proc that open what
// they stand for whatever their name says); anything else under /proc is the kernel's, and
// refused. A made-up name is never followed: whatever its entry is, it is replaced.
TTarget Classify(const std::string& FileName, bool Given) {
  std::string path = FileName;
  for (int hop = 0; hop < 40; ++hop) {
    const std::filesystem::path p(path);
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
    const std::string real = RealFolder(folder);
    if (real.starts_with("/proc/")) {
      const std::string own = "/proc/" + std::to_string(::getpid()) + "/";
      const std::string name = p.filename().string();
      if (!(real.starts_with(own) && real.ends_with("/fd") && !name.empty() &&
            name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10))
        return TTarget::Refuse("It is a file of the kernel's /proc");
      const int handle = std::stoi(name);
      const int flags = ::fcntl(handle, F_GETFL);
      if (flags < 0) return TTarget::Refuse("Descriptor " + name + " is not open");
      if ((flags & O_ACCMODE) == O_RDONLY)
        return TTarget::Refuse("Descriptor " + name + " is not open for writing");
      if (::isatty(handle)) return TTarget::Refuse("It is a terminal");
      return {TTarget::Descriptor, {}, handle, {}};
    }
    if (!Given) return {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      std::string link(PATH_MAX, '\0');
      const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
      if (n <= 0) return {};
      link.resize(size_t(n));
      path = link.front() == '/' ? link : folder + "/" + link;
      continue;
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
      return TTarget::WrittenThrough(path, S_ISFIFO(st.st_mode));
    if (S_ISBLK(st.st_mode)) return TTarget::Refuse("It is a block device");
    if (S_ISSOCK(st.st_mode)) return TTarget::Refuse("It is a socket");
    return {};
  }
  return {};
}

// An unnamed file in $TMPDIR (else /tmp) for the bytes of a special final file.
TFileHandle StagingFile() {
  const char* variable = std::getenv("TMPDIR");
  const std::string folder = variable && *variable ? variable : "/tmp";
  TFileHandle file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (!file.Valid() && errno != EACCES && errno != ENOENT && errno != ENOSPC && errno != EROFS) {
    std::string name = folder + "/" + kOwnPrefix + "staging.XXXXXX";
    file = TFileHandle(::mkostemp(name.data(), O_CLOEXEC));
    if (file.Valid()) ::unlink(name.c_str());
  }
  return file;
}

}  // namespace

TAtomicFileStream::TAtomicFileStream(const std::string& FileName, TNaming Naming,
                                     TTemporary Temporary)
    : FFileName(FileName) {
  const TTarget target = Classify(FileName, Naming == nmGiven);
  if (target.Kind == TTarget::Refused)
    throw EFCreateError(OutputFailure(FileName, "create", 0, target.Cause));
  if (target.Kind != TTarget::File) {
    FThroughHandle = target.Handle;
    if (target.Kind == TTarget::Through) OpenThrough(target.Path, target.Pipe);
    FHandle = StagingFile();
    if (!FHandle.Valid())
      throw EFCreateError(OutputFailure(FileName, "create", errno,
                                        std::string("No temporary file: ") + std::strerror(errno)));
    FUnnamed = true;
    return;
  }

  const std::filesystem::path path(FileName);
  FFolder = path.has_parent_path() ? path.parent_path().string() : ".";
  // Shortened so that a final name near the length limit still leaves room for the suffix.
  // Appended piece by piece: GCC 12 misreads "." + name + "." as an overlapping copy.
  std::string hidden = kOwnPrefix;
  hidden += path.filename().string().substr(0, 200);
  hidden += '.';
  FPrefix = FFolder + "/" + hidden;
  RemoveLeftovers(FFolder, hidden);

  if (Temporary == tmUnnamed) {
    FHandle = TFileHandle(::open(FFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // Linked into place through /proc at the end; without /proc the named road is taken.
    struct stat own {};
    struct stat viaProc {};
    if (FHandle.Valid() && ::fstat(FHandle.Get(), &own) == 0 &&
        ::stat(FHandle.ProcPath().c_str(), &viaProc) == 0 && SameFile(own, viaProc) &&
        ::flock(FHandle.Get(), LOCK_EX) == 0) {
      FUnnamed = true;
      return;
    }
    FHandle.Reset();
  }

  for (int attempt = 0;; ++attempt) {
    std::string pattern = FPrefix + "XXXXXX";
    FHandle = TFileHandle(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!FHandle.Valid()) throw EFCreateError(OutputFailure(FileName, "create", errno));
    // Locked before it counts as ours: a writer of the same name clearing leftovers may have
    // taken it for one in between, and then it is gone or going. Marked once locked; a file
    // system without modes leaves it unmarked, and a leftover there is never removed.
    struct stat own {};
    struct stat named {};
    const bool locked = ::flock(FHandle.Get(), LOCK_EX | LOCK_NB) == 0;
    if (locked) (void)::fchmod(FHandle.Get(), kWritingMode);
    if (locked && ::fstat(FHandle.Get(), &own) == 0 && ::stat(pattern.c_str(), &named) == 0 &&
        SameFile(own, named)) {
      FTempName = pattern;
      return;
    }
    FHandle.Reset();
    if (attempt == 8)
      throw EFCreateError(OutputFailure(FileName, "create", 0,
                                        "Its temporary file was removed by another program"));
  }
}

TAtomicFileStream::~TAtomicFileStream() {
  if (!FCommitted && !FTempName.empty()) ::unlink(FTempName.c_str());
  // FHandle closes after that; an unnamed file goes with it.
}

void TAtomicFileStream::Raise(const std::string& What, int Error) {
  throw EWriteError(OutputFailure(FFileName, What, Error));
}

int64_t TAtomicFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  if (FCommitted) Raise("write", EBADF);
  const auto* p = static_cast<const uint8_t*>(Buffer);
  size_t left = size_t(Count);
  while (left > 0) {
    ssize_t n = ::write(FHandle.Get(), p, left);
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
  off_t at = ::lseek(FHandle.Get(), off_t(Offset),
                     Origin == soBeginning ? SEEK_SET
                     : Origin == soCurrent ? SEEK_CUR
                                           : SEEK_END);
  if (at < 0) Raise("seek in", errno);
  return int64_t(at);
}

int TAtomicFileStream::LinkHidden() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = FPrefix + RandomSuffix();
    if (::linkat(AT_FDCWD, FHandle.ProcPath().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      FTempName = name;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

void TAtomicFileStream::OpenThrough(const std::string& Path, bool Pipe) {
  auto refuse = [this](const std::string& Cause, int Error = 0) {
    throw EFCreateError(OutputFailure(FFileName, "create", Error, Cause));
  };
  // Without O_NONBLOCK the open of a pipe would wait for a reader for good, deaf to a cancel.
  FThrough = TFileHandle(::open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!FThrough.Valid()) {
    if (Pipe && errno == ENXIO) refuse("It is a named pipe that no program is reading");
    refuse({}, errno);
  }
  struct stat st {};
  if (::fstat(FThrough.Get(), &st) != 0) refuse({}, errno);
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
    refuse("It was replaced by another file while it was opened");
  if (::isatty(FThrough.Get())) refuse("It is a terminal");
  // Written as any output is once it has a reader: blocking, a full pipe waiting for its reader.
  const int flags = ::fcntl(FThrough.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(FThrough.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) refuse({}, errno);
  FThroughHandle = FThrough.Get();
}

void TAtomicFileStream::WriteThrough() {
  const int out = FThroughHandle;
  if (::lseek(FHandle.Get(), 0, SEEK_SET) != 0) Raise("write", errno);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(FHandle.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    int error = n < 0 ? errno : 0;
    for (ssize_t done = 0; !error && done < n;) {
      const ssize_t w = ::write(out, buffer + done, size_t(n - done));
      if (w > 0)
        done += w;
      else if (w == 0)
        error = ENOSPC;
      else if (errno != EINTR)
        error = errno;
    }
    if (error) Raise("write", error);
  }
}

void TAtomicFileStream::Commit() {
  if (FCommitted) return;
  if (FThroughHandle >= 0) {
    WriteThrough();
    FCommitted = true;
    FHandle.Reset();
    FThrough.Reset();
    return;
  }
  // A file replaced keeps its permissions without set-user or set-group bits, and its owner
  // where this writer may give it (root may; others may keep at least a group of theirs). A new
  // one, or one replacing a link, gets the permissions a newly created file would get.
  mode_t mode = 0666 & ~CreationMask();
  struct stat earlier {};
  if (::lstat(FFileName.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
    mode = earlier.st_mode & 0777;
    struct stat own {};
    if (::fstat(FHandle.Get(), &own) == 0 &&
        (own.st_uid != earlier.st_uid || own.st_gid != earlier.st_gid) &&
        ::fchown(FHandle.Get(), earlier.st_uid, earlier.st_gid) != 0)
      (void)::fchown(FHandle.Get(), uid_t(-1), earlier.st_gid);
  }
  if (::fchmod(FHandle.Get(), mode) != 0) Raise("set the permissions of", errno);
  if (::fsync(FHandle.Get()) != 0) Raise("write", errno);
  if (FUnnamed) {
    // Straight into place when the name is free; else a hidden name first, then the rename
    // that replaces the earlier file at once. The hidden name stays locked until then.
    if (::linkat(AT_FDCWD, FHandle.ProcPath().c_str(), AT_FDCWD, FFileName.c_str(),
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
  FHandle.Reset();
  SyncFolder(FFolder);
}
