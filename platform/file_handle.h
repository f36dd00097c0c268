// The one owned file descriptor of the project (closed when its owner goes), and the two questions
// about open files that several modules ask: whether two stats name the same file, and the path
// under /proc that opens a descriptor's file again.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <string>
#include <utility>

// A path that opens descriptor Fd's very file again, whatever has since become of its name.
inline std::string ProcFdPath(int Fd) {
  return "/proc/self/fd/" + std::to_string(Fd);
}

// pread until Size bytes or the end of the file (interrupted reads resumed); the count read, or
// -1 with errno.
inline ssize_t ReadFullyAt(int Fd, uint8_t* Buffer, size_t Size, off_t Offset) {
  size_t done = 0;
  while (done < Size) {
    const ssize_t n = ::pread(Fd, Buffer + done, Size - done, Offset + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

// Whether A and B are the same file (the same device and inode).
inline bool SameFile(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

class TFileHandle {
 public:
  TFileHandle() = default;
  explicit TFileHandle(int Fd) : FFd(Fd) {}
  TFileHandle(TFileHandle&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}
  TFileHandle& operator=(TFileHandle&& Other) noexcept {
    if (this != &Other) {
      Reset();
      FFd = std::exchange(Other.FFd, -1);
    }
    return *this;
  }
  ~TFileHandle() { Reset(); }

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  void Reset() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  std::string ProcPath() const { return ProcFdPath(FFd); }

 private:
  int FFd = -1;
};
