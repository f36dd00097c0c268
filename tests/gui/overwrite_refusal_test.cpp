// The window refuses, as the command line does, a run in which one selected file's output would
// replace another selected file: nothing is reversed, the file keeps its bytes, and the notice
// names it and the cause.
#include <QTest>

#include "app/gui/appearance.h"
#include "window_fixture.h"

class OverwriteRefusalTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    InitResources();
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void aSelectedFileThatAnOutputWouldReplaceIsKept() {
    TWindow w;
    const QString a = w.MakeSource("a.gif", {"1", "2"});
    const QString earlier = w.MakeSource("Reverse-a.gif", {"mine"});
    w.AddFiles({a, earlier});
    w.Click("Button6");
    w.Dialogs.FolderToPick = w.Files.path();  // the sources' own folder
    w.Click("Button4");
    QVERIFY(w.Reverser->Calls.empty());
    QFile kept(earlier);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(kept.readAll()), QString("mine\n"));
    QCOMPARE(w.Dialogs.Notices.size(), size_t(1));
    const TFakeDialogs::TNotice& notice = w.Dialogs.Notices[0];
    QCOMPARE(notice.Kind, TNoticeKind::Warning);
    QVERIFY2(notice.Text.contains(earlier + ": the output of " + a + " would replace this file"),
             qPrintable(notice.Text));
    QVERIFY(!notice.Text.contains("Reverse Successfully"));

    // Into another folder the same selection runs.
    w.Dialogs.Notices.clear();
    w.Dialogs.FolderToPick = w.Out.path();
    w.Click("Button4");
    QCOMPARE(w.Reverser->Calls.size(), size_t(2));
    QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({"Reverse Successfully"}));
  }
};

QTEST_MAIN(OverwriteRefusalTest)
#include "overwrite_refusal_test.moc"
