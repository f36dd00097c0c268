// Desktop conventions added beside the specified window: files dropped on it, files given on its
// command line, the keyboard shortcuts, and --help / --version answered without a display.
#include <QAction>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include "app/gui/appearance.h"
#include "app/gui/command_line.h"
#include "window_fixture.h"

namespace {

// Delivers a drag and its drop at Pos (window coordinates) as the platform does: to the widget
// under the pointer or, when it takes no drops, its nearest parent that does. Returns whether
// the drop was taken.
bool Drop(QWidget* Window, const QPoint& Pos, const QList<QUrl>& Urls) {
  QMimeData data;
  data.setUrls(Urls);
  // The widget under the point is where the search starts; the window itself is used when nothing
  // lies there.
  QWidget* target = Window->childAt(Pos);
  if (!target) target = Window;
  while (!target->acceptDrops() && !target->isWindow()) target = target->parentWidget();
  if (!target->acceptDrops()) return false;
  // The events carry the position in the target's own coordinates.
  const QPoint local = target->mapFrom(Window, Pos);
  QDragEnterEvent enter(local, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  // The drop is sent only if the enter event was accepted, matching how the platform runs a drag.
  if (!enter.isAccepted()) return false;
  QDropEvent drop(local, enter.dropAction(), &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  QCoreApplication::processEvents();  // the entries are added once the drop is answered
  return drop.isAccepted() && drop.dropAction() == Qt::CopyAction;  // sources are never moved
}

QPoint OverTheList(TWindow& W) {
  // The centre of the list's viewport is mapped into form coordinates, so childAt finds the
  // viewport rather than the table's frame.
  return W.List()->viewport()->mapTo(&W.Form, W.List()->viewport()->rect().center());
}

// A folder of the test's files holding Names (empty files).
QString MakeFolder(TWindow& W, const QString& Name, const QStringList& Names) {
  QDir dir(W.Files.path());
  // mkpath creates the folder inside the test's own files directory, so it is removed with them.
  dir.mkpath(Name);
  for (const QString& file : Names) W.MakeSource(Name + "/" + file, {"1"});
  return dir.filePath(Name);
}

}  // namespace

class DesktopTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    InitResources();
    // Windows are created and destroyed in each test, and without this the last one closing would
    // quit the application between tests.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void droppedFilesAndFoldersAreAppendedAsOpenWould() {
    TWindow w;
    // The existing entry comes first: drops append to the list and never replace it.
    w.AddFiles({"/g/first.gif"});
    const QString a = w.MakeSource("a.txt", {"1"});  // named by the user: taken as it is
    const QString folder = MakeFolder(w, "gifs", {"b.gif", "C.GIF", "notes.txt", ".hidden.gif"});
    // The folder is expanded to its GIF files, matched without regard to case and skipping hidden
    // files and other extensions. The file named directly is kept whatever its extension, and the
    // remote address is ignored.
    QVERIFY(Drop(&w.Form, OverTheList(w),
                 {QUrl::fromLocalFile(folder), QUrl::fromLocalFile(a),
                  QUrl("https://example.org/remote.gif")}));
    QCOMPARE(w.ListPaths(), QStringList({"/g/first.gif", folder + "/b.gif", folder + "/C.GIF", a}));
    QVERIFY(w.Dialogs.Notices.empty());

    // On a fresh window the first drop switches the grid lines on, as "Open" does.
    TWindow fresh;
    QVERIFY(!fresh.List()->showGrid());
    // No drop target lies at this point, so Drop climbs to the form, which still takes the drop.
    QVERIFY(Drop(&fresh.Form, QPoint(300, 240), {QUrl::fromLocalFile(a)}));  // over a label
    QCOMPARE(fresh.ListPaths(), QStringList({a}));
    QVERIFY(fresh.List()->showGrid());
  }

