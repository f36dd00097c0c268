#include "app/core/scratch_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/png.h"
#include "platform/streams.h"
#include "platform/system.h"

namespace {

constexpr const char* kName = "temp.png";
// Turns at creating the file before a planted name or a race is reported.
constexpr int kAttempts = 1000;

// Reads the scratch file through the descriptor it was created with, never through its name.
class THandleReadStream : public TStream {
 public:
  explicit THandleReadStream(int Handle) : FHandle(Handle) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    ssize_t n;
    do n = ::read(FHandle, Buffer, size_t(Count));
    while (n < 0 && errno == EINTR);
    if (n < 0) throw EReadError(std::string("Stream read error: ") + std::strerror(errno));
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw EWriteError("Stream write error"); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    off_t at = ::lseek(FHandle, off_t(Offset),
                       Origin == soBeginning ? SEEK_SET
                       : Origin == soCurrent ? SEEK_CUR
                                             : SEEK_END);
    if (at < 0) throw EReadError(std::string("Stream seek error: ") + std::strerror(errno));
    return int64_t(at);
  }

 private:
  int FHandle;
};

}  // namespace

TScratchFile::TScratchFile(const std::string& Folder) {
  std::string folder = Folder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  FPath = (folder == "/" ? "" : folder) + "/" + kName;
  // With the system's error, so that a front end can tell a want of descriptors.
  auto fail = [&](const std::string& What, int Error, const std::string& Cause = {}) {
    FFolder.Reset();
    throw Exception(TFailure{TFailureKind::Damaged,
                             Error,
                             {},
                             {},
                             {},
                             What + ": " + (Cause.empty() ? std::strerror(Error) : Cause)});
  };

  FFolder = TFileHandle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!FFolder.Valid()) fail("Cannot open the scratch folder " + folder, errno);

  // Remove whatever stands at the name (but a folder) without opening it (a FIFO would block, a
  // link would be followed, a file someone holds open would be shared), then create the file
  // exclusively. In a folder others can write to, something may be planted again in between, and
  // conversions sharing the folder race each other the same way (each unlink may remove another's
  // fresh file, which its holder keeps through its descriptor): then once more, often enough that
  // a busy run of many files at once does not run out of turns.
  for (int attempt = 0; !FHandle.Valid(); ++attempt) {
    if (::unlinkat(FFolder.Get(), kName, 0) != 0 && errno != ENOENT)
      fail("Cannot create the scratch file " + FPath, errno,
           errno == EISDIR ? "a folder is in its place" : "");
    FHandle = TFileHandle(
        ::openat(FFolder.Get(), kName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!FHandle.Valid() && (errno != EEXIST || attempt == kAttempts))
      fail("Cannot create the scratch file " + FPath, errno);
  }

  // The decoder saves by name. Through /proc the name is the descriptor's own file, so nothing
  // done to the folder between here and the save can send the frame elsewhere, and two
  // conversions sharing the folder each keep their own file.
  struct stat own {};
  struct stat viaProc {};
  const std::string proc = FHandle.ProcPath();
  if (::fstat(FHandle.Get(), &own) == 0 && ::stat(proc.c_str(), &viaProc) == 0 &&
      SameFile(own, viaProc)) {
    FWritePath = proc;
    return;
  }
  // Without /proc the name in the folder it is; the folder lock then keeps our own other
  // conversions from replacing the file between the save and the read-back.
  FWritePath = FPath;
  while (::flock(FFolder.Get(), LOCK_EX) != 0)
    if (errno != EINTR) {
      const int error = errno;
      FHandle.Reset();
      fail("Cannot lock the scratch folder " + folder, error);
    }
}

// The file closes before the folder, whose closing releases the lock.
TScratchFile::~TScratchFile() = default;

template <typename TRead>
auto TScratchFile::Reading(TRead Read) {
  auto named = [&](const std::exception& e) {
    return "Cannot load \"" + FPath + "\". " + e.what();
  };
  try {
    THandleReadStream stream(FHandle.Get());
    stream.SetPosition(0);
    return Read(stream);
  } catch (const EInvalidGraphic& e) {
    throw EInvalidGraphic(named(e));
  } catch (const EReadError& e) {
    throw EReadError(named(e));
  } catch (const EOutOfMemory& e) {
    throw EOutOfMemory(named(e));
  }
}

void TScratchFile::LoadInto(TBitmap& Bitmap) {
  TPngImage png;
  Reading([&](TStream& Stream) { png.LoadFromStream(Stream); });
  Bitmap.Assign(&png);
}

bool TScratchFile::Holds(uint32_t Width, uint32_t Height, const uint8_t* Bgra) {
  return Reading([&](TStream& Stream) { return PngEqualsBGRA32(Stream, Width, Height, Bgra); });
}
