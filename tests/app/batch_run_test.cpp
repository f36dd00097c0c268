#include "app/core/batch_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct TEntry {
  std::string Path;
  bool Selected;
};

class TFakeList : public IBatchList {
 public:
  std::vector<TEntry> Entries;
  int Count() const override { return int(Entries.size()); }
  int SelectedCount() const override {
    int n = 0;
    for (const auto& e : Entries) n += e.Selected;
    return n;
  }
  bool Selected(int Index) const override { return Entries.at(size_t(Index)).Selected; }
  std::string Path(int Index) const override { return Entries.at(size_t(Index)).Path; }
};

// Drives one run with files that "exist" when their name has no "missing" in it, and records
// what the window would show.
struct TRunner {
  TFakeList List;
  bool Cancel = false;
  std::vector<std::string> Labels;
  std::vector<std::string> Reversed;
  int Pumps = 0;
  std::function<void(const std::string&)> DuringFile;  // runs inside the file, as a pump would
  std::set<std::string> FailingPaths;

  TBatchSummary Run() {
    TBatchHooks hooks;
    hooks.SetFileText = [&](const std::string& t) { Labels.push_back(t); };
    hooks.ProcessMessages = [&] { ++Pumps; };
    hooks.CancelRequested = [&] { return Cancel; };
    hooks.FileExists = [](const std::string& p) { return p.find("missing") == std::string::npos; };
    hooks.ReverseFile = [&](const std::string& p, const std::string& folder) {
      EXPECT_EQ(folder, "/out");
      Reversed.push_back(p);
      if (DuringFile) DuringFile(p);
      TReverseResult r;
      r.OutputPath = ReverseOutputPath(p, folder);
      if (Cancel) {
        r.Outcome = TReverseOutcome::Cancelled;
      } else if (FailingPaths.count(p)) {
        r.Failure = {TFailureKind::NotGif, 0, p, {}, {}, "not a GIF file"};
      } else {
        r.Outcome = TReverseOutcome::Converted;
      }
      return r;
    };
    return TBatchRun::Run(List, "/out", hooks);
  }
};

TEST(BatchRun, WalksSelectedEntriesCountingOnlyFilesThatExist) {
  TRunner r;
  r.List.Entries = {
      {"/g/a.gif", true}, {"/g/skip.gif", false}, {"/g/missing.gif", true}, {"/g/b.gif", true}};
  TBatchSummary s = r.Run();
  EXPECT_EQ(s.End, TBatchEnd::Finished);
  EXPECT_EQ(s.Converted, 2);
  EXPECT_EQ(r.Pumps, 4);  // one per index, selected or not
  EXPECT_EQ(r.Labels, (std::vector<std::string>{"Reverse Progress:1/3   /g/a.gif",
                                                "/g/missing.gifdoes not exist",
                                                "Reverse Progress:2/3   /g/b.gif"}));
  EXPECT_EQ(r.Reversed, (std::vector<std::string>{"/g/a.gif", "/g/b.gif"}));
  // The missing file is a failure of the run: the notice names it instead of a success.
  const TBatchNotice n = TBatchRun::EndNotice(s);
  EXPECT_EQ(n.Text,
            "Reverse finished with errors: 1 of 3 files failed.\n\n"
            "/g/missing.gif: the file does not exist");
  EXPECT_TRUE(n.Warning);
}

