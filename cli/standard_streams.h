// Standard input and output as a source and an output of the reversal. The decoder reads files and
// the writer writes them atomically, so standard input is first stored whole in an anonymous
// temporary file, and the output for standard output is written to a private temporary folder and
// copied out only once complete: a failure writes nothing to standard output.
#pragma once

#include <atomic>
#include <string>

#include "cli/file_handle.h"

// The temporary folder: $TMPDIR, else /tmp.
std::string TemporaryFolder();

class TSpooledInput {
 public:
  // Copies standard input to a new file that has no name; stops early when Cancel is set.
  // Returns false with the cause in Error.
  bool Spool(const std::atomic<bool>& Cancel, std::string& Error);
  // Where the stored input can be read ("/proc/self/fd/N").
  std::string Path() const { return FFile.ProcPath(); }

 private:
  TFileHandle FFile;
};

class TStagedOutput {
 public:
  TStagedOutput() = default;
  TStagedOutput(const TStagedOutput&) = delete;
  TStagedOutput& operator=(const TStagedOutput&) = delete;
  // Removes the folder and whatever is in it.
  ~TStagedOutput();

  // Makes the private folder. Returns false with the cause in Error.
  bool Create(std::string& Error);
  // The file the reversal writes.
  std::string Path() const { return FFolder + "/output.gif"; }
  // Copies the finished file to Fd. Returns false with the cause in Error.
  bool CopyTo(int Fd, std::string& Error);

 private:
  std::string FFolder;
};
