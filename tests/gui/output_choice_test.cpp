// The menu's output choice with the window's own engine: each choice writes what the command line
// writes for the same options, byte for byte.
#include <QAction>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/gui/Unit1.h"
#include "app/gui/appearance.h"
#include "fake_dialogs.h"

namespace {

// Returns an empty array when the file cannot be opened, so a missing output looks empty to the
// checks below.
QByteArray ReadAll(const QString& Path) {
  QFile file(Path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  return file.readAll();
}

// Checks one menu item found by object name. qFatal stops the whole test program if the item is
// absent or is not checked afterwards. trigger toggles a checkable item, so naming an item twice
// in a row would leave it unchecked.
void Check(TForm1& Form, const char* Name) {
  auto* action = Form.PopupMenu1()->findChild<QAction*>(QString::fromLatin1(Name));
  if (!action) qFatal("no menu item %s", Name);
  action->trigger();  // as a click on the item does
  if (!action->isChecked()) qFatal("%s did not check", Name);
}

}  // namespace

class OutputChoiceTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { InitResources(); }

  // Columns are the menu items to check before the run and the command-line options that must give
  // the same output bytes.
  void eachChoiceWritesTheCommandLinesBytes_data() {
    QTest::addColumn<QStringList>("Items");
    QTest::addColumn<QStringList>("CliOptions");
    // The window's default is the command line's --classic; the command line's default is the
    // faithful output.
    QTest::newRow("nothing checked: the default") << QStringList() << QStringList({"--classic"});
    QTest::newRow("keep timing and transparency")
        << QStringList({"KeepTiming1"}) << QStringList({"--faithful"});
    QTest::newRow("keep timing, ping-pong")
        << QStringList({"KeepTiming1", "PingPong1"}) << QStringList({"--faithful", "--pingpong"});
    QTest::newRow("ping-pong") << QStringList({"PingPong1"})
                               << QStringList({"--classic", "--pingpong"});
    QTest::newRow("keep timing, loop forever") << QStringList({"KeepTiming1", "LoopForever1"})
                                               << QStringList({"--faithful", "--loop", "forever"});
  }
  void eachChoiceWritesTheCommandLinesBytes() {
    QFETCH(QStringList, Items);
    QFETCH(QStringList, CliOptions);
    const QString samples = QStringLiteral(KESTRINE_SOURCE_DIR "/samples");
    // The same two samples go through both the window and the command line.
    const QStringList sources = {samples + "/bouncing.gif", samples + "/colourful.gif"};
    QTemporaryDir windowOut, cliOut;

    TFakeDialogs dialogs;
    TForm1 form(dialogs, nullptr);  // the window's own engine
    form.show();
    for (const QString& item : Items) Check(form, qPrintable(item));
    dialogs.FilesToOpen = sources;
    dialogs.FolderToPick = windowOut.path();
    // Open takes the two sources from the fake, Select All selects them, and Reverse gets Yes from
    // the empty queue and writes into windowOut.
    QTest::mouseClick(form.findChild<QPushButton*>("Open"), Qt::LeftButton);
    QTest::mouseClick(form.findChild<QPushButton*>("Button6"), Qt::LeftButton);
    QTest::mouseClick(form.findChild<QPushButton*>("Button4"), Qt::LeftButton);
    QCOMPARE(dialogs.NoticeTexts(), QStringList({"Reverse Successfully"}));

    QProcess cli;
    // -q and -o with the output folder and a trailing slash come first, then the row's options,
    // then the same two sources.
    cli.start(KESTRINE_CLI_BINARY,
              QStringList({"-q", "-o", cliOut.path() + "/"}) + CliOptions + sources);
    // Allows up to 120 seconds for the command line to finish; a nonzero exit prints its standard
    // error.
    QVERIFY(cli.waitForFinished(120000));
    QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());

    for (const QString& source : sources) {
      // Both sides name each output "Reverse-" plus the source's file name.
      const QString name = "Reverse-" + QFileInfo(source).fileName();
      const QByteArray window = ReadAll(QDir(windowOut.path()).filePath(name));
      // An empty window output fails here before the byte comparison, so two missing files cannot
      // compare as equal.
      QVERIFY2(!window.isEmpty(), qPrintable(name));
      QVERIFY2(window == ReadAll(QDir(cliOut.path()).filePath(name)), qPrintable(name));
    }
  }
};

QTEST_MAIN(OutputChoiceTest)
#include "output_choice_test.moc"
