// The batch run behind "Reverse Selected": walks the file list, shows which file it is on,
// reverses each selected file that exists and decides the end notice. Plain C++: the window
// supplies the list, the labels, the event pump and the cancel flag.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/core/reverse_file.h"

// What the run reads of the file list. The list may change while the run pumps events, so it is
// asked again at every index.
class IBatchList {
 public:
  virtual ~IBatchList() = default;
  virtual int Count() const = 0;
  virtual int SelectedCount() const = 0;
  virtual bool Selected(int Index) const = 0;
  virtual std::string Path(int Index) const = 0;
};

struct TBatchHooks {
  // The upper progress label.
  std::function<void(const std::string& Text)> SetFileText;
  // Handles pending events once.
  std::function<void()> ProcessMessages;
  // The cancel flag, polled at the top of every index and once after the last.
  std::function<bool()> CancelRequested;
  // Converts one file.
  std::function<TReverseResult(const std::string& SourcePath, const std::string& OutputFolder)>
      ReverseFile;
  // Whether a file is there to convert; the default accepts regular files (links followed).
  std::function<bool(const std::string& Path)> FileExists;
};

struct TBatchFailure {
  std::string Path;
  TFailure Failure;  // worded by the end notice
};

enum class TBatchEnd { Finished, Cancelled };

struct TBatchSummary {
  TBatchEnd End = TBatchEnd::Finished;
  int Converted = 0;
  std::vector<TBatchFailure> Failures;
};

struct TBatchNotice {
  std::string Text;
  bool Warning = false;  // some file failed
};

class TBatchRun {
 public:
  // Runs over the list into OutputFolder. The caller clears its cancel flag before.
  static TBatchSummary Run(const IBatchList& List, const std::string& OutputFolder,
                           const TBatchHooks& Hooks);

  // "Reverse Successfully" when nothing failed, "Reverse Cancel" after a cancel, and every failed
  // file with its cause otherwise. A selected entry whose file was missing counts as failed.
  static TBatchNotice EndNotice(const TBatchSummary& Summary);

  // Before a run: when the output of one selected entry would replace the file of another (an
  // earlier output selected too, or a file linked to it), the notice that refuses the run,
  // naming each such file and the cause; empty text when the run may go ahead. As the command
  // line does: the file replaced would be lost, and then reversed in its new form.
  static TBatchNotice OverwriteRefusal(const IBatchList& List, const std::string& OutputFolder);

  // "Reverse Progress:2/5   /gifs/b.gif"
  static std::string ProgressText(int Counter, int SelectedTotal, const std::string& Path);
  // "/gifs/b.gifdoes not exist"
  static std::string MissingText(const std::string& Path);
};
