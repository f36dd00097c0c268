// A file descriptor closed when its owner goes.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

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
  // A path that opens this very file again, whatever has since become of its name.
  std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(FFd); }

 private:
  int FFd = -1;
};
