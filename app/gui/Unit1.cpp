#include "app/gui/Unit1.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QShortcut>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/core/batch_run.h"
#include "app/core/file_intake.h"
#include "app/core/file_job.h"
#include "app/gui/UnitAbout.h"
#include "app/gui/appearance.h"
#include "app/gui/dialogs.h"
#include "ui_Unit1.h"

namespace {

constexpr int kPathColumn = 1;
// How long a file may take to obey a cancel or a close before the window stops waiting for it.
constexpr std::chrono::milliseconds kStopGrace{500};

// The list as the batch run reads it: asked afresh at every index, since it may change meanwhile.
class TListViewEntries : public IBatchList {
 public:
  explicit TListViewEntries(const QTableWidget* List) : FList(List) {}
  int Count() const override { return FList->rowCount(); }
  int SelectedCount() const override {
    int n = 0;
    for (int row = 0; row < FList->rowCount(); ++row) n += Selected(row);
    return n;
  }
  bool Selected(int Index) const override {
    const QTableWidgetItem* item = FList->item(Index, kPathColumn);
    return item && item->isSelected();
  }
  std::string Path(int Index) const override {
    const QTableWidgetItem* item = FList->item(Index, kPathColumn);
    return item ? item->text().toStdString() : std::string();
  }

 private:
  const QTableWidget* FList;
};

// A square frame with a downward-pointing triangle.
QPixmap DropDownGlyph(qreal Ratio) {
  QPixmap glyph(QSize(19, 19) * Ratio);
  glyph.setDevicePixelRatio(Ratio);
  glyph.fill(Qt::transparent);
  QPainter painter(&glyph);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0xc9, 0x97, 0x2f), 1.0));
  painter.setBrush(QColor(0xc9, 0x97, 0x2f, 40));
  painter.drawRoundedRect(QRectF(0.5, 0.5, 18, 18), 2, 2);
  QPainterPath triangle;
  triangle.moveTo(5, 7.5);
  triangle.lineTo(14, 7.5);
  triangle.lineTo(9.5, 12.5);
  triangle.closeSubpath();
  painter.fillPath(triangle, QColor(0xe8, 0xb8, 0x4a));
  return glyph;
}

