// A file that appears under its name only once it is complete. Where the file system allows, the
// bytes go to a file with no name at all (O_TMPFILE) in the same folder, which Commit flushes to
// disk and links in place of the final name: a crash or a kill leaves nothing behind. Elsewhere
// they go to a hidden ".kestrine-NAME.XXXXXX" beside it, renamed over the final name on Commit.
// Until then an earlier file of that name stays as it was, and a failure or an abandoned stream
// leaves nothing behind. A hidden file that an earlier, killed writer of the same name left is
// removed when the name is written again, only when it is provably ours: our name, our user, and
// the mode only a writer of ours gives it (write-only for the owner), and no live writer holds it
// (locked).
//
// A replaced file keeps its permissions, and its owner where the writer may give it; a new file
// gets what the creation mask allows.
//
// Who named the file decides what a special file there means. A name the user gave that is (or
// links to) a character device, a pipe, or a descriptor of the process (/dev/stdout) is never
// replaced: it is opened at once (a pipe without a reader fails then, never waits for one), the
// bytes are staged in an unnamed temporary file and written through it on Commit. A block device
// or a socket is refused. A name the program made up (Reverse-NAME) is never followed nor opened:
// whatever holds it (a link, a pipe, a device node another user planted in a shared folder) is
// replaced by the new file as an earlier file would be.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_handle.h"
#include "platform/streams.h"

class TAtomicFileStream : public TStream {
 public:
  enum TTemporary {
    tmUnnamed,  // a file without a name where the file system allows, else a hidden named one
    tmNamed,    // always the hidden named file (as on file systems without unnamed files)
  };

  enum TNaming {
    nmMadeUp,  // the program made the name up: its entry is replaced, whatever it is
    nmGiven,   // the user named it: a pipe or a device there is written through
  };

  // Creates the temporary file beside FileName (or opens the special file it names); raises
  // EFCreateError naming FileName.
  explicit TAtomicFileStream(const std::string& FileName, TNaming Naming = nmMadeUp,
                             TTemporary Temporary = tmUnnamed);
  // Removes the temporary file unless Commit succeeded.
  ~TAtomicFileStream() override;
  TAtomicFileStream(const TAtomicFileStream&) = delete;
  TAtomicFileStream& operator=(const TAtomicFileStream&) = delete;

  // Unbuffered (the GIF writer hands over large blocks). A failed write raises EWriteError with
  // the system's cause at once, also for plain writes whose returned count nobody checks.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  // Syncs and puts the file in place under its final name (or writes it through the special file
  // there). Raises EWriteError naming the final file; the temporary file is then removed.
  void Commit();

  const std::string& FileName() const { return FFileName; }
  bool Unnamed() const { return FUnnamed; }

 private:
  [[noreturn]] void Raise(const std::string& What, int Error);
  // Gives the unnamed file a hidden name beside the final one (with the system's error).
  int LinkHidden();
  // Opens the special file Path stands for, without waiting for a pipe's reader.
  void OpenThrough(const std::string& Path, bool Pipe);
  // Copies the staged bytes to the special file the final name stands for.
  void WriteThrough();

  std::string FFileName;
  std::string FFolder;
  std::string FPrefix;    // the folder, "/.", the shortened final name and "."
  std::string FTempName;  // the hidden name of the temporary file; empty while it has none
  TFileHandle FHandle;
  bool FUnnamed = false;
  bool FCommitted = false;
  // A special final file: opened here, or a descriptor of the process.
  TFileHandle FThrough;
  int FThroughHandle = -1;  // FThrough's, or a descriptor of the process (never closed here)
};
