// The command-line tool's run: reverses a list of files on several threads, shows progress on a
// terminal and reports every failure on its own line.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct TCliSettings {
  std::vector<std::string> Files;
  std::string OutputFolder;  // empty: each source's own folder
  unsigned Jobs = 1;
  bool Progress = false;  // redraw a status line on the error stream
  // The output mode's options: --faithful, --loop (the looping extension's count, 0: forever),
  // --pingpong.
  bool Faithful = false;
  std::optional<int32_t> Loop;
  bool PingPong = false;
};

struct TCliOutcome {
  int Converted = 0;
  int Failed = 0;
  bool Cancelled = false;
};

// Converts every file; Cancel (set from a signal handler) stops before the next frame. Failure
// lines go to Errors as they happen. Files that share an output name are converted one after the
// other in command-line order, so the last one wins whatever the number of threads.
TCliOutcome RunCliBatch(const TCliSettings& Settings, const std::atomic<bool>& Cancel,
                        std::FILE* Errors);

// The folder a source's output goes to: OutputFolder, else the source's folder ("." for none).
std::string CliOutputFolder(const std::string& Source, const std::string& OutputFolder);