// The local files and folders a drag carries; other addresses are not ours to fetch.
QStringList LocalPaths(const QMimeData* Data) {
  QStringList paths;
  if (!Data || !Data->hasUrls()) return paths;
  for (const QUrl& url : Data->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

TForm1::TForm1(IDialogs& Dialogs, std::unique_ptr<IFileReverser> Reverser, QWidget* Parent)
    : QWidget(Parent),
      FUi(std::make_unique<Ui::TForm1>()),
      FDialogs(Dialogs),
      FReverser(std::move(Reverser)) {
  FUi->setupUi(this);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(659, 254);
  setFont(WindowFont(11));

  QTableWidget* list = ListView1();
  list->setColumnHidden(0, true);  // the entries' empty captions
  list->setColumnWidth(kPathColumn, 658);
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list->horizontalHeader()->setSectionsClickable(false);
  list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);

  FUi->Image1->setVisible(false);
  FUi->ImgList->setPixmap(DropDownGlyph(devicePixelRatioF()));
  FUi->ImgList->installEventFilter(this);

  FPopupMenu1 = new QMenu(this);
  FPopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  QAction* onlineHelp = FPopupMenu1->addAction(QStringLiteral("Online Help"));
  QAction* checkForUpdate = FPopupMenu1->addAction(QStringLiteral("Check For Update"));
  QAction* about = FPopupMenu1->addAction(QStringLiteral("About"));
  onlineHelp->setObjectName(QStringLiteral("OnlineHelp1"));
  checkForUpdate->setObjectName(QStringLiteral("CheckForUpdate1"));
  about->setObjectName(QStringLiteral("About1"));
  connect(onlineHelp, &QAction::triggered, this, &TForm1::OnlineHelp1Click);
  connect(checkForUpdate, &QAction::triggered, this, &TForm1::CheckForUpdate1Click);
  connect(about, &QAction::triggered, this, &TForm1::About1Click);

  // The output choice, after the menu's three items: unchecked, the default output.
  FPopupMenu1->addSeparator();
  auto checkable = [this](const char* Caption, const char* Name) {
    QAction* action = FPopupMenu1->addAction(QString::fromUtf8(Caption));
    action->setObjectName(QString::fromUtf8(Name));
    action->setCheckable(true);
    return action;
  };
  FKeepTiming = checkable("Keep Timing and Transparency", "KeepTiming1");
  FPingPong = checkable("Ping-Pong", "PingPong1");
  FPopupMenu1->addSeparator();
  FLoopForever = checkable("Loop Forever", "LoopForever1");
  FLoopAsSource = checkable("Loop As Source", "LoopAsSource1");
  FLoopCount = checkable("", "LoopCount1");
  FLoopCount->setVisible(false);
  // At most one loop item; none checked leaves the mode's own loop.
  auto* loops = new QActionGroup(FPopupMenu1);
  loops->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  for (QAction* action : {FLoopForever, FLoopAsSource, FLoopCount}) loops->addAction(action);

  connect(FUi->Open, &QPushButton::clicked, this, &TForm1::OpenClick);
  connect(FUi->Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
  connect(FUi->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(FUi->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(FUi->Button7, &QPushButton::clicked, this, &TForm1::Button7Click);

  // Desktop conventions beside the window's own controls: no new visible control.
  setAcceptDrops(true);
  connect(new QShortcut(QKeySequence::Delete, this), &QShortcut::activated, this,
          &TForm1::Button3Click);
  connect(new QShortcut(QKeySequence::Open, this), &QShortcut::activated, this, &TForm1::OpenClick);

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  FProgressTimer = new QTimer(this);
  connect(FProgressTimer, &QTimer::timeout, this, &TForm1::ShowProgress);
  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
}

QTableWidget* TForm1::ListView1() const {
  return FUi->ListView1;
}

int TForm1::SelectedCount() const {
  return TListViewEntries(ListView1()).SelectedCount();
}

void TForm1::FormCreate() {
  // The GIF filter first; the animations of the other formats in an entry after it.
  FOpenDialogFilter = QStringLiteral("GIF File (*.gif);;Animations (*.gif *.apng *.png *.webp)");
  // Stays all zero when there is no PNG encoder; every conversion then fails with that cause.
  TGUID clsid{};
  LookupEncoderClsid("image/png", clsid);
  static_assert(sizeof clsid == std::tuple_size_v<TClsid>);
  std::memcpy(FPngEncoderClsid.data(), &clsid, sizeof clsid);
  if (!FReverser) {
    TReverseOptions options;
    options.Handoff = TFrameHandoff::ScratchPng;
    options.PngEncoderClsid = clsid;
    // An APNG or a WebP dropped on the window is reversed into its own format, whatever the mode.
    options.OthersAsSource = true;
    FReverser = std::make_unique<TFileReverser>(options);
  } else if (auto* reverser = dynamic_cast<TFileReverser*>(FReverser.get())) {
    reverser->SetPngEncoderClsid(clsid);
  }
}

void TForm1::FormShow() {
  setWindowTitle(QStringLiteral("Kestrine"));
}

void TForm1::FormDestroy() {
  if (FFileThread) {
    // A file left to finish on its own (a close during a setup walk, an output that blocks)
    // would keep the closed program alive: the program ends at once instead, and the file's
    // output, staged in a temporary file, is never written. A window that was never closed
    // waits for it.
    if (FClosed && FFileLeft && !FFileThread->WaitIdle(kStopGrace)) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
    FFileThread.reset();
  }
  FReverser.reset();
}

void TForm1::showEvent(QShowEvent* Event) {
  if (!Event->spontaneous()) FormShow();
  QWidget::showEvent(Event);
}

void TForm1::closeEvent(QCloseEvent* Event) {
  // Closing ends the program: a run in progress stops before its next frame and writes nothing
  // more, and no end notice is shown.
  FClosed = true;
  if (FRunning) {
    FClosing = true;
    StopFile();
  }
  if (FAbout) FAbout->hide();
  QWidget::closeEvent(Event);
}

bool TForm1::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FUi->ImgList && Event->type() == QEvent::MouseButtonPress) {
    const auto* mouse = static_cast<QMouseEvent*>(Event);
    if (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton) {
      ImgListClick(mouse->globalPosition().toPoint());
      return true;
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

void TForm1::ImgListClick(const QPoint& ScreenPos) {
  FPopupMenu1->popup(ScreenPos);
}

void TForm1::OpenClick() {
  AppendEntries(FDialogs.OpenFiles(this, FOpenDialogFilter));
}

void TForm1::AddPaths(const QStringList& Paths) {
  std::vector<std::string> paths;
  for (const QString& path : Paths) paths.push_back(path.toStdString());
  const TIntake intake = TFileIntake::Take(paths, QDir::currentPath().toStdString());
  QStringList files;
  for (const std::string& entry : intake.Entries) files << QString::fromStdString(entry);
  AppendEntries(files);
  if (intake.Problems.empty()) return;
  QStringList lines;
  for (const std::string& problem : intake.Problems) lines << QString::fromStdString(problem);
  FDialogs.Notify(this, lines.join(QLatin1Char('\n')), TNoticeKind::Warning);
}

void TForm1::dragEnterEvent(QDragEnterEvent* Event) {
  if (LocalPaths(Event->mimeData()).isEmpty()) return;  // left unaccepted: no drop here
  // The sources are read, never moved.
  Event->setDropAction(Qt::CopyAction);
  Event->accept();
}

void TForm1::dropEvent(QDropEvent* Event) {
  const QStringList paths = LocalPaths(Event->mimeData());
  if (paths.isEmpty()) return;
  Event->setDropAction(Qt::CopyAction);
  Event->accept();
  // After the drop has been answered: a notice shown inside it would hold the dragging
  // program until it is closed.
  QMetaObject::invokeMethod(
      this, [this, paths] { AddPaths(paths); }, Qt::QueuedConnection);
}

void TForm1::AppendEntries(const QStringList& Files) {
  if (Files.isEmpty()) return;
  QTableWidget* list = ListView1();
  list->setShowGrid(true);
  int row = list->rowCount();
  list->setRowCount(row + int(Files.size()));
  for (const QString& file : Files) {
    for (auto [column, text] : {std::pair{0, QString()}, std::pair{kPathColumn, file}}) {
      auto* item = new QTableWidgetItem(text);
      item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);  // read-only
      list->setItem(row, column, item);
    }
    ++row;
  }
}

void TForm1::Button6Click() {
  ListView1()->selectAll();
  ListView1()->setFocus();
}

void TForm1::Button3Click() {
  if (SelectedCount() == 0) {
    FDialogs.Notify(this, QStringLiteral("please select item!"));
    return;
  }
  if (!FDialogs.Confirm(this, QStringLiteral("Delete selected item?"))) return;
  const TListViewEntries entries(ListView1());
  for (int row = entries.Count() - 1; row >= 0; --row) {
    if (entries.Selected(row)) ListView1()->removeRow(row);
  }
}

void TForm1::Button4Click() {
  // A run pumps events, so this button stays usable during one; a second run inside the first
  // would take over its cancel flag and decoder.
  if (FRunning) return;
  if (SelectedCount() == 0) {
    FDialogs.Notify(this, QStringLiteral("please select item!"));
    return;
  }
  if (!FDialogs.Confirm(this, QStringLiteral("Reverse selected item?"))) return;
  const QString folder = FDialogs.BrowseFolder(this, QStringLiteral("Select Directory"));
  if (folder.isEmpty()) return;
  const TBatchNotice refusal =
      TBatchRun::OverwriteRefusal(TListViewEntries(ListView1()), folder.toStdString());
  if (!refusal.Text.empty()) {
    FDialogs.Notify(this, QString::fromStdString(refusal.Text), TNoticeKind::Warning);
    return;
  }

  FCancelRequested = false;
  FRunning = true;
  struct TRunningGuard {
    TForm1& Form;
    ~TRunningGuard() {
      Form.FRunning = false;
      Form.FProgressTimer->stop();
    }
  } guard{*this};

  TBatchHooks hooks;
  hooks.SetFileText = [this](const std::string& Text) {
    FFileText = QString::fromStdString(Text);
    if (EveryTextShown()) ShowProgress();
  };
  // Each file waits in the event loop; entries that are only skipped pump as often as the labels
  // are drawn.
  hooks.ProcessMessages = [this] {
    const auto now = std::chrono::steady_clock::now();
    if (!EveryTextShown() && now - FLastPump < FProgressInterval) return;
    FLastPump = now;
    QCoreApplication::processEvents();
  };
  hooks.CancelRequested = [this] { return FCancelRequested; };
  hooks.ReverseFile = [this](const std::string& SourcePath, const std::string& OutputFolder) {
    return ReverseFile(QString::fromStdString(SourcePath), QString::fromStdString(OutputFolder));
  };
  // The run keeps the choice it started with, whatever the menu says meanwhile. Handed over on
  // the files' thread: a file left to finish from an earlier run may still be in work there.
  const TOutputChoice choice = OutputChoice();
  FRunFaithful = choice.Faithful;
  if (!FFileThread) FFileThread = std::make_unique<TFileThread>();
  FFileThread->Run([reverser = FReverser.get(), choice] { reverser->SetOutputChoice(choice); });
  if (!EveryTextShown()) FProgressTimer->start(int(FProgressInterval.count()));
  const TBatchSummary summary =
      TBatchRun::Run(TListViewEntries(ListView1()), folder.toStdString(), hooks);
  if (FClosing) return;
  FProgressTimer->stop();
  ShowProgress();  // the last texts stand as the run left them

  const TBatchNotice notice = TBatchRun::EndNotice(summary);
  FDialogs.Notify(this, QString::fromStdString(notice.Text),
                  notice.Warning ? TNoticeKind::Warning : TNoticeKind::Information);
}

void TForm1::Button7Click() {
  if (FDialogs.Confirm(this, QStringLiteral("Cancel Reverse?"))) StopFile();
}

void TForm1::StopFile() {
  FCancelRequested = true;
  if (!FJob) return;
  FJob->Stop();
  // A file that does not stop within a moment (a setup walk has no frame to stop at, an output
  // may block) is left to finish on its own.
  QTimer::singleShot(kStopGrace, FWaitLoop, [loop = FWaitLoop] { loop->quit(); });
}

void TForm1::ShowProgress() {
  if (FJob) {
    if (std::optional<std::string> text = FJob->TakeFrameText())
      FFrameText = QString::fromStdString(*text);
  }
  if (FFileText) FUi->lblReverseProgressGIFTips->setText(*std::exchange(FFileText, std::nullopt));
  if (FFrameText)
    FUi->lblReverseProgressFrameTips->setText(*std::exchange(FFrameText, std::nullopt));
}

TReverseResult TForm1::ReverseFile(const QString& SourcePath, const QString& OutputFolder) {
  const std::string source = SourcePath.toStdString();
  const std::string folder = OutputFolder.toStdString();
  TFileJob::TWindowSide window;
  window.SetFrameText = [this](const std::string& Text) {
    FUi->lblReverseProgressFrameTips->setText(QString::fromStdString(Text));
  };
  window.ProcessMessages = [] { QCoreApplication::processEvents(); };
  auto job = std::make_shared<TFileJob>(
      [this](std::function<void()> Call) {
        QMetaObject::invokeMethod(this, std::move(Call), Qt::QueuedConnection);
      },
      std::move(window), EveryTextShown(), FRunning ? FRunFaithful : OutputChoice().Faithful);
  if (FCancelRequested) job->Stop();
  if (!FFileThread) FFileThread = std::make_unique<TFileThread>();
  QEventLoop loop;
  FJob = job;
  FWaitLoop = &loop;
  FFileThread->Run([this, job, reverser = FReverser.get(), source, folder] {
    TReverseResult result;
    try {
      result = reverser->ReverseFile(source, folder, job->Hooks());
    } catch (const std::exception& e) {
      // The engine reports its failures in the result; nothing may escape its thread.
      result.Failure = {TFailureKind::Damaged, 0, source, {}, {}, e.what()};
    }
    job->Finish(std::move(result), [this, job] {
      if (FJob == job) FWaitLoop->quit();
    });
  });
  if (!job->Finished()) loop.exec();
  if (std::optional<std::string> text = job->TakeFrameText())
    FFrameText = QString::fromStdString(*text);
  FJob.reset();
  FWaitLoop = nullptr;
  if (!FRunning) ShowProgress();
  if (job->Finished()) return job->Result();
  job->Abandon();
  FFileLeft = true;
  TReverseResult result;
  result.Outcome = TReverseOutcome::Cancelled;
  result.OutputPath = ReverseOutputPath(source, folder);
  return result;
}

TOutputChoice TForm1::OutputChoice() const {
  TOutputChoice choice;
  choice.Faithful = FKeepTiming->isChecked();
  choice.PingPong = FPingPong->isChecked();
  if (FLoopForever->isChecked()) choice.Loop = TLoopChoice::Forever;
  if (FLoopAsSource->isChecked()) choice.Loop = TLoopChoice::AsSource;
  if (FLoopCount->isChecked()) {
    choice.Loop = TLoopChoice::Count;
    choice.LoopCount = FLoopCountValue;
  }
  return choice;
}

void TForm1::SetOutputChoice(const TOutputChoice& Choice) {
  FKeepTiming->setChecked(Choice.Faithful);
  FPingPong->setChecked(Choice.PingPong);
  FLoopForever->setChecked(Choice.Loop == TLoopChoice::Forever);
  FLoopAsSource->setChecked(Choice.Loop == TLoopChoice::AsSource);
  if (Choice.Loop == TLoopChoice::Count) {
    // A count stored as N repeats plays N + 1 times.
    FLoopCountValue = Choice.LoopCount;
    FLoopCount->setText(QStringLiteral("Repeat %1 Times").arg(Choice.LoopCount));
    FLoopCount->setVisible(true);
  }
  FLoopCount->setChecked(Choice.Loop == TLoopChoice::Count);
}

void TForm1::OnlineHelp1Click() {
  const QString address = FLinks.HelpAddress();
  if (address.isEmpty())
    FDialogs.Notify(this, FLinks.MissingGuideNotice(), TNoticeKind::Information);
  else
    FDialogs.ShellOpen(address);
}

void TForm1::CheckForUpdate1Click() {
  const QString address = FLinks.UpdateAddress();
  if (address.isEmpty())
    FDialogs.Notify(this, FLinks.UpdateNotice(), TNoticeKind::Information);
  else
    FDialogs.ShellOpen(address);
}

void TForm1::About1Click() {
  if (!FAbout) return;
  FAbout->show();
  FAbout->raise();
  FAbout->activateWindow();
}
