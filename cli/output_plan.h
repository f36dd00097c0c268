// What each input of a run is read from and which file it writes, decided before anything is
// converted. Two different sources that would write one output are refused; a source given twice
// for the same output is converted once; a source that is also an output of the run is opened
// before its name is replaced, so that it is converted from its content at the start of the run
// whatever the order.
#pragma once

#include <string>
#include <vector>

struct TPlanItem {
  std::string Path;        // as given; "-" for standard input
  std::string Name;        // how messages call it: Path, or "standard input"
  std::string ReadFrom;    // when set, the decoder reads this instead of Path
  std::string OutputPath;  // the file written; for standard output, where it is staged
  bool FromStandardInput = false;
  bool ToStandardOutput = false;
  std::string Failure;  // when set, the item fails with this cause without being read
  // The other items whose output is this item's source as the run starts: they may replace it
  // only once this item has read it.
  std::vector<size_t> SourceWriters;
};

struct TOutputPlan {
  std::vector<TPlanItem> Items;
  std::vector<std::string> UsageErrors;  // any: nothing may be converted
};

// Output: empty for "beside each source", "-" for standard output, else a folder (existing, or
// written with a trailing "/") or, for a single input, the output file.
TOutputPlan PlanOutputs(const std::vector<std::string>& Files, const std::string& Output);

// The folder a source's output goes to when no -o is given: the source's folder ("." for none).
std::string SourceFolder(const std::string& Source);
