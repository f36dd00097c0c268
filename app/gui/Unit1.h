// The main window: the file list, the buttons that drive a run, the two progress labels and the
// drop-down menu of links.
#pragma once

#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/core/output_choice.h"
#include "app/core/reverse_file.h"
#include "app/gui/links.h"

class IDialogs;
class QAction;
class QEventLoop;
class QMenu;
class QTableWidget;
class QTimer;
class TFileJob;
class TFileThread;
class TfrmAbout;
namespace Ui {
class TForm1;
}

// A platform image encoder's 16-byte class identifier.
using TClsid = std::array<uint8_t, 16>;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Reverser: the reversal engine with its decoder state; the window owns it until FormDestroy.
  TForm1(IDialogs& Dialogs, std::unique_ptr<IFileReverser> Reverser, QWidget* Parent = nullptr);
  ~TForm1() override;

  // The about box made after the window at start-up; "About" shows it.
  void SetAboutBox(TfrmAbout* About) { FAbout = About; }

  // Appends the entries that Paths (dropped on the window, or given at start) make, as "Open"
  // appends the dialog's files; folders that gave nothing are named in one notice.
  void AddPaths(const QStringList& Paths);

  // Converts one file on the files' own thread, the window's event loop running meanwhile; the
  // frame label shows its progress and the cancel flag stops it. A file that does not stop within
  // a moment of a cancel or a close is left to finish on its own, writing nothing.
  TReverseResult ReverseFile(const QString& SourcePath, const QString& OutputFolder);

  // How often the labels are redrawn during a run: about a screen refresh by default, so that
  // many frames or files a second cost the run nothing. Zero: every text is drawn and every pump
  // waited for, as if the run were on the window's thread (a cancel is seen at the next frame).
  void SetProgressInterval(std::chrono::milliseconds Interval) { FProgressInterval = Interval; }

  // The output the menu's checked items choose; a run takes it when it starts.
  TOutputChoice OutputChoice() const;
  // Checks the menu's items as Choice says (the start options).
  void SetOutputChoice(const TOutputChoice& Choice);
  // Where the menu's links lead; the build's own until a test sets others.
  void SetLinks(const TLinks& Links) { FLinks = Links; }

  bool CancelRequested() const { return FCancelRequested; }
  bool Running() const { return FRunning; }
  const TClsid& PngEncoderClsid() const { return FPngEncoderClsid; }
  QMenu* PopupMenu1() const { return FPopupMenu1; }

  void FormCreate();
  void FormShow();
  void FormDestroy();
  void OpenClick();
  void Button6Click();
  void Button3Click();
  void Button4Click();
  void Button7Click();
  void ImgListClick(const QPoint& ScreenPos);
  void OnlineHelp1Click();
  void CheckForUpdate1Click();
  void About1Click();

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;

 private:
  QTableWidget* ListView1() const;
  void AppendEntries(const QStringList& Files);
  int SelectedCount() const;
  bool EveryTextShown() const { return FProgressInterval.count() <= 0; }
  // The texts kept since the labels were last drawn, drawn now.
  void ShowProgress();
  // A cancel or a close reaches the file in work.
  void StopFile();

  std::unique_ptr<Ui::TForm1> FUi;
  IDialogs& FDialogs;
  std::unique_ptr<IFileReverser> FReverser;
  QMenu* FPopupMenu1 = nullptr;
  QAction* FKeepTiming = nullptr;
  QAction* FPingPong = nullptr;
  QAction* FLoopForever = nullptr;
  QAction* FLoopAsSource = nullptr;
  QAction* FLoopCount = nullptr;  // shown only when the start options give a count
  int32_t FLoopCountValue = 0;
  TLinks FLinks = TLinks::Built();
  TfrmAbout* FAbout = nullptr;
  QString FOpenDialogFilter;
  TClsid FPngEncoderClsid{};
  bool FCancelRequested = false;
  bool FRunning = false;
  bool FClosing = false;      // the window was closed during a run: end it without a notice
  bool FClosed = false;       // closing ends the program, whatever file is left in work
  bool FRunFaithful = false;  // the run's output choice is the faithful mode
  bool FFileLeft = false;     // a file was left to finish on its own

  // The file in work and the thread it runs on.
  std::chrono::milliseconds FProgressInterval{16};
  std::unique_ptr<TFileThread> FFileThread;
  std::shared_ptr<TFileJob> FJob;
  QEventLoop* FWaitLoop = nullptr;  // where the window waits for FJob
  QTimer* FProgressTimer = nullptr;
  std::optional<QString> FFileText, FFrameText;  // not drawn yet
  std::chrono::steady_clock::time_point FLastPump{};
};