TEST(BatchRun, NamesWhyThereWasNoFileToConvert) {
  namespace fs = std::filesystem;
  testsupport::TempDir temp;  // its own folder, whoever else runs the tests at once
  const fs::path dir = temp.path() / "batch_run_missing";
  fs::create_directories(dir / "folder.gif");
  fs::create_symlink(dir / "gone.gif", dir / "dangling.gif");
  std::ofstream(dir / "a.gif") << "GIF89a";
  struct Case {
    std::string Name;
    std::string Cause;  // empty: converted
  } cases[] = {
      {"a.gif", ""},
      {"missing.gif", "the file does not exist"},
      {"folder.gif", "a folder, not a file"},
      {"dangling.gif", "the file does not exist"},
  };
  TFakeList list;
  for (const auto& c : cases) list.Entries.push_back({(dir / c.Name).string(), true});
  TBatchHooks hooks;  // the real check for a file
  hooks.SetFileText = [](const std::string&) {};
  hooks.ProcessMessages = [] {};
  hooks.CancelRequested = [] { return false; };
  hooks.ReverseFile = [](const std::string&, const std::string&) {
    TReverseResult r;
    r.Outcome = TReverseOutcome::Converted;
    return r;
  };
  const TBatchSummary s = TBatchRun::Run(list, "/out", hooks);
  EXPECT_EQ(s.Converted, 1);
  std::vector<std::string> failures, expected;
  for (const auto& f : s.Failures) failures.push_back(FailureText(f.Failure));
  for (const auto& c : cases) {
    if (!c.Cause.empty()) expected.push_back((dir / c.Name).string() + ": " + c.Cause);
  }
  EXPECT_EQ(failures, expected);
}

TEST(BatchRun, ReadsNothingPastTheEndOfAListShrunkDuringTheRun) {
  TRunner r;
  r.List.Entries = {{"/g/a.gif", true}, {"/g/b.gif", true}, {"/g/c.gif", true}};
  // Deleting the rest of the list while the first file converts, as "Delete Selected" can.
  r.DuringFile = [&](const std::string&) { r.List.Entries.resize(1); };
  TBatchSummary s = r.Run();  // TFakeList::at() throws on an index past the end
  EXPECT_EQ(s.End, TBatchEnd::Finished);
  EXPECT_EQ(r.Reversed, std::vector<std::string>{"/g/a.gif"});
  EXPECT_EQ(r.Pumps, 3);  // the indices of the count taken at the start are still walked
}

TEST(BatchRun, ACancelEndsTheRunAtTheNextPollEvenDuringTheLastFile) {
  struct Case {
    std::string CancelIn;
    std::vector<std::string> Reversed;
  } cases[] = {
      {"/g/a.gif", {"/g/a.gif"}},
      {"/g/c.gif", {"/g/a.gif", "/g/c.gif"}},  // the last file: no further index to poll at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.CancelIn);
    TRunner r;
    r.List.Entries = {{"/g/a.gif", true}, {"/g/b.gif", false}, {"/g/c.gif", true}};
    r.DuringFile = [&](const std::string& p) { r.Cancel = r.Cancel || p == c.CancelIn; };
    TBatchSummary s = r.Run();
    EXPECT_EQ(s.End, TBatchEnd::Cancelled);
    EXPECT_EQ(r.Reversed, c.Reversed);
    EXPECT_EQ(TBatchRun::EndNotice(s).Text, "Reverse Cancel");
  }
}

TEST(BatchRun, FailedFilesAreCountedAndNamed) {
  TRunner r;
  r.List.Entries = {{"/g/a.gif", true}, {"/g/bad.gif", true}, {"/g/c.gif", true}};
  r.FailingPaths = {"/g/bad.gif"};
  TBatchSummary s = r.Run();
  ASSERT_EQ(s.Failures.size(), 1u);
  EXPECT_EQ(s.Failures[0].Path, "/g/bad.gif");
  EXPECT_EQ(s.Converted, 2);
}

