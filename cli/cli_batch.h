// The command-line tool's run: reverses the planned inputs on several threads, shows progress on a
// terminal and reports every failure on its own line.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/output_plan.h"
#include "cli/standard_streams.h"
#include "platform/defaults.h"

struct TCliSettings {
  std::vector<std::string> Files;
  TPlanOptions Plan;  // -o as given (empty: each source's own folder), -r, -n
  unsigned Jobs = 1;
  bool Progress = false;                       // redraw a status line on the error stream
  uint64_t MaxPixels = kDefaultWorkLimit;      // the decoder's work limit (frames x screen pixels)
  int64_t MemoryLimit = kDefaultMemoryBudget;  // what the whole run may hold at once
  // The output mode's options: the faithful output unless --classic, --loop (the looping
  // extension's count, 0: forever, -1: none), --pingpong.
  bool Faithful = true;
  std::optional<int32_t> Loop;
  bool PingPong = false;
  // Where an item for standard output writes (see standard_streams.h); set by the caller.
  TStagedOutput* StandardOutput = nullptr;
  // When set, counts the files converted as each one ends (read from another thread).
  std::atomic<int>* ConvertedSoFar = nullptr;
  double Speed = 1;  // --speed: the faithful mode's delays divided by it
};

struct TCliOutcome {
  int Converted = 0;
  int Failed = 0;
  bool Cancelled = false;
};

// Converts every planned item; Cancel (set from a signal handler) stops before the next frame.
// Failure lines ("kestrine-cli: NAME: cause", names escaped) go to Errors as they happen, and so
// does a note for a file whose delays --speed made too short. The plan
// has no two items with one output, so the items run in any order on any number of threads.
TCliOutcome RunCliBatch(const TCliSettings& Settings, const std::vector<TPlanItem>& Items,
                        const std::atomic<bool>& Cancel, std::FILE* Errors);
