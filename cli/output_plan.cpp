#include "cli/output_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <utility>

#include "app/core/file_identity.h"
#include "app/core/file_intake.h"
#include "app/core/output_name.h"
#include "platform/animation_format.h"

namespace fs = std::filesystem;

namespace {

enum class TOutputKind { BesideSource, Folder, File, StandardOutput };

std::string NameList(const std::vector<std::string>& Names) {
  std::string text;
  for (size_t i = 0; i < Names.size(); ++i) {
    if (i) text += i + 1 == Names.size() ? " and " : ", ";
    text += Names[i];
  }
  return text;
}

}  // namespace

std::string SourceFolder(const std::string& Source) {
  std::string folder = fs::path(Source).parent_path().string();
  return folder.empty() ? "." : folder;
}

namespace {

// How the outputs of a run are named, from -o and the inputs; usage errors go into Plan.
TOutputKind ChooseOutputKind(const std::vector<std::string>& Files, const std::string& Output,
                             TOutputPlan& Plan) {
  auto usage = [&](const std::string& Text) { Plan.UsageErrors.push_back(Text); };
  size_t standardInputs = 0, folders = 0;
  for (const std::string& file : Files) {
    std::error_code ec;
    if (file == "-")
      ++standardInputs;
    else if (fs::is_directory(file, ec))
      ++folders;
  }
  // A folder of inputs, like several inputs, names its outputs after the sources.
  const bool manyInputs = Files.size() > 1 || folders > 0;

  TOutputKind kind = TOutputKind::BesideSource;
  if (Output == "-") {
    kind = TOutputKind::StandardOutput;
  } else if (!Output.empty()) {
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(Output, ec)) || fs::exists(Output, ec);
    // A folder is made only when asked for by the "/": a name meant as a file ("-o all.gif")
    // must not become a folder because more inputs were given.
    if (fs::is_directory(Output, ec)) {
      kind = TOutputKind::Folder;
    } else if (Output.back() == '/') {
      kind = TOutputKind::Folder;
      Plan.CreateFolder = Output;
    } else if (manyInputs) {
      usage(Output + (exists ? ": not a folder, and " : ": no such folder, and ") +
            (folders ? std::string("a folder of inputs needs one")
                     : std::to_string(Files.size()) + " inputs need one") +
            (exists ? " (-o FILE takes a single input)"
                    : " (-o FILE takes a single input; -o " + Output + "/ makes the folder)"));
    } else {
      kind = TOutputKind::File;
      const fs::path folder = fs::path(Output).parent_path();
      if (!folder.empty() && !fs::is_directory(folder, ec))
        usage(Output + ": no such folder " + folder.string());
    }
  }

  if (kind == TOutputKind::StandardOutput) {
    if (manyInputs)
      usage("-o - writes one file to standard output, but " +
            (folders ? std::string("a folder is given")
                     : std::to_string(Files.size()) + " inputs are given"));
    if (::isatty(STDOUT_FILENO))
      usage("-o -: standard output is a terminal; redirect it to a file or a pipe");
  }
  if (standardInputs) {
    if (kind == TOutputKind::BesideSource || kind == TOutputKind::Folder)
      usage(
          "standard input (-) has no name to derive an output from; name it with -o FILE or "
          "-o -");
    else if (::isatty(STDIN_FILENO))
      usage(
          "-: standard input is a terminal; redirect a GIF into it (kestrine-cli -o OUT - "
          "< in.gif)");
  }
  return kind;
}

// The inputs of the run: folders give their GIF files (Within: the sub-folder each was found in),
// "-" and files stay as given. Folders that gave nothing go into Plan's failures.
struct TInputs {
  std::vector<std::string> Paths, Within;
};
TInputs ExpandInputs(const std::vector<std::string>& Files, bool Recursive, TOutputPlan& Plan) {
  TInputs inputs;
  for (const std::string& file : Files) {
    if (file == "-") {
      inputs.Paths.push_back(file);
      inputs.Within.emplace_back();
      continue;
    }
    TIntake intake = TFileIntake::Expand({file}, Recursive);
    inputs.Paths.insert(inputs.Paths.end(), intake.Entries.begin(), intake.Entries.end());
    inputs.Within.insert(inputs.Within.end(), intake.Within.begin(), intake.Within.end());
    Plan.Failures.insert(Plan.Failures.end(), intake.Problems.begin(), intake.Problems.end());
  }
  return inputs;
}

// Where the output of Source goes in Folder: "Reverse-" + its name, in the format asked for.
std::string OutputIn(const std::string& Folder, const std::string& Source,
                     std::optional<TAnimationFormat> Into) {
  const std::optional<TAnimationFormat> from =
      Into ? AnimationFormat(KindOfFile(Source)) : std::nullopt;
  return Folder + "/" + ReverseFileName(Source, from, Into);
}

// The item for input I: where it is read from and the output it writes.
TPlanItem PlanItem(const TInputs& Inputs, size_t I, TOutputKind Kind, const std::string& Output,
                   std::optional<TAnimationFormat> Into) {
  std::string outputFolder = Output;
  while (outputFolder.size() > 1 && outputFolder.back() == '/') outputFolder.pop_back();
  const std::string& file = Inputs.Paths[I];
  TPlanItem item;
  item.Path = file;
  item.FromStandardInput = file == "-";
  item.Name = item.FromStandardInput ? "standard input" : file;
  switch (Kind) {
    case TOutputKind::BesideSource:
      item.OutputPath = OutputIn(SourceFolder(file), file, Into);
      break;
    case TOutputKind::Folder: {
      // A walked tree is mirrored under the folder.
      const std::string& within = Inputs.Within[I];
      const std::string folder = within.empty() ? outputFolder : outputFolder + "/" + within;
      item.OutputPath = OutputIn(folder, file, Into);
      if (!within.empty()) item.MakeFolder = folder;
      break;
    }
    case TOutputKind::File:
      item.OutputPath = Output;
      item.OutputNamed = true;
      break;
    case TOutputKind::StandardOutput:
      item.ToStandardOutput = true;
      break;
  }
  return item;
}

