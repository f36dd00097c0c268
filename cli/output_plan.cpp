#include "cli/output_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "app/core/reverse_file.h"

namespace fs = std::filesystem;

namespace {

enum class TOutputKind { BesideSource, Folder, File, StandardOutput };

// The same words the decoder uses for a source it cannot open.
std::string OpenCause(int Error) {
  if (Error == ENOENT || Error == ENOTDIR) return "file not found";
  if (Error == EACCES || Error == EPERM) return "permission denied";
  return std::strerror(Error);
}

// One path for every spelling of a location: the folder resolved (links, "..", "."), the last
// name kept, since writing replaces a link rather than its target.
std::string Location(const std::string& Path) {
  const fs::path p(Path);
  std::error_code ec;
  fs::path folder =
      fs::weakly_canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  if (ec) folder = fs::absolute(p.parent_path(), ec).lexically_normal();
  return (folder / p.filename()).string();
}

// Which file a source is: its device and inode when it exists, else its location.
struct TIdentity {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Where;
  int Error = 0;  // why it could not be looked at

  auto Key() const { return std::make_tuple(Exists, Device, Inode, Exists ? "" : Where); }
};

TIdentity Identify(const std::string& Path) {
  TIdentity id;
  struct stat st {};
  if (::stat(Path.c_str(), &st) == 0) {
    id.Exists = true;
    id.Device = st.st_dev;
    id.Inode = st.st_ino;
  } else {
    id.Error = errno;
  }
  id.Where = Location(Path);
  return id;
}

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

TOutputPlan PlanOutputs(const std::vector<std::string>& Files, const std::string& Output) {
  TOutputPlan plan;
  auto usage = [&](const std::string& Text) { plan.UsageErrors.push_back(Text); };

  TOutputKind kind = TOutputKind::BesideSource;
  if (Output == "-") {
    kind = TOutputKind::StandardOutput;
  } else if (!Output.empty()) {
    std::error_code ec;
    if (fs::is_directory(Output, ec))
      kind = TOutputKind::Folder;
    else if (Output.back() == '/')
      usage("-o " + Output + ": no such folder");
    else
      kind = TOutputKind::File;
  }
  if (!plan.UsageErrors.empty()) return plan;

  if (kind == TOutputKind::StandardOutput && Files.size() != 1)
    usage("-o - writes one file to standard output, but " + std::to_string(Files.size()) +
          " inputs are given");
  if (kind == TOutputKind::StandardOutput && ::isatty(STDOUT_FILENO))
    usage("-o -: standard output is a terminal; redirect it to a file or a pipe");
  if (kind == TOutputKind::File) {
    if (Files.size() != 1)
      usage("-o " + Output + " is not a folder, and " + std::to_string(Files.size()) +
            " inputs need one (a file name takes a single input)");
    const fs::path folder = fs::path(Output).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec))
      usage("-o " + Output + ": no such folder " + folder.string());
  }
  size_t standardInputs = 0;
  for (const std::string& file : Files) standardInputs += file == "-";
  if (standardInputs && (kind == TOutputKind::BesideSource || kind == TOutputKind::Folder))
    usage("standard input (-) has no name to derive an output from; name it with -o FILE or -o -");
  if (!plan.UsageErrors.empty()) return plan;

  std::string outputFolder = Output;
  while (outputFolder.size() > 1 && outputFolder.back() == '/') outputFolder.pop_back();

  // Group by the output each input would write, keeping command-line order.
  struct TGroup {
    std::string Output;                                      // as the first input would write it
    std::vector<std::pair<TIdentity, std::string>> Sources;  // distinct sources, first name given
  };
  std::map<std::string, TGroup> groups;
  std::vector<std::string> groupOrder;
  std::vector<TIdentity> identities;
  for (const std::string& file : Files) {
    TPlanItem item;
    item.Path = file;
    item.FromStandardInput = file == "-";
    item.Name = item.FromStandardInput ? "standard input" : file;
    switch (kind) {
      case TOutputKind::BesideSource:
        item.OutputPath = ReverseOutputPath(file, SourceFolder(file));
        break;
      case TOutputKind::Folder:
        item.OutputPath = ReverseOutputPath(file, outputFolder);
        break;
      case TOutputKind::File:
        item.OutputPath = Output;
        break;
      case TOutputKind::StandardOutput:
        item.ToStandardOutput = true;
        break;
    }
    TIdentity id = item.FromStandardInput ? TIdentity{} : Identify(file);
    const std::string key = item.ToStandardOutput ? "-" : Location(item.OutputPath);
    auto [group, added] = groups.try_emplace(key);
    if (added) {
      groupOrder.push_back(key);
      group->second.Output = item.ToStandardOutput ? "standard output" : item.OutputPath;
    }
    bool seen = false;
    for (const auto& [other, name] : group->second.Sources) seen = seen || other.Key() == id.Key();
    if (seen) continue;  // the same file for the same output: once is enough
    group->second.Sources.emplace_back(id, item.Name);
    plan.Items.push_back(std::move(item));
    identities.push_back(std::move(id));
  }
  for (const std::string& key : groupOrder) {
    const TGroup& group = groups[key];
    if (group.Sources.size() < 2) continue;
    std::vector<std::string> names;
    for (const auto& source : group.Sources) names.push_back(source.second);
    usage(NameList(names) + (names.size() == 2 ? " would both write " : " would all write ") +
          group.Output);
  }
  if (!plan.UsageErrors.empty()) {
    usage("nothing was converted; sources of one name need different output folders");
    plan.Items.clear();
    return plan;
  }

  // A source that is also an output of this run is read from the file as it is now: the items
  // that write it wait until it has been read.
  std::map<std::pair<dev_t, ino_t>, std::vector<size_t>> writersOf;
  std::set<std::string> outputLocations;
  for (size_t j = 0; j < plan.Items.size(); ++j) {
    const TPlanItem& item = plan.Items[j];
    if (item.ToStandardOutput) continue;
    outputLocations.insert(Location(item.OutputPath));
    struct stat st {};
    if (::stat(item.OutputPath.c_str(), &st) == 0) writersOf[{st.st_dev, st.st_ino}].push_back(j);
  }
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    TPlanItem& item = plan.Items[i];
    const TIdentity& id = identities[i];
    if (item.FromStandardInput) continue;
    if (!id.Exists) {
      // Missing now; it must not turn up half-way because another input writes it.
      if (outputLocations.count(id.Where)) item.Failure = OpenCause(id.Error);
      continue;
    }
    // The item writing its own source (in place) reads it whole before it writes anything.
    if (auto writers = writersOf.find({id.Device, id.Inode}); writers != writersOf.end())
      for (size_t j : writers->second)
        if (j != i) item.SourceWriters.push_back(j);
  }
  return plan;
}
