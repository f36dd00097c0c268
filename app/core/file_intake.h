// Which paths handed to the window at once (dropped on it, or given on its command line) become
// entries of the file list. Plain C++: the window only collects the paths and shows the result.
#pragma once

#include <string>
#include <vector>

struct TIntake {
  // Full paths, in the order they are to be appended.
  std::vector<std::string> Entries;
  // One line per folder that gave nothing: the folder and the cause.
  std::vector<std::string> Problems;
};

class TFileIntake {
 public:
  // A path that is not a folder becomes one entry as it is, like a name typed in the open dialog:
  // the list does not check files, and a missing one is reported when a run reaches it. A folder
  // gives its own GIF files (see IsGifName; links followed, sub-folders and hidden files left out),
  // in the order a file manager lists them: case aside, numbers by value. Relative paths are taken
  // from BaseFolder. Empty paths are ignored.
  static TIntake Take(const std::vector<std::string>& Paths, const std::string& BaseFolder);

  // What the open dialog's filter shows: a name ending in ".gif", in any case.
  static bool IsGifName(const std::string& Name);
};
