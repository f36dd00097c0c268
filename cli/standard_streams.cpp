/*
 * Reads standard input into memory under the run's memory budget, stages standard output in an
 * unnamed temporary file, and sends one plan item through the reverser. ReverseStandardStreams
 * calls ReadGifInput for items from standard input. It then hands the bytes, or the item's file,
 * to the reverser, which writes either to the caller's TStagedOutput or to an atomic file
 * committed only on a converted result. A TStagedOutput must be Created before Write or CopyTo,
 * and CopyTo reads back from offset 0 whatever the write position.
 */
#include "cli/standard_streams.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "app/core/atomic_file.h"
#include "app/core/reverse_bytes.h"
#include "platform/animation_format.h"
#include "platform/size_text.h"

namespace {

// 64 KiB: the size of each read and the least spare room kept in the buffer before one.
constexpr size_t kChunk = size_t(1) << 16;

// Writes all of Count bytes; a signal that interrupts the write does not lose any of them.
bool WriteAll(int Fd, const char* Data, size_t Count) {
  while (Count > 0) {
    // A short write is not an error: the loop advances past the n bytes written and writes the
    // rest.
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
  // An empty TMPDIR counts as unset.
  return folder && *folder ? folder : "/tmp";
}

TInputEnd ReadGifInput(int Fd, TMemoryBudget& Budget, const std::atomic<bool>& Cancel,
                       std::vector<uint8_t>& Bytes, std::string& Error) {
  Bytes = {};
  auto refuse = [&](TInputEnd End, const std::string& Cause) {
    Error = Cause;
    Bytes = {};
    return End;
  };
  // Reads into Bytes' spare room; the size read, 0 at the end, or -1 with errno (not EINTR).
  auto readMore = [&](size_t Most) -> ssize_t {
    const size_t at = Bytes.size();
    Bytes.resize(at + Most);
    ssize_t n;
    do n = ::read(Fd, Bytes.data() + at, Most);
    while (n < 0 && errno == EINTR && !Cancel);
    // On an error or the end, the buffer shrinks back to its size before the read.
    Bytes.resize(at + size_t(std::max<ssize_t>(n, 0)));
    return n;
  };

  // The signature first, so that a stream of anything else is refused after twelve bytes (a
  // WebP's takes that many; a GIF's six).
  TBudgetAccount charge(Budget);
  Bytes.reserve(kChunk);
  // The whole reserved capacity is charged, not just the bytes read, since it is memory already
  // taken.
  if (!charge.TrySet(int64_t(Bytes.capacity())))
    return refuse(TInputEnd::TooBig, "a file exceeds " + BudgetText(Budget, 0));
  // Reads until twelve bytes or the end; a shorter stream, such as a six-byte one, is still
  // classified by what arrived.
  while (Bytes.size() < 12) {
    if (Cancel) return Bytes = {}, TInputEnd::Cancelled;
    const ssize_t n = readMore(12 - Bytes.size());
    // A failed read while cancelling is reported as cancelled by the check that follows, not as
    // unreadable.
    if (n < 0 && !Cancel)
      return refuse(TInputEnd::Unreadable, std::string("cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
  }
  if (Cancel) return Bytes = {}, TInputEnd::Cancelled;
  if (Bytes.empty()) return refuse(TInputEnd::NotGif, "the file is empty");
  if (KindOfBytes(Bytes.data(), Bytes.size()) == TFileKind::Other)
    return refuse(TInputEnd::NotGif, "not a GIF, APNG or WebP file");

  // The rest, each growth charged before it is made: doubled while the budget allows, else by
  // what one more read needs.
  for (;;) {
    if (Cancel) return Bytes = {}, TInputEnd::Cancelled;
    if (Bytes.capacity() - Bytes.size() < kChunk) {
      // Example: capacity 64 KiB and size 40 KiB leave 24 KiB spare; doubling gives max(128 KiB,
      // 104 KiB) = 128 KiB, and if the budget refuses that, 104 KiB is tried.
      size_t capacity = std::max(Bytes.capacity() * 2, Bytes.size() + kChunk);
      if (!charge.TrySet(int64_t(capacity))) {
        capacity = Bytes.size() + kChunk;
        if (!charge.TrySet(int64_t(capacity)))
          return refuse(TInputEnd::TooBig, "a file of more than " + SizeText(Bytes.size()) +
                                               " exceeds " + BudgetText(Budget, charge.Bytes()));
      }
      Bytes.reserve(capacity);
    }
    const ssize_t n = readMore(kChunk);
    if (n == 0) return TInputEnd::Read;
    // A failed read while cancelling goes back to the Cancel check at the top of the loop.
    if (n < 0 && !Cancel)
      return refuse(TInputEnd::Unreadable, std::string("cannot be read: ") + std::strerror(errno));
  }
}

bool TStagedOutput::Create(std::string& Error) {
  const std::string folder = TemporaryFolder();
  // O_TMPFILE makes a file with no name in the folder; with O_EXCL it can never be linked into the
  // file system.
  FFile = TFileHandle(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (!FFile.Valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files on this file system: a private name, removed at once.
    std::string name = folder + "/.kestrine-cli-output.XXXXXX";
    FFile = TFileHandle(::mkostemp(name.data(), O_CLOEXEC));
    // Unlinking at once removes the name while the descriptor keeps the data.
    if (FFile.Valid()) ::unlink(name.c_str());
  }
  if (!FFile.Valid()) {
    Error = "cannot make a temporary file in " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int64_t TStagedOutput::Write(const void* Buffer, int64_t Count) {
  if (!WriteAll(FFile.Get(), static_cast<const char*>(Buffer), size_t(Count))) {
    // errno is saved before building the message, which could change it.
    const int error = errno;
    throw EWriteError(
        TFailure{TFailureKind::Output,
                 error,
                 {},
                 {},
                 {},
                 "cannot store the output in " + TemporaryFolder() + ": " + std::strerror(error)});
  }
  return Count;
}

void TStagedOutput::Discard() {
  // The file is rewound only if it was emptied, so the next attempt writes from offset 0.
  if (FFile.Valid() && ::ftruncate(FFile.Get(), 0) == 0) ::lseek(FFile.Get(), 0, SEEK_SET);
}

bool TStagedOutput::CopyTo(int Fd, std::string& Error) {
  std::vector<char> buffer(kChunk);
  for (off_t at = 0;;) {
    // pread leaves the file offset alone, so CopyTo needs no seek and does not disturb later
    // writes.
    const ssize_t n = ::pread(FFile.Get(), buffer.data(), buffer.size(), at);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error = std::string("cannot read back the output: ") + std::strerror(errno);
      return false;
    }
    at += n;
    if (!WriteAll(Fd, buffer.data(), size_t(n))) {
      Error = std::string("cannot write to standard output: ") + std::strerror(errno);
      return false;
    }
  }
}

TReverseResult ReverseStandardStreams(TFileReverser& Reverser, const TPlanItem& Item,
                                      TMemoryBudget& Budget, TStagedOutput* Output,
                                      const std::atomic<bool>& Cancel, const TReverseHooks& Hooks) {
  TReverseResult result;
  // Set first so that the early returns for standard input carry the output path.
  result.OutputPath = Item.OutputPath;
  std::vector<uint8_t> bytes;
  if (Item.FromStandardInput) {
    std::string error;
    const TInputEnd end = ReadGifInput(STDIN_FILENO, Budget, Cancel, bytes, error);
    if (end == TInputEnd::Cancelled) {
      result.Outcome = TReverseOutcome::Cancelled;
      return result;
    }
    if (end != TInputEnd::Read) {
      result.Failure = {end == TInputEnd::TooBig       ? TFailureKind::Memory
                        : end == TInputEnd::Unreadable ? TFailureKind::Unreadable
                                                       : TFailureKind::NotGif,
                        0,
                        Item.Name,
                        {},
                        {},
                        error};
      return result;
    }
  }
  auto reverse = [&](TStream& To) {
    // The bytes are moved into the reverser; the lambda runs at most once per call.
    return Item.FromStandardInput ? Reverser.ReverseBytesTo(std::move(bytes), Item.Name, To, Hooks)
                                  : Reverser.ReverseFileTo(Item.Name, To, Hooks, Item.ReadFrom);
  };
  // Without a staging Output, even a standard-output item is written to its OutputPath file.
  if (Item.ToStandardOutput && Output) {
    result = reverse(*Output);
    // A failed or cancelled attempt's part is forgotten so that it is never copied to standard
    // output.
    if (result.Outcome != TReverseOutcome::Converted) Output->Discard();
    return result;
  }
  try {
    // nmGiven for a name the user gave with -o, which may be a pipe or a device; nmMadeUp
    // otherwise.
    TAtomicFileStream file(Item.OutputPath, Item.OutputNamed ? TAtomicFileStream::nmGiven
                                                             : TAtomicFileStream::nmMadeUp);
    result = reverse(file);
    if (result.Outcome == TReverseOutcome::Converted) file.Commit();
  } catch (const EStreamError& e) {
    // Catches stream errors from opening the file, from the reversal and from Commit.
    result.Outcome = TReverseOutcome::Failed;
    result.Failure = e.FailureOr(TFailureKind::Output);
    result.Failure.File = Item.Name;
  }
  // Restored because the reverser's result replaced the whole of result.
  result.OutputPath = Item.OutputPath;
  return result;
}
