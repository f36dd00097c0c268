// The main window: the file list, the buttons that drive a run, the two progress labels and the
// drop-down menu of links.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>

#include "app/core/output_choice.h"
#include "app/core/reverse_file.h"
#include "app/gui/links.h"

class IDialogs;
class QAction;
class QMenu;
class QTableWidget;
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

  // Converts one file with the frame label, the event pump and the cancel flag as its hooks.
  TReverseResult ReverseFile(const QString& SourcePath, const QString& OutputFolder);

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

  std::unique_ptr<Ui::TForm1> FUi;
  IDialogs& FDialogs;
  std::unique_ptr<IFileReverser> FFrameSource;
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
  bool FClosing = false;  // the window was closed during a run: end it without a notice
};