TEST(BatchRun, EndNoticeNamesEveryFailureWithItsCause) {
  auto failures = [](int n) {
    std::vector<TBatchFailure> f;
    for (int i = 0; i < n; ++i) {
      std::string p = "/g/" + std::to_string(i) + ".gif";
      f.push_back({p, {TFailureKind::Damaged, 0, p, {}, {}, "truncated"}});
    }
    return f;
  };
  struct Case {
    TBatchSummary Summary;
    std::string Text;
    bool Warning;
  } cases[] = {
      {{TBatchEnd::Finished, 3, {}}, "Reverse Successfully", false},
      {{TBatchEnd::Cancelled, 1, {}}, "Reverse Cancel", false},
      {{TBatchEnd::Finished, 0, failures(1)},
       "Reverse finished with errors: 1 of 1 file failed.\n\n/g/0.gif: truncated",
       true},
      {{TBatchEnd::Finished,
        2,
        {{"/g/x.gif", {TFailureKind::Memory, ENOMEM, {}, {}, {}, "out of memory"}},
         {"/g/y.gif", {}}}},
       "Reverse finished with errors: 2 of 4 files failed.\n\n"
       "/g/x.gif: out of memory\n/g/y.gif: the conversion failed",
       true},
      {{TBatchEnd::Cancelled, 0, failures(1)},
       "Reverse Cancel\n\nFailed before the cancel:\n\n/g/0.gif: truncated",
       true},
  };
  for (const auto& c : cases) {
    TBatchNotice n = TBatchRun::EndNotice(c.Summary);
    EXPECT_EQ(n.Text, c.Text);
    EXPECT_EQ(n.Warning, c.Warning);
  }

  // A long list stays readable in a box.
  TBatchNotice many = TBatchRun::EndNotice({TBatchEnd::Finished, 0, failures(20)});
  EXPECT_NE(many.Text.find("/g/11.gif: truncated"), std::string::npos);
  EXPECT_EQ(many.Text.find("/g/12.gif"), std::string::npos);
  EXPECT_NE(many.Text.find("... and 8 more."), std::string::npos);
}

// A run in which one selected file's output would replace another selected file is refused,
// naming that file and the cause: the earlier output beside its source, and a link to it. An
// earlier output that is not selected, or another folder, lets the run go ahead.
TEST(BatchRefusal, AnOutputThatWouldReplaceASelectedFileIsNamed) {
  testsupport::TempDir dir;
  const std::string in = (dir.path() / "in").string();
  std::filesystem::create_directories(in);
  for (const char* name : {"a.gif", "Reverse-a.gif", "b.gif"})
    std::ofstream(in + "/" + name) << "GIF89a";
  std::filesystem::create_symlink(in + "/Reverse-b.gif", in + "/link-to-Reverse-b.gif");
  std::ofstream(in + "/Reverse-b.gif") << "GIF89a";
  struct TCase {
    std::vector<TEntry> Entries;
    std::string Folder;
    std::vector<std::string> Named;  // "replaced: by" pairs, in list order
  };
  const std::vector<TCase> cases = {
      {{{in + "/a.gif", true}, {in + "/Reverse-a.gif", true}}, in, {"Reverse-a.gif: a.gif"}},
      {{{in + "/a.gif", true}, {in + "/Reverse-a.gif", false}}, in, {}},
      {{{in + "/a.gif", true}, {in + "/Reverse-a.gif", true}}, (dir.path() / "out").string(), {}},
      {{{in + "/link-to-Reverse-b.gif", true}, {in + "/b.gif", true}},
       in,
       {"link-to-Reverse-b.gif: b.gif"}},
      {{{in + "/a.gif", true}, {in + "/./a.gif", true}}, in, {}},  // one file twice
  };
  for (const TCase& c : cases) {
    TFakeList list;
    list.Entries = c.Entries;
    const TBatchNotice notice = TBatchRun::OverwriteRefusal(list, c.Folder);
    SCOPED_TRACE(notice.Text);
    EXPECT_EQ(notice.Warning, !c.Named.empty());
    if (c.Named.empty()) {
      EXPECT_EQ(notice.Text, "");
      continue;
    }
    EXPECT_EQ(notice.Text.rfind("Nothing was reversed: in this folder an output would replace a "
                                "selected file.\n",
                                0),
              0u);
    for (const std::string& pair : c.Named) {
      const size_t colon = pair.find(": ");
      const std::string line = in + "/" + pair.substr(0, colon) + ": the output of " + in + "/" +
                               pair.substr(colon + 2) + " would replace this file";
      EXPECT_NE(notice.Text.find("\n" + line + "\n"), std::string::npos) << line;
    }
  }
}

}  // namespace
