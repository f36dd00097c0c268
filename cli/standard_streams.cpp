#include "cli/standard_streams.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

constexpr size_t kChunk = size_t(1) << 16;

// Writes all of Count bytes; a signal that interrupts the write does not lose any of them.
bool WriteAll(int Fd, const char* Data, size_t Count) {
  while (Count > 0) {
    const ssize_t n = ::write(Fd, Data, Count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += n;
    Count -= size_t(n);
  }
  return true;
}

}  // namespace

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

bool TSpooledInput::Spool(const std::atomic<bool>& Cancel, std::string& Error) {
  const std::string folder = TemporaryFolder();
  FFile = TFileHandle(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (!FFile.Valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No anonymous files on this file system: a private name, removed at once.
    std::string name = folder + "/kestrine-cli-input.XXXXXX";
    FFile = TFileHandle(::mkostemp(name.data(), O_CLOEXEC));
    if (FFile.Valid()) ::unlink(name.c_str());
  }
  if (!FFile.Valid()) {
    Error = "cannot make a temporary file in " + folder + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(kChunk);
  for (;;) {
    if (Cancel) return false;
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (!WriteAll(FFile.Get(), buffer.data(), size_t(n))) {
      Error = "cannot be stored in " + folder + ": " + std::strerror(errno);
      return false;
    }
  }
}

TStagedOutput::~TStagedOutput() {
  if (FFolder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(FFolder, ec);
}

bool TStagedOutput::Create(std::string& Error) {
  std::string name = TemporaryFolder() + "/kestrine-cli.XXXXXX";
  if (!::mkdtemp(name.data())) {
    Error = "cannot make a temporary folder in " + TemporaryFolder() + ": " + std::strerror(errno);
    return false;
  }
  FFolder = name;
  return true;
}

bool TStagedOutput::CopyTo(int Fd, std::string& Error) {
  TFileHandle file(::open(Path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    Error = "cannot read back " + Path() + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::read(file.Get(), buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error = "cannot read back " + Path() + ": " + std::strerror(errno);
      return false;
    }
    if (!WriteAll(Fd, buffer.data(), size_t(n))) {
      Error = std::string("cannot write to standard output: ") + std::strerror(errno);
      return false;
    }
  }
}