  void dragsWithoutLocalFilesAreRefused() {
    TWindow w;
    QVERIFY(!Drop(&w.Form, OverTheList(w), {QUrl("https://example.org/a.gif")}));
    // Both a remote-only drag and one with no addresses at all are refused, and no row is added.
    QVERIFY(!Drop(&w.Form, OverTheList(w), {}));
    QCOMPARE(w.List()->rowCount(), 0);
  }

  void aDroppedFolderWithoutGifsIsNamed() {
    TWindow w;
    const QString empty = MakeFolder(w, "empty", {"readme.txt"});
    const QString gifs = MakeFolder(w, "gifs", {"a.gif"});
    // A folder with no matching files becomes a warning that names it. The other folder in the
    // same drop is still added.
    QVERIFY(Drop(&w.Form, OverTheList(w), {QUrl::fromLocalFile(empty), QUrl::fromLocalFile(gifs)}));
    QCOMPARE(w.ListPaths(), QStringList({gifs + "/a.gif"}));
    QCOMPARE(w.Dialogs.Notices.size(), size_t(1));
    QCOMPARE(w.Dialogs.Notices[0].Text, empty + ": no GIF, APNG or WebP files in this folder");
    QCOMPARE(w.Dialogs.Notices[0].Kind, TNoticeKind::Warning);
  }

  void startUpArgumentsAreAddedToTheList() {
    TWindow w;
    const QString a = w.MakeSource("a.gif", {"1"});
    const QString folder = MakeFolder(w, "more", {"x.gif", "y.gif"});
    const TCommandLine line =
        ParseCommandLine({"kestrine", a, folder, w.Files.path() + "/missing.gif"}, false);
    QCOMPARE(line.Action, TStartAction::Open);
    w.Form.AddPaths(line.Paths);
    QCOMPARE(w.ListPaths(), QStringList({a, folder + "/x.gif", folder + "/y.gif",
                                         w.Files.path() + "/missing.gif"}));
    QVERIFY(w.List()->showGrid());

    // Relative names are taken from the folder the program was started in.
    const QString home = QDir::currentPath();
    // The relative name is resolved while the current directory is the folder, and the directory
    // is restored before the comparison.
    QDir::setCurrent(folder);
    TWindow relative;
    relative.Form.AddPaths(ParseCommandLine({"kestrine", "./x.gif"}, false).Paths);
    QDir::setCurrent(home);
    QCOMPARE(relative.ListPaths(), QStringList({folder + "/x.gif"}));
  }