// Plan's items, one per distinct source of each output, in command-line order; two different
// sources for one output are usage errors. Returns every input's identity, in input order.
std::vector<TFileIdentity> GroupByOutput(const TInputs& Inputs, TOutputKind Kind,
                                         const TPlanOptions& Options, TOutputPlan& Plan) {
  struct TGroup {
    std::string Output;  // as the first input would write it
    // Distinct sources, each with the first name given for it.
    std::vector<std::pair<TFileIdentity, std::string>> Sources;
  };
  std::map<std::string, TGroup> groups;
  std::vector<std::string> groupOrder;
  std::vector<TFileIdentity> sources;
  for (size_t i = 0; i < Inputs.Paths.size(); ++i) {
    TPlanItem item = PlanItem(Inputs, i, Kind, Options.Output, Options.Into);
    TFileIdentity id =
        item.FromStandardInput ? IdentifyDescriptor(STDIN_FILENO) : IdentifyFile(item.Path);
    sources.push_back(id);
    const std::string key = item.ToStandardOutput ? "-" : FileLocation(item.OutputPath);
    auto [group, added] = groups.try_emplace(key);
    if (added) {
      groupOrder.push_back(key);
      group->second.Output = item.ToStandardOutput ? "standard output" : item.OutputPath;
    }
    bool seen = false;
    for (const auto& [other, name] : group->second.Sources) seen = seen || other.Key() == id.Key();
    if (seen) continue;  // the same file for the same output: once is enough
    group->second.Sources.emplace_back(id, item.Name);
    Plan.Items.push_back(std::move(item));
  }
  for (const std::string& key : groupOrder) {
    const TGroup& group = groups[key];
    if (group.Sources.size() < 2) continue;
    std::vector<std::string> names;
    for (const auto& source : group.Sources) names.push_back(source.second);
    Plan.UsageErrors.push_back(group.Output + ": would be written by " +
                               (names.size() == 2 ? "both " : "all of ") + NameList(names));
  }
  return sources;
}

// With -n an output that exists already (even as a dangling link) is left alone.
void SkipExistingOutputs(TOutputPlan& Plan) {
  std::vector<TPlanItem> kept;
  for (TPlanItem& item : Plan.Items) {
    struct stat st {};
    if (!item.ToStandardOutput && ::lstat(item.OutputPath.c_str(), &st) == 0)
      Plan.Skipped.push_back(item.Name + ": skipped, " + item.OutputPath + " exists");
    else
      kept.push_back(std::move(item));
  }
  Plan.Items = std::move(kept);
}

// No output may replace a source of this run: by its name, or as the same file under another
// name or through a link. Sources: every input's identity, in the order of Inputs.
void RefuseOverwritingSources(const std::vector<std::string>& Inputs,
                              const std::vector<TFileIdentity>& Sources, TOutputPlan& Plan) {
  bool ownOutput = false, otherSource = false;
  for (const TPlanItem& item : Plan.Items) {
    const TFileIdentity written =
        item.ToStandardOutput ? IdentifyDescriptor(STDOUT_FILENO) : IdentifyFile(item.OutputPath);
    const std::string& shown = item.OutputPath;
    const TFileIdentity own =
        item.FromStandardInput ? IdentifyDescriptor(STDIN_FILENO) : IdentifyFile(item.Path);
    for (size_t j = 0; j < Sources.size(); ++j) {
      if (!written.Same(Sources[j])) continue;
      const std::string source = Inputs[j] == "-" ? "standard input" : Inputs[j];
      if (Sources[j].Key() == own.Key()) {
        Plan.UsageErrors.push_back(
            source + (item.ToStandardOutput ? ": standard output" : ": the output " + shown) +
            " is this source; it would be overwritten");
        ownOutput = true;
      } else {
        Plan.UsageErrors.push_back(source + ": the output of " + item.Name +
                                   " would overwrite this source");
        otherSource = true;
      }
      break;
    }
  }
  // What to do instead, in words that work: -n would skip the first source and reverse the
  // earlier output, one "Reverse-" more.
  if (ownOutput && !otherSource)
    Plan.UsageErrors.push_back("nothing was converted; name another output with -o");
  else if (!Plan.UsageErrors.empty())
    Plan.UsageErrors.push_back(
        "nothing was converted; leave out the sources that would be overwritten (an earlier "
        "output is replaced anyway), or write the outputs elsewhere with -o FOLDER/");
}

}  // namespace

TOutputPlan PlanOutputs(const std::vector<std::string>& Files, const TPlanOptions& Options) {
  TOutputPlan plan;
  const TOutputKind kind = ChooseOutputKind(Files, Options.Output, plan);
  if (!plan.UsageErrors.empty()) return plan;

  const TInputs inputs = ExpandInputs(Files, Options.Recursive, plan);
  const std::vector<TFileIdentity> sources = GroupByOutput(inputs, kind, Options, plan);
  if (!plan.UsageErrors.empty()) {
    plan.UsageErrors.push_back(
        "nothing was converted; sources of one name need different output folders");
    plan.Items.clear();
    return plan;
  }
  if (Options.NoClobber) SkipExistingOutputs(plan);
  RefuseOverwritingSources(inputs.Paths, sources, plan);
  if (!plan.UsageErrors.empty()) plan.Items.clear();
  return plan;
}
