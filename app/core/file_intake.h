// Which paths handed to the window at once (dropped on it, or given on its command line) or to
// kestrine-cli become entries: the one place that decides what a folder gives. Plain C++: the
// window only collects the paths and shows the result.
#pragma once

#include <string>
#include <vector>

struct TIntake {
  // Full paths, in the order they are to be appended.
  std::vector<std::string> Entries;
  // One per entry: for an entry found in a folder, its sub-folder relative to the folder that
  // was given ("" directly inside it, "a/b" two levels down); "" for a path given as itself. An
  // output tree mirrors a walked one with it.
  std::vector<std::string> Within;
  // One line per folder that gave nothing, or could not be read: the folder and the cause.
  std::vector<std::string> Problems;
};

class TFileIntake {
 public:
  // A path that is not a folder becomes one entry as it is, like a name typed in the open dialog:
  // the list does not check files, and a missing one is reported when a run reaches it. A folder
  // gives its own animations (see IsAnimationName; links followed, sub-folders and hidden files
  // left out, and so is a "Reverse-X" beside its X, the output of an earlier run), in the order a
  // file manager lists them: case aside, numbers by value. Files named .webp, .png or .apng are
  // given when they hold an animation (told by their bytes), so that still images stay out.
  // Relative paths are taken from BaseFolder. Empty paths are ignored.
  static TIntake Take(const std::vector<std::string>& Paths, const std::string& BaseFolder);

  // The same choice for paths kept as they are spelled (the command line names files as the user
  // wrote them). Recursive: a folder also gives the GIF files of its sub-folders, each folder's
  // own files first, then its sub-folders in name order; hidden sub-folders and links to folders
  // are not entered (a link cannot make the walk go round), and a walk that finds no GIF file at
  // any depth is one problem line.
  static TIntake Expand(const std::vector<std::string>& Paths, bool Recursive);

  // What the open dialog's first filter shows: a name ending in ".gif", in any case.
  static bool IsGifName(const std::string& Name);
  // A name a folder's animations may have: ".gif", ".webp", ".png" or ".apng", in any case.
  static bool IsAnimationName(const std::string& Name);
};