  void theCommandLine_data() {
    QTest::addColumn<QStringList>("Arguments");
    // When QtOptionsLeft is true, the arguments still hold Qt's own options, which the parser must
    // step over.
    QTest::addColumn<bool>("QtOptionsLeft");
    QTest::addColumn<TStartAction>("Action");
    QTest::addColumn<QString>("TextHas");
    QTest::addColumn<QStringList>("Paths");
    const QString version = "Kestrine " KESTRINE_VERSION "\n";
    QTest::newRow("--version") << QStringList({"--version"}) << false << TStartAction::Version
                               << version << QStringList();
    // A version request wins over the file given with it, so no paths are returned.
    QTest::newRow("-v") << QStringList({"-v", "a.gif"}) << false << TStartAction::Version << version
                        << QStringList();
    QTest::newRow("--help") << QStringList({"--help"}) << false << TStartAction::Help
                            << "Usage: " << QStringList();
    QTest::newRow("help names the arguments") << QStringList({"-h"}) << false << TStartAction::Help
                                              << "[FILE|FOLDER...]" << QStringList();
    QTest::newRow("Qt's options before the application")
        << QStringList({"-platform", "xcb", "-reverse", "--version"}) << true
        << TStartAction::Version << version << QStringList();
    // "-reverse" is one Qt option, not a cluster of short flags, so the file after it is opened.
    QTest::newRow("-reverse is not -r -e -v")
        << QStringList({"-reverse", "a.gif"}) << true << TStartAction::Open << QString()
        << QStringList({"a.gif"});
    QTest::newRow("an unknown option") << QStringList({"--bogus", "a.gif"}) << false
                                       << TStartAction::Error << "'bogus'" << QStringList();
    QTest::newRow("-V") << QStringList({"-V"}) << true << TStartAction::Version << version
                        << QStringList();
    QTest::newRow("help names the output options")
        << QStringList({"--help"}) << false << TStartAction::Help << "--loop <N|forever>"
        << QStringList();
    // A negative count is refused, with the error naming the option.
    QTest::newRow("a loop that is no count") << QStringList({"--loop", "-1", "a.gif"}) << true
                                             << TStartAction::Error << "--loop" << QStringList();
    // 65535 is the highest count accepted, so 65536 is refused, with the error quoting the value.
    QTest::newRow("a loop past 65535") << QStringList({"--loop=65536"}) << false
                                       << TStartAction::Error << "65536" << QStringList();
    // "--" ends the options, so "-dash.gif" after it is taken as a path.
    QTest::newRow("files") << QStringList({"a.gif", "--", "-dash.gif"}) << false
                           << TStartAction::Open << QString()
                           << QStringList({"a.gif", "-dash.gif"});
  }
  void theCommandLine() {
    QFETCH(QStringList, Arguments);
    QFETCH(bool, QtOptionsLeft);
    QFETCH(TStartAction, Action);
    QFETCH(QString, TextHas);
    QFETCH(QStringList, Paths);
    // Each row is prefixed with the program name, which the parser skips.
    const TCommandLine line =
        ParseCommandLine(QStringList({"kestrine"}) + Arguments, QtOptionsLeft);
    QCOMPARE(line.Action, Action);
    QVERIFY2(line.Text.contains(TextHas), qPrintable(line.Text));
    QCOMPARE(line.Paths, Paths);
  }

  void theStartOptionsPresetTheMenu_data() {
    QTest::addColumn<QStringList>("Arguments");
    QTest::addColumn<bool>("Faithful");
    QTest::addColumn<bool>("PingPong");
    QTest::addColumn<TLoopChoice>("Loop");
    QTest::addColumn<int>("Count");
    // With no options, the loop stays at the mode's default and the count at 0.
    QTest::newRow("none") << QStringList() << false << false << TLoopChoice::ModeDefault << 0;
    QTest::newRow("all") << QStringList({"--faithful", "--pingpong", "--loop", "3", "a.gif"})
                         << true << true << TLoopChoice::Count << 3;
    QTest::newRow("forever") << QStringList({"--loop", "forever"}) << false << false
                             << TLoopChoice::Forever << 0;
    // A count of 0 means looping forever, not zero repeats.
    QTest::newRow("0 is forever") << QStringList({"--loop=0"}) << false << false
                                  << TLoopChoice::Forever << 0;
  }
  void theStartOptionsPresetTheMenu() {
    QFETCH(QStringList, Arguments);
    QFETCH(bool, Faithful);
    QFETCH(bool, PingPong);
    QFETCH(TLoopChoice, Loop);
    QFETCH(int, Count);
    const TCommandLine line = ParseCommandLine(QStringList({"kestrine"}) + Arguments, false);
    QCOMPARE(line.Action, TStartAction::Open);
    TWindow w;
    w.Form.SetOutputChoice(line.Choice);
    const TOutputChoice choice = w.Form.OutputChoice();
    QCOMPARE(choice.Faithful, Faithful);
    QCOMPARE(choice.PingPong, PingPong);
    QCOMPARE(choice.Loop, Loop);
    QCOMPARE(choice.LoopCount, Count);
    auto* repeat = w.Form.PopupMenu1()->findChild<QAction*>("LoopCount1");
    // The repeat item is shown only for a count choice, and its text carries the count, 3 here.
    QCOMPARE(repeat->isVisible(), Loop == TLoopChoice::Count);
    if (Loop == TLoopChoice::Count) QCOMPARE(repeat->text(), QString("Repeat 3 Times"));
  }

