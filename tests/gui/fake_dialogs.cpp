/*
 * Stands in for the real reverser in the window tests: it reads the source as text, taking each
 * line as one frame, and writes the lines in reverse order to the output path. Each call records
 * its source path and final outcome. Progress and cancellation go through the hooks, DuringFrame
 * lets a test act between frames, and a line reading "fail" ends the run with a damaged-file
 * failure.
 */
#include "fake_dialogs.h"

#include <fstream>
#include <sstream>

TReverseResult TFakeReverser::ReverseFile(const std::string& SourcePath,
                                          const std::string& OutputFolder,
                                          const TReverseHooks& Hooks) {
  Calls.push_back(SourcePath);
  TReverseResult result;
  result.OutputPath = ReverseOutputPath(SourcePath, OutputFolder);

  std::ifstream in(SourcePath);
  std::vector<std::string> frames;
  for (std::string line; std::getline(in, line);) frames.push_back(line);
  const int count = int(frames.size());
  Hooks.SetFrameText("Total " + std::to_string(count) + " Frames");

  std::ostringstream out;
  // Frames are visited from the last line back, so with 3 lines index 2 is frame 1, as count −
  // index gives.
  for (int index = count - 1; index >= 0; --index) {
    // Cancellation is checked before each frame, and no output file is written when the run is
    // cancelled.
    if (Hooks.CancelRequested()) {
      result.Outcome = TReverseOutcome::Cancelled;
      Outcomes.push_back(result.Outcome);
      return result;
    }
    if (DuringFrame) DuringFrame(SourcePath, count - index);
    // The failure message gives the frame's zero-based line index, and no output file is written.
    if (frames[size_t(index)] == "fail") {
      result.Failure = {TFailureKind::Damaged,
                        0,
                        SourcePath,
                        {},
                        {},
                        "frame " + std::to_string(index) + " is corrupt"};
      Outcomes.push_back(result.Outcome);
      return result;
    }
    out << frames[size_t(index)] << "\n";
    Hooks.ProcessMessages();
    Hooks.SetFrameText(std::to_string(count - index) + "/" + std::to_string(count) + "Frame");
  }
  // The output is written only once all frames have been processed.
  std::ofstream(result.OutputPath) << out.str();
  result.Outcome = TReverseOutcome::Converted;
  Outcomes.push_back(result.Outcome);
  return result;
}
