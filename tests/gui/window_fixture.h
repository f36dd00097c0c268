// The real main window with its about box, driven by a scripted user and a fake engine.
#pragma once

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/gui/Unit1.h"
#include "app/gui/UnitAbout.h"
#include "fake_dialogs.h"

// Every text a label showed on screen, in order (sampled when it paints).
class TLabelRecorder : public QObject {
 public:
  explicit TLabelRecorder(QLabel* Label) : FLabel(Label) { Label->installEventFilter(this); }
  QStringList Seen;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Watched == FLabel && Event->type() == QEvent::Paint &&
        (Seen.isEmpty() || Seen.last() != FLabel->text()) && !FLabel->text().isEmpty()) {
      Seen << FLabel->text();
    }
    return false;
  }

 private:
  QLabel* FLabel;
};

struct TWindow {
  TFakeDialogs Dialogs;
  TFakeReverser* Reverser = new TFakeReverser;
  TForm1 Form{Dialogs, std::unique_ptr<IFileReverser>(Reverser)};
  TfrmAbout* About = new TfrmAbout(Dialogs, &Form);
  QTemporaryDir Files;
  QTemporaryDir Out;

  TWindow() {
    // The links of a build with a vendor's site; tests of a build without one set their own.
    TLinks links;
    links.WebHost = "https://kestrine.example.org";
    links.SupportEmail = "support@kestrine.example.org";
    Form.SetLinks(links);
    // Every label text drawn and every pump waited for, as on one thread: what a user sees
    // frame by frame, and a click during a frame seen before the next.
    Form.SetProgressInterval(std::chrono::milliseconds(0));
    About->SetLinks(links);
    Form.SetAboutBox(About);
    Form.show();
    Form.activateWindow();
    if (!QTest::qWaitForWindowActive(&Form)) qWarning("the window did not become active");
    Dialogs.FolderToPick = Out.path();
  }

  template <class T>
  T* Get(const char* Name) const {
    T* widget = Form.findChild<T*>(QString::fromLatin1(Name));
    if (!widget) qFatal("no control named %s", Name);
    return widget;
  }
  QTableWidget* List() const { return Get<QTableWidget>("ListView1"); }
  QLabel* UpperLabel() const { return Get<QLabel>("lblReverseProgressGIFTips"); }
  QLabel* LowerLabel() const { return Get<QLabel>("lblReverseProgressFrameTips"); }

  void Click(const char* Button) { QTest::mouseClick(Get<QPushButton>(Button), Qt::LeftButton); }

  // Clicks the button later, from inside the run's event pump, as a user would.
  void ClickDuringRun(const char* Button) {
    QPushButton* button = Get<QPushButton>(Button);
    QMetaObject::invokeMethod(
        &Form, [button] { QTest::mouseClick(button, Qt::LeftButton); }, Qt::QueuedConnection);
  }

  void ClickRow(int Row, Qt::KeyboardModifiers Modifiers = Qt::ControlModifier) {
    QTableWidget* list = List();
    const QRect rect = list->visualItemRect(list->item(Row, 1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Modifiers, rect.center());
  }

  // A stand-in source whose "frames" are its lines.
  QString MakeSource(const QString& Name, const QStringList& Frames) {
    const QString path = QDir(Files.path()).filePath(Name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    for (const QString& frame : Frames) file.write((frame + "\n").toUtf8());
    return path;
  }

  void AddFiles(const QStringList& Paths) {
    Dialogs.FilesToOpen = Paths;
    Click("Open");
  }

  QStringList ListPaths() const {
    QStringList paths;
    for (int row = 0; row < List()->rowCount(); ++row) paths << List()->item(row, 1)->text();
    return paths;
  }

  QList<int> SelectedRows() const {
    QList<int> rows;
    for (int row = 0; row < List()->rowCount(); ++row) {
      if (List()->item(row, 1)->isSelected()) rows << row;
    }
    return rows;
  }

  // The reversed output of Source, or a null string when there is none.
  QString Output(const QString& Source) const {
    QFile file(QDir(Out.path()).filePath("Reverse-" + QFileInfo(Source).fileName()));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
  }
};
