/*
 * Implements the streams over a vector and over a POSIX file descriptor. The base TStream throws
 * from each raw transfer, so subclasses override Read, Write and Seek. ReadBuffer and WriteBuffer
 * build all-or-nothing transfers on top of them, and the base Size finds the length by seeking.
 * The memory stream grows its vector in place and clamps its position at zero. The file stream
 * repeats its system calls through interrupted signals and short transfers.
 */
#include "platform/streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int64_t TStream::Read(void*, int64_t) {
  throw EReadError("Stream read error");
}
int64_t TStream::Write(const void*, int64_t) {
  throw EWriteError("Stream write error");
}
int64_t TStream::Seek(int64_t, TSeekOrigin) {
  throw EStreamError("Stream does not support seeking");
}

// A zero count never calls Read, so it succeeds even on a stream whose Read throws.
void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

// Three seeks: the end gives the size, then the old position is restored; a failing Seek that
// returns -1 makes the size -1.
int64_t TStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {
  throw EStreamError("Stream cannot change its size");
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // The position may lie past the end after Seek; reading there returns 0 rather than failing.
  if (Count <= 0 || FPosition >= Size()) return 0;
  int64_t n = std::min(Count, Size() - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, size_t(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t end = FPosition + Count;
  // Writing past the end grows the data, and resize fills any gap between the old size and the
  // position with zeros.
  if (end > Size()) {
    try {
      // Reserving at least double the capacity means repeated small writes do not reallocate each
      // time.
      if (size_t(end) > FData.capacity())
        FData.reserve(std::max<size_t>(size_t(end), FData.capacity() * 2));
      FData.resize(size_t(end));
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory("Out of memory while expanding memory stream");
    }
  }
  std::memcpy(FData.data() + FPosition, Buffer, size_t(Count));
  FPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case soBeginning:
      FPosition = Offset;
      break;
    case soCurrent:
      FPosition += Offset;
      break;
    case soEnd:
      FPosition = Size() + Offset;
      break;
  }
  // Seeking before the start clamps to 0; seeking past the end is allowed, and only a later Write
  // grows the data.
  if (FPosition < 0) FPosition = 0;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  FData.resize(size_t(std::max<int64_t>(NewSize, 0)));
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  // clear keeps the capacity; shrink_to_fit lets it go.
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
  // Reads the whole source from its start, whatever its position was, and leaves the source at its
  // end.
  Stream.SetPosition(0);
  int64_t n = Stream.Size();
  SetSize(n);
  if (n) Stream.ReadBuffer(FData.data(), n);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& Stream) {
  if (!FData.empty()) Stream.WriteBuffer(FData.data(), Size());
}

namespace {
std::string SystemCause() {
  return std::strerror(errno);
}
}  // namespace

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : FFileName(FileName) {
  if (Mode == fmCreate) {
    // fmCreate is tested as a whole value first, because its low two bits are 0 and would
    // otherwise select read-only access.
    FHandle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0)
      throw EFCreateError("Cannot create file \"" + FileName + "\". " + SystemCause());
    return;
  }
  int access = (Mode & 3) == fmOpenWrite       ? O_WRONLY
               : (Mode & 3) == fmOpenReadWrite ? O_RDWR
                                               : O_RDONLY;
  FHandle = ::open(FileName.c_str(), access | O_CLOEXEC);
  if (FHandle < 0) throw EFOpenError("Cannot open file \"" + FileName + "\". " + SystemCause());
  struct stat st {};
  // Opening a directory read-only succeeds, so fstat rejects it here. The handle is closed before
  // the throw because a destructor does not run when its constructor throws.
  if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(FHandle);
    FHandle = -1;
    throw EFOpenError("Cannot open file \"" + FileName + "\". Is a directory");
  }
  // Other writers are kept out where the system honours advisory locks.
  if (Mode & fmShareDenyWrite) (void)::flock(FHandle, LOCK_SH | LOCK_NB);
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(Buffer);
  while (done < Count) {
    ssize_t n = ::read(FHandle, p + done, size_t(Count - done));
    // EINTR is retried. Any other error or end of file stops the loop with the bytes moved so far,
    // which ReadBuffer then reports as EReadError.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  int64_t done = 0;
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (done < Count) {
    ssize_t n = ::write(FHandle, p + done, size_t(Count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(FHandle, off_t(Offset), whence);
  return r < 0 ? -1 : int64_t(r);
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, off_t(NewSize)) != 0)
    throw EWriteError("Cannot resize file \"" + FFileName + "\". " + SystemCause());
}
