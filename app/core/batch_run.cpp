/*
 * Run walks the list index by index, asking the list again after each event pump because entries
 * may vanish meanwhile; a missing file is recorded as an Unreadable failure, and an existing one
 * goes to the ReverseFile hook, whose outcome is tallied into the summary. EndNotice turns that
 * summary into text, naming at most kMaxListedFailures files and counting the rest.
 * OverwriteRefusal runs before a batch and compares file identities to find an output that would
 * land on another selected file. Run's callers must clear their cancel flag first, since it is
 * polled before the first file.
 */
#include "app/core/batch_run.h"

#include <filesystem>

#include "app/core/file_identity.h"
#include "platform/system.h"

namespace {

// A notice box must stay on screen: name this many failures, count the rest.
constexpr size_t kMaxListedFailures = 12;

// Any error is absorbed by the error code and counts as no file; the check follows links.
bool IsRegularFile(const std::string& Path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(Path, ec);
}

// Why there is no file to convert at Path.
std::string MissingCause(const std::string& Path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(Path, ec);
  // A missing file is reported in plain words before any error code's message is used.
  if (status.type() == fs::file_type::not_found) return "the file does not exist";
  if (ec) return ec.message();
  if (status.type() == fs::file_type::directory) return "a folder, not a file";
  return "not a regular file";
}

// Every line names the file, also for a failure that does not.
std::string FailureLine(const TBatchFailure& Failure) {
  TFailure failure = Failure.Failure;
  if (failure.File.empty()) failure.File = Failure.Path;
  // The generic cause applies only when the failure has neither a cause nor an output, so a line
  // never ends empty.
  if (failure.Cause.empty() && failure.Output.empty()) failure.Cause = "the conversion failed";
  return FailureText(failure);
}

}  // namespace

std::string TBatchRun::ProgressText(int Counter, int SelectedTotal, const std::string& Path) {
  return Format("Reverse Progress:%d/%d   ", Counter, SelectedTotal) + Path;
}

std::string TBatchRun::MissingText(const std::string& Path) {
  return Path + "does not exist";
}

TBatchSummary TBatchRun::Run(const IBatchList& List, const std::string& OutputFolder,
                             const TBatchHooks& Hooks) {
  const std::function<bool(const std::string&)> exists =
      Hooks.FileExists ? Hooks.FileExists : IsRegularFile;
  TBatchSummary summary;
  // Read once, so entries deleted during the run do not change the total shown.
  const int selectedTotal = List.SelectedCount();
  const int entryCount = List.Count();
  // Advanced only for files that exist, so a missing file takes no number; the last counter shown
  // can then stay below the total.
  int counter = 1;

  for (int index = 0; index < entryCount; ++index) {
    if (Hooks.CancelRequested()) {
      summary.End = TBatchEnd::Cancelled;
      return summary;
    }
    Hooks.ProcessMessages();
    // Entries deleted during the pump shorten the list; there is nothing left at this index.
    if (index >= List.Count() || !List.Selected(index)) continue;

    const std::string path = List.Path(index);
    if (!exists(path)) {
      Hooks.SetFileText(MissingText(path));
      // The label says it in passing; the end notice must not call the run a success.
      summary.Failures.push_back(
          {path, {TFailureKind::Unreadable, 0, path, {}, {}, MissingCause(path)}});
      continue;
    }
    Hooks.SetFileText(ProgressText(counter, selectedTotal, path));
    ++counter;

    // A Cancelled outcome adds to neither Converted nor Failures.
    TReverseResult result = Hooks.ReverseFile(path, OutputFolder);
    switch (result.Outcome) {
      case TReverseOutcome::Converted:
        ++summary.Converted;
        break;
      case TReverseOutcome::Failed:
        summary.Failures.push_back({path, result.Failure});
        break;
      case TReverseOutcome::Cancelled:
        break;  // the flag is seen at the next poll
    }
  }
  // A cancel confirmed during the last file has stopped that file: say so.
  if (Hooks.CancelRequested()) summary.End = TBatchEnd::Cancelled;
  return summary;
}

TBatchNotice TBatchRun::OverwriteRefusal(const IBatchList& List, const std::string& OutputFolder) {
  struct TSource {
    std::string Path;
    TFileIdentity Id;
  };
  std::vector<TSource> sources;
  for (int index = 0; index < List.Count(); ++index)
    if (List.Selected(index)) {
      const std::string path = List.Path(index);
      sources.push_back({path, IdentifyFile(path)});
    }
  std::vector<std::string> lines;
  for (const TSource& source : sources) {
    // Each selected source's output path is checked against the identity of every other selected
    // source.
    const TFileIdentity written = IdentifyFile(ReverseOutputPath(source.Path, OutputFolder));
    for (const TSource& other : sources) {
      // Equal keys mean the same source, which is skipped so that no file is reported as replacing
      // itself.
      if (other.Id.Key() == source.Id.Key() || !written.Same(other.Id)) continue;
      lines.push_back(other.Path + ": the output of " + source.Path + " would replace this file");
      // At most one line per source, even when its output matches several files.
      break;
    }
  }
  TBatchNotice notice;
  if (lines.empty()) return notice;
  notice.Warning = true;
  notice.Text = "Nothing was reversed: in this folder an output would replace a selected file.\n";
  for (size_t i = 0; i < lines.size() && i < kMaxListedFailures; ++i)
    notice.Text += "\n" + lines[i];
  if (lines.size() > kMaxListedFailures)
    notice.Text += Format("\n... and %zu more.", lines.size() - kMaxListedFailures);
  notice.Text +=
      "\n\nChoose another folder, or leave those files out of the selection (an earlier output "
      "that is not selected is replaced).";
  return notice;
}

TBatchNotice TBatchRun::EndNotice(const TBatchSummary& Summary) {
  const auto& failures = Summary.Failures;
  TBatchNotice notice;
  if (Summary.End == TBatchEnd::Cancelled) {
    notice.Text = "Reverse Cancel";
  } else if (failures.empty()) {
    notice.Text = "Reverse Successfully";
    return notice;
  } else {
    // Missing files are already among the failures; for example, 2 failures and 3 conversions give
    // "2 of 5 files failed."
    const size_t attempted = failures.size() + size_t(Summary.Converted);
    notice.Text = Format("Reverse finished with errors: %zu of %zu %s failed.", failures.size(),
                         attempted, attempted == 1 ? "file" : "files");
  }
  // After a cancel with nothing failed, the notice is the plain cancel text, without a warning.
  if (failures.empty()) return notice;

  notice.Warning = true;
  // Under a cancel, the list is introduced as the failures that came before it.
  if (Summary.End == TBatchEnd::Cancelled) notice.Text += "\n\nFailed before the cancel:";
  notice.Text += "\n";
  for (size_t i = 0; i < failures.size() && i < kMaxListedFailures; ++i) {
    notice.Text += '\n';
    notice.Text += FailureLine(failures[i]);
  }
  if (failures.size() > kMaxListedFailures) {
    notice.Text += Format("\n... and %zu more.", failures.size() - kMaxListedFailures);
  }
  return notice;
}
