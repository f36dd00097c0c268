// Reversal of one GIF file: every composed source frame, last to first, into a new forever-looping
// GIF named "Reverse-" + the source's file name. Plain C++; the window (or the command-line tool)
// supplies the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// What the caller lets the reversal do while it works.
struct TReverseHooks {
  // Shows the per-frame progress text ("Total %d Frames", then "k/NFrame").
  std::function<void(const std::string& Text)> SetFrameText;
  // Lets the caller handle pending events once per frame.
  std::function<void()> ProcessMessages;
  // Polled before every frame; true stops the file without writing anything.
  std::function<bool()> CancelRequested;
};

enum class TReverseOutcome { Converted, Cancelled, Failed };

struct TReverseResult {
  TReverseOutcome Outcome = TReverseOutcome::Failed;
  std::string OutputPath;  // the file written (Converted) or that would have been written
  std::string Error;       // Failed: the cause, naming the file
};

// OutputFolder + "/" + "Reverse-" + the file name of SourcePath.
std::string ReverseOutputPath(const std::string& SourcePath, const std::string& OutputFolder);

// The interface the batch run drives, so that tests can put a fake in its place.
class IFileReverser {
 public:
  virtual ~IFileReverser() = default;
  virtual TReverseResult ReverseFile(const std::string& SourcePath, const std::string& OutputFolder,
                                     const TReverseHooks& Hooks) = 0;
};

class TGPImage;

// The real reversal. Keeps the decoder of the last source open until the next file, as the main
// window's program-wide state does.
class TFileReverser : public IFileReverser {
 public:
  TFileReverser();
  ~TFileReverser() override;
  TReverseResult ReverseFile(const std::string& SourcePath, const std::string& OutputFolder,
                             const TReverseHooks& Hooks) override;
  uint32_t SourceFrameCount() const { return FSourceFrameCount; }

 private:
  std::unique_ptr<TGPImage> FFrameSource;
  uint32_t FSourceFrameCount = 0;
};
