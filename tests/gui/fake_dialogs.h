// Stand-ins for the user at the boxes and dialogs, and for the reversal engine.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/core/output_choice.h"
#include "app/core/reverse_file.h"
#include "app/gui/dialogs.h"

// Answers every question from a script and records what was asked and opened.
class TFakeDialogs : public IDialogs {
 public:
  struct TNotice {
    QString Text;
    TNoticeKind Kind;
  };

  // Answers to the next questions; an empty queue answers Yes.
  std::deque<bool> Answers;
  QStringList FilesToOpen;
  QString FolderToPick;

  QStringList Questions;
  std::vector<TNotice> Notices;
  QStringList OpenFilters;
  QStringList BrowseCaptions;
  QStringList Opened;

  bool Confirm(QWidget*, const QString& Text) override {
    Questions << Text;
    if (Answers.empty()) return true;
    const bool answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  void Notify(QWidget*, const QString& Text, TNoticeKind Kind) override {
    Notices.push_back({Text, Kind});
  }
  QStringList OpenFiles(QWidget*, const QString& Filter) override {
    OpenFilters << Filter;
    return FilesToOpen;
  }
  QString BrowseFolder(QWidget*, const QString& Caption) override {
    BrowseCaptions << Caption;
    return FolderToPick;
  }
  void ShellOpen(const QString& Address) override { Opened << Address; }

  QStringList NoticeTexts() const {
    QStringList texts;
    for (const auto& n : Notices) texts << n.Text;
    return texts;
  }
};

// Reverses "files" as the engine does, frame by frame with its hooks, writing a small output file.
// The frame count is the number of lines of the source; a source holding "fail" fails.
class TFakeReverser : public IFileReverser {
 public:
  // Called before each frame with the source path and the frame number (1-based), inside the file,
  // to let a test act as the user would during the pump.
  std::function<void(const std::string& Source, int Frame)> DuringFrame;
  std::vector<std::string> Calls;
  std::vector<TReverseOutcome> Outcomes;
  // The output choice each run started with, in order.
  std::vector<TOutputChoice> Choices;

  TReverseResult ReverseFile(const std::string& SourcePath, const std::string& OutputFolder,
                             const TReverseHooks& Hooks) override;
  void SetOutputChoice(const TOutputChoice& Choice) override { Choices.push_back(Choice); }
};