  // The real program, with no display to connect to: a window would abort it.
  void theProgramAnswersOnTheTerminalWithoutADisplay_data() {
    QTest::addColumn<QStringList>("Arguments");
    QTest::addColumn<int>("ExitCode");
    QTest::addColumn<QString>("Out");
    QTest::addColumn<QString>("Err");
    QTest::newRow("--version") << QStringList({"--version"}) << 0
                               << "Kestrine " KESTRINE_VERSION "\n"
                               << QString();
    QTest::newRow("--help") << QStringList({"--help"}) << 0 << "Usage: kestrine" << QString();
    QTest::newRow("-V") << QStringList({"-V"}) << 0 << "Kestrine " KESTRINE_VERSION "\n"
                        << QString();
    QTest::newRow("-v") << QStringList({"-v"}) << 0 << "Kestrine " KESTRINE_VERSION "\n"
                        << QString();
  }
  void theProgramAnswersOnTheTerminalWithoutADisplay() {
    QFETCH(QStringList, Arguments);
    QFETCH(int, ExitCode);
    QFETCH(QString, Out);
    QFETCH(QString, Err);
    // The program runs twice: once with the platform forced to xcb and no display, and once with
    // no platform set. Both must answer on the terminal.
    for (const char* platform : {"xcb", ""}) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.remove("DISPLAY");
      env.remove("WAYLAND_DISPLAY");
      env.remove("QT_QPA_PLATFORM");
      if (*platform) env.insert("QT_QPA_PLATFORM", platform);
      QProcess program;
      program.setProcessEnvironment(env);
      program.start(KESTRINE_GUI_BINARY, Arguments);
      // Up to 60000 ms are allowed for the process to finish.
      QVERIFY(program.waitForFinished(60000));
      const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
      const QString err = QString::fromLocal8Bit(program.readAllStandardError());
      QCOMPARE(program.exitStatus(), QProcess::NormalExit);
      QVERIFY2(program.exitCode() == ExitCode, qPrintable(err));
      QVERIFY2(out.contains(Out), qPrintable(out));
      // Standard error must match exactly, so every row expects no warning at all.
      QCOMPARE(err, Err);
    }
  }

  void shortcutsDoWhatTheirButtonsDo() {
    TWindow w;
    w.Dialogs.FilesToOpen = {"/g/a.gif", "/g/b.gif", "/g/c.gif"};
    QTest::keyClick(&w.Form, Qt::Key_O, Qt::ControlModifier);
    // Ctrl+O shows the open dialog with its filter and adds the chosen files in order.
    QCOMPARE(w.Dialogs.OpenFilters,
             QStringList({"GIF File (*.gif);;Animations (*.gif *.apng *.png *.webp)"}));
    QCOMPARE(w.ListPaths(), QStringList({"/g/a.gif", "/g/b.gif", "/g/c.gif"}));

    w.List()->setFocus();
    QTest::keyClick(w.List(), Qt::Key_Delete);  // nothing selected
    QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({"please select item!"}));

    w.ClickRow(1, Qt::NoModifier);
    // The first question is answered No, so the three rows stay.
    w.Dialogs.Answers = {false};
    QTest::keyClick(w.List(), Qt::Key_Delete);
    QCOMPARE(w.Dialogs.Questions, QStringList({"Delete selected item?"}));
    QCOMPARE(w.List()->rowCount(), 3);
    QTest::keyClick(w.List(), Qt::Key_Delete);  // Yes
    QCOMPARE(w.ListPaths(), QStringList({"/g/a.gif", "/g/c.gif"}));

    // Shortcuts only: no control was added to the window.
    QCOMPARE(w.Form.findChildren<QPushButton*>().size(), qsizetype(5));
  }
};

QTEST_MAIN(DesktopTest)
#include "desktop_test.moc"
