// A file that appears under its name only once it is complete: the bytes go to a hidden temporary
// file in the same folder, which Commit flushes to disk and renames over the final name. Until
// then an earlier file of that name stays as it was, and a failure or an abandoned stream leaves
// nothing behind.
#pragma once

#include <cstdint>
#include <string>

#include "platform/streams.h"

class TAtomicFileStream : public TStream {
 public:
  // Creates the temporary file beside FileName; raises EFCreateError naming FileName.
  explicit TAtomicFileStream(const std::string& FileName);
  // Removes the temporary file unless Commit succeeded.
  ~TAtomicFileStream() override;
  TAtomicFileStream(const TAtomicFileStream&) = delete;
  TAtomicFileStream& operator=(const TAtomicFileStream&) = delete;

  // Unbuffered (the GIF writer hands over large blocks). A failed write raises EWriteError with
  // the system's cause at once, also for plain writes whose returned count nobody checks.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  // Syncs and renames the file to its final name, with the permissions a newly created
  // file would get. Raises EWriteError naming the final file; the temporary file is then removed.
  void Commit();

  const std::string& FileName() const { return FFileName; }
  const std::string& TempName() const { return FTempName; }

 private:
  [[noreturn]] void Raise(const std::string& What, int Error);

  std::string FFileName;
  std::string FTempName;
  int FHandle = -1;
  bool FCommitted = false;
};
