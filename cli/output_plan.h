// What each input of a run is read from and which file it writes, decided before anything is
// converted. Folders given as inputs give their GIF files (as in the window); two different
// sources that would write one output are refused; a source given twice for the same output is
// converted once; an output that would replace one of the run's sources is refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/frame_source.h"

struct TPlanItem {
  std::string Path;        // as given or found in a folder; "-" for standard input
  std::string Name;        // how messages call it: Path, or "standard input"
  std::string ReadFrom;    // when set, the decoder reads this instead of Path
  std::string OutputPath;  // the file written; for standard output, where it is staged
  std::string MakeFolder;  // when set, the folder to create for the output (a mirrored sub-folder)
  bool FromStandardInput = false;
  bool ToStandardOutput = false;
  std::string Failure;  // when set, the item fails with this cause without being read
  // -o FILE: the user's own name, which may stand for a pipe or a device written through.
  bool OutputNamed = false;
};

struct TPlanOptions {
  // Empty for "beside each source", "-" for standard output, else a folder (existing, written
  // with a trailing "/", or for several inputs) or, for a single input, the output file.
  std::string Output;
  bool Recursive = false;  // folders give the GIF files of their sub-folders too (-r)
  bool NoClobber = false;  // an input whose output exists is skipped (-n)
  // --to: the outputs' format, none for each source's own. An output of another format than its
  // source's (told by the source's bytes) takes that format's extension.
  std::optional<TAnimationFormat> Into;
};

struct TOutputPlan {
  std::vector<TPlanItem> Items;
  std::vector<std::string> UsageErrors;  // any: nothing may be converted
  std::vector<std::string> Failures;     // "PATH: cause" for folders that gave nothing
  std::vector<std::string> Skipped;      // "PATH: cause" for inputs left out by NoClobber
  std::string CreateFolder;              // the -o folder, to be created before the run
};

TOutputPlan PlanOutputs(const std::vector<std::string>& Files, const TPlanOptions& Options);

// The folder a source's output goes to when no -o is given: the source's folder ("." for none).
std::string SourceFolder(const std::string& Source);
