// Standard input and output as a source and an output of the reversal, through the reversal over
// bytes. Standard input is read into memory, charged to the run's memory budget as it arrives,
// after its first six bytes have shown a GIF signature. The output for standard output is
// assembled in a temporary file that has no name (nothing is left on disk however the program
// ends) and copied out only once complete: a failure writes nothing to standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/reverse_file.h"
#include "cli/output_plan.h"
#include "platform/file_handle.h"
#include "platform/memory_budget.h"
#include "platform/streams.h"

// The temporary folder: $TMPDIR, else /tmp.
std::string TemporaryFolder();

enum class TInputEnd { Read, NotGif, TooBig, Unreadable, Cancelled };

// Reads Fd to its end into Bytes. Refused (with the cause in Error): NotGif when the first twelve
// bytes are not a GIF, PNG or WebP signature, before anything more is read; TooBig as soon as what
// has arrived no longer fits in Budget; Unreadable on a read error. Cancelled when Cancel is set
// while it waits. The bytes are charged to Budget only while they are being read; the caller hands
// them on to a reader that charges them again.
TInputEnd ReadGifInput(int Fd, TMemoryBudget& Budget, const std::atomic<bool>& Cancel,
                       std::vector<uint8_t>& Bytes, std::string& Error);

// The output for standard output, written like a file.
class TStagedOutput : public TStream {
 public:
  TStagedOutput() = default;
  TStagedOutput(const TStagedOutput&) = delete;
  TStagedOutput& operator=(const TStagedOutput&) = delete;

  // Makes the unnamed file. Returns false with the cause in Error.
  bool Create(std::string& Error);
  bool Created() const { return FFile.Valid(); }
  // Writes all of Count bytes or raises EWriteError with the cause.
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Forgets what was written (an earlier attempt's part).
  void Discard();
  // Copies what was written to Fd. Returns false with the cause in Error.
  bool CopyTo(int Fd, std::string& Error);

 private:
  TFileHandle FFile;
};

// Reverses one item that reads standard input or writes standard output: the bytes of standard
// input (read here, see ReadGifInput) or the item's file, to Output (standard output's staging)
// or atomically to the item's output file; also every item whose output the user named, which is
// written through when it is a pipe or a device.
TReverseResult ReverseStandardStreams(TFileReverser& Reverser, const TPlanItem& Item,
                                      TMemoryBudget& Budget, TStagedOutput* Output,
                                      const std::atomic<bool>& Cancel, const TReverseHooks& Hooks);
