// The main window driven through its real controls: the file list, the batch run and its cancel.
#include <QHeaderView>
#include <QMenu>
#include <QTest>
#include <future>
#include <optional>

#include "app/gui/appearance.h"
#include "window_fixture.h"

// Whether Seen lists some of All's texts, in All's order.
bool InOrderOf(const QStringList& Seen, const QStringList& All) {
  // Returns true when Seen is a subsequence of All. Each text is searched for from just past where
  // the previous one was found, so both order and repeats count. With All {"a","b","c","d"} and
  // Seen {"b","d"}, b is found at 1, then d at 3 searching from 2, giving true. With Seen
  // {"d","b"}, d is found at 3, then b is searched for from 4, indexOf gives -1 and the result is
  // false. An empty Seen is true.
  qsizetype at = 0;
  for (const QString& text : Seen) {
    at = All.indexOf(text, at);
    if (at < 0) return false;
    ++at;
  }
  return true;
}

class MainWindowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    InitResources();
    // Keeps a window that a test closes, as closingTheWindowDuringARunStopsIt does, from quitting
    // the application while later tests still need its event loop.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void controlsCarryTheirNamesPlacesAndCaptions() {
    TWindow w;
    QCOMPARE(w.Form.windowTitle(), QString("Kestrine"));
    QCOMPARE(w.Form.size(), QSize(659, 254));
    QCOMPARE(w.Form.minimumSize(), w.Form.maximumSize());  // not resizable
    const Qt::WindowFlags flags = w.Form.windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(w.Form.font().pixelSize(), 11);

    // Each button's object name, geometry and caption. The object names differ from the captions,
    // and the tests below click buttons by these names.
    const struct {
      const char* Name;
      QRect Geometry;
      const char* Caption;
    } buttons[] = {
        {"Open", {24, 183, 105, 25}, "Open"},
        {"Button6", {137, 183, 105, 25}, "Select All"},
        {"Button3", {251, 183, 105, 25}, "Delete Selected"},
        {"Button4", {364, 183, 105, 25}, "Reverse Selected"},
        {"Button7", {478, 183, 105, 25}, "Cancel Reverse"},
    };
    for (const auto& b : buttons) {
      QPushButton* button = w.Get<QPushButton>(b.Name);
      QCOMPARE(button->geometry(), b.Geometry);
      QCOMPARE(button->text(), QString(b.Caption));
    }
    QCOMPARE(w.List()->geometry(), QRect(1, 1, 657, 163));
    QCOMPARE(w.Get<QLabel>("ImgList")->geometry(), QRect(589, 183, 19, 19));
    QVERIFY(!w.Get<QLabel>("ImgList")->pixmap().isNull());
    QVERIFY(!w.Get<QLabel>("Image1")->isVisible());

    // Both labels empty, centred, across the bottom, the frame label lowest.
    for (QLabel* label : {w.UpperLabel(), w.LowerLabel()}) {
      QVERIFY(label->text().isEmpty());
      QCOMPARE(label->alignment(), Qt::Alignment(Qt::AlignCenter));
      QCOMPARE(label->height(), 14);
      QVERIFY(label->wordWrap());
    }
    // The button row runs from y 183 to 208 (183 + 25), so both labels must start below it, and
    // the lower one must end inside the 254-pixel-high form.
    QVERIFY(w.UpperLabel()->y() > 183 + 25);
    QVERIFY(w.LowerLabel()->y() > w.UpperLabel()->y());
    QVERIFY(w.LowerLabel()->geometry().bottom() < 254);

    // The list: report view, rows selected whole and several at once, no editing, no grid yet.
    QTableWidget* list = w.List();
    QCOMPARE(list->rowCount(), 0);
    QCOMPARE(list->columnCount(), 2);
    QVERIFY(list->isColumnHidden(0));
    QCOMPARE(list->horizontalHeaderItem(1)->text(), QString("Path"));
    QCOMPARE(list->columnWidth(1), 658);
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(list->editTriggers(),
             QAbstractItemView::EditTriggers(QAbstractItemView::NoEditTriggers));
    QVERIFY(!list->showGrid());
    QVERIFY(!list->verticalHeader()->isVisible());

    // Keyboard focus order.
    QStringList order;
    // Walks the focus chain from the list around and back to it, keeping only widgets that take
    // Tab focus, so the expected order begins with the list's own name.
    QWidget* widget = list;
    do {
      if (widget->focusPolicy() & Qt::TabFocus) order << widget->objectName();
      widget = widget->nextInFocusChain();
    } while (widget != list);
    QCOMPARE(order, QStringList({"ListView1", "Button3", "Open", "Button6", "Button7", "Button4"}));
  }

  void theGlyphOpensTheMenuOnEitherButton() {
    TWindow w;
    QLabel* glyph = w.Get<QLabel>("ImgList");
    QMenu* menu = w.Form.PopupMenu1();
    QCOMPARE(menu->objectName(), QString("PopupMenu1"));
    QStringList items;
    // Hidden actions are left out and separators are recorded as "-", so items holds what the user
    // sees in the menu.
    for (QAction* action : menu->actions()) {
      if (action->isVisible()) items << (action->isSeparator() ? "-" : action->text());
    }
    // The three links first and in order, then the output choice, all unchecked.
    QCOMPARE(items, QStringList({"Online Help", "Check For Update", "About", "-",
                                 "Keep Timing and Transparency", "Ping-Pong", "-", "Loop Forever",
                                 "Loop As Source"}));
    for (QAction* action : menu->actions()) {
      QCOMPARE(action->isChecked(), false);
      if (!action->isVisible()) continue;  // the start options' loop count
      // Items 0 to 3 are the three links and the first separator, so only visible non-separator
      // items after them are checkable: "Ping-Pong" at 5 is, "About" at 2 is not.
      QCOMPARE(action->isCheckable(), !action->isSeparator() && items.indexOf(action->text()) > 3);
    }
    // With nothing checked, the window's choice equals a value-initialised TOutputChoice.
    QCOMPARE(w.Form.OutputChoice(), TOutputChoice());
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
      QVERIFY(!menu->isVisible());
      // (9, 9) lies inside the 19 by 19 glyph. Both buttons must open the menu, and QTRY_VERIFY
      // waits for it to show rather than expecting it at once.
      QTest::mouseClick(glyph, button, {}, QPoint(9, 9));
      QTRY_VERIFY(menu->isVisible());
      QCOMPARE(menu->pos().y(), glyph->mapToGlobal(QPoint(9, 9)).y());  // x kept on screen
      // Hiding it before the next button keeps the check at the top of the loop meaningful.
      menu->hide();
    }
  }

  // The choice is handed to the engine once, as the run starts: checking an item meanwhile
  // changes the next run, not this one.
  void aRunKeepsTheOutputChoiceItStartedWith() {
    TWindow w;
    w.AddFiles({w.MakeSource("a.gif", {"1", "2"}), w.MakeSource("b.gif", {"1", "2"})});
    w.Click("Button6");
    auto* keep = w.Form.PopupMenu1()->findChild<QAction*>("KeepTiming1");
    // The hook queues the trigger instead of calling it. It then runs when the window's event loop
    // is pumped during the run, as a user's click would, and not inside the reverser's call.
    w.Reverser->DuringFrame = [&w, keep](const std::string&, int) {
      QMetaObject::invokeMethod(
          &w.Form,
          [keep] {
            // A trigger on a checkable item toggles it. Without this guard, the four frames of the
            // two 2-line files would check and uncheck it twice and leave it unchecked for the
            // second run.
            if (!keep->isChecked()) keep->trigger();
          },
          Qt::QueuedConnection);
    };
    w.Click("Button4");
    QCOMPARE(w.Reverser->Calls.size(), size_t(2));
    // One recorded choice for two files shows the choice is handed over once per run, not once per
    // file. Faithful being false shows that the check made during the run did not reach it.
    QCOMPARE(w.Reverser->Choices.size(), size_t(1));
    QCOMPARE(w.Reverser->Choices[0].Faithful, false);
    w.Reverser->DuringFrame = nullptr;
    w.Click("Button4");
    QCOMPARE(w.Reverser->Choices.size(), size_t(2));
    // The second run picks up the item checked during the first.
    QCOMPARE(w.Reverser->Choices[1].Faithful, true);
  }

  void openAppendsInTheDialogsOrderAndKeepsDuplicates() {
    TWindow w;
    const QStringList three = {"/g/c.gif", "/g/a.gif", "/g/b.gif"};
    // An empty list is what the fake returns for a cancelled open dialog.
    w.Dialogs.FilesToOpen = {};
    w.Click("Open");  // cancelled
    QCOMPARE(w.List()->rowCount(), 0);
    QVERIFY(!w.List()->showGrid());

    w.AddFiles(three);
    // Two filters are recorded, one for the cancelled click and one for AddFiles, so the cancelled
    // click went through the dialog too.
    QCOMPARE(w.Dialogs.OpenFilters,
             QStringList({"GIF File (*.gif);;Animations (*.gif *.apng *.png *.webp)",
                          "GIF File (*.gif);;Animations (*.gif *.apng *.png *.webp)"}));
    QCOMPARE(w.ListPaths(), three);
    QVERIFY(w.List()->showGrid());
    // The hidden first column gets an empty cell; the path sits in column 1 and cannot be edited.
    QVERIFY(w.List()->item(0, 0)->text().isEmpty());
    QVERIFY(!(w.List()->item(0, 1)->flags() & Qt::ItemIsEditable));

    w.AddFiles(three);
    // Adding the same three paths again appends them after the first three; the list does not drop
    // duplicates.
    QCOMPARE(w.ListPaths(), three + three);
    w.Dialogs.FilesToOpen = {};
    w.Click("Open");
    // The grid appears with the first rows and is not turned off when a later open is cancelled.
    QVERIFY(w.List()->showGrid());  // stays on
  }

  void selectAndDelete() {
    TWindow w;
    w.Click("Button3");  // nothing selected
    // With no selection, Delete only gives a notice and asks no question.
    QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({"please select item!"}));
    QVERIFY(w.Dialogs.Questions.isEmpty());

    w.Click("Button6");  // on an empty list: only the focus moves
    QCOMPARE(QApplication::focusWidget(), w.List());

    w.AddFiles({"/g/0.gif", "/g/1.gif", "/g/2.gif", "/g/3.gif"});
    // A plain click on row 1, then a click with the fixture's default modifier on row 3, gives
    // rows 1 and 3. So that default adds to the selection rather than replacing it.
    w.ClickRow(1, Qt::NoModifier);
    w.ClickRow(3);
    QCOMPARE(w.SelectedRows(), QList<int>({1, 3}));

    // One queued No answers "Delete selected item?". The queue is then empty, so the next question
    // is answered Yes.
    w.Dialogs.Answers = {false};
    w.Click("Button3");
    QCOMPARE(w.Dialogs.Questions, QStringList({"Delete selected item?"}));
    QCOMPARE(w.List()->rowCount(), 4);

    w.Click("Button3");  // Yes
    // Rows 1 and 3 are removed and the rest close up, so the former rows 0 and 2 are now rows 0
    // and 1.
    QCOMPARE(w.ListPaths(), QStringList({"/g/0.gif", "/g/2.gif"}));

    w.Click("Button6");
    QCOMPARE(w.SelectedRows(), QList<int>({0, 1}));
    QCOMPARE(QApplication::focusWidget(), w.List());
    // No answers are queued, so the fake says Yes and both rows go.
    w.Click("Button3");
    QCOMPARE(w.List()->rowCount(), 0);
  }

  void aRunConvertsSelectedFilesAndNamesMissingOnes() {
    TWindow w;
    TLabelRecorder upper(w.UpperLabel()), lower(w.LowerLabel());
    const QString a = w.MakeSource("a.gif", {"a1", "a2", "a3"});
    // A path in the temporary folder that is never created.
    const QString missing = QDir(w.Files.path()).filePath("missing.gif");
    const QString folder = QDir(w.Files.path()).filePath("folder.gif");
    QDir().mkpath(folder);  // a folder is not a file
    const QString skipped = w.MakeSource("skipped.gif", {"s1"});
    const QString c = w.MakeSource("c.gif", {"c1", "c2"});
    w.AddFiles({a, missing, skipped, folder, c});
    w.Click("Button6");
    // Clicking with the default modifier toggles this row off, leaving four of five selected,
    // hence the "/4" in the progress texts.
    w.ClickRow(2);  // unselect "skipped"

    w.Click("Button4");
    QCOMPARE(w.Dialogs.Questions, QStringList({"Reverse selected item?"}));
    QCOMPARE(w.Dialogs.BrowseCaptions, QStringList({"Select Directory"}));
    // The count before the slash numbers only files that are reversed: a is 1 and c is 2. The
    // missing path and the folder get a "does not exist" text of their own, with no count.
    QCOMPARE(upper.Seen, QStringList({"Reverse Progress:1/4   " + a, missing + "does not exist",
                                      folder + "does not exist", "Reverse Progress:2/4   " + c}));
    QCoreApplication::processEvents();  // the end notice's own loop would paint the last text
    // Each reversed file first shows its frame total, then one "k/NFrame" text per frame: three
    // for a, two for c.
    QCOMPARE(lower.Seen, QStringList({"Total 3 Frames", "1/3Frame", "2/3Frame", "3/3Frame",
                                      "Total 2 Frames", "1/2Frame", "2/2Frame"}));
    // The fake writes the source's lines in reverse order, one per line.
    QCOMPARE(w.Output(a), QString("a3\na2\na1\n"));
    QCOMPARE(w.Output(c), QString("c2\nc1\n"));
    QVERIFY(w.Output(skipped).isNull());
    // The labels said "does not exist" in passing; the end notice names both instead of a success.
    QCOMPARE(w.Dialogs.Notices.size(), size_t(1));
    QCOMPARE(w.Dialogs.Notices[0].Kind, TNoticeKind::Warning);
    // The notice counts failures over the selected files, 2 of 4, and gives each its own cause, so
    // the folder is described differently from the missing file.
    QCOMPARE(w.Dialogs.Notices[0].Text, "Reverse finished with errors: 2 of 4 files failed.\n\n" +
                                            missing + ": the file does not exist\n" + folder +
                                            ": a folder, not a file");
    // Labels and selection stay as the run left them.
    QCOMPARE(w.UpperLabel()->text(), "Reverse Progress:2/4   " + c);
    QCOMPARE(w.LowerLabel()->text(), QString("2/2Frame"));
    QCOMPARE(w.SelectedRows(), QList<int>({0, 1, 3, 4}));
  }

  void aRunStopsQuietlyWhenNotStarted_data() {
    QTest::addColumn<bool>("Select");
    QTest::addColumn<QList<bool>>("Answers");
    QTest::addColumn<QString>("Folder");
    QTest::addColumn<QStringList>("Notices");
    QTest::addColumn<int>("Browsed");
    // Columns are whether to Select All first, the queued answers, the path the folder dialog
    // returns, the notices expected and how often the folder dialog opened.
    QTest::newRow("nothing selected")
        << false << QList<bool>() << "/out" << QStringList({"please select item!"}) << 0;
    QTest::newRow("answered No") << true << QList<bool>({false}) << "/out" << QStringList() << 0;
    // The empty queue answers Yes, so the run reaches the folder dialog once and stops when it
    // returns an empty path.
    QTest::newRow("no folder chosen") << true << QList<bool>() << "" << QStringList() << 1;
  }
  void aRunStopsQuietlyWhenNotStarted() {
    QFETCH(bool, Select);
    QFETCH(QList<bool>, Answers);
    QFETCH(QString, Folder);
    QFETCH(QStringList, Notices);
    QFETCH(int, Browsed);
    TWindow w;
    w.AddFiles({w.MakeSource("a.gif", {"1"})});
    if (Select) w.Click("Button6");
    // An empty Answers leaves the queue empty, which answers Yes.
    w.Dialogs.Answers.assign(Answers.begin(), Answers.end());
    w.Dialogs.FolderToPick = Folder;
    w.Click("Button4");
    QCOMPARE(w.Dialogs.NoticeTexts(), Notices);
    QCOMPARE(int(w.Dialogs.BrowseCaptions.size()), Browsed);
    // In each row the reverser is never called and the progress label stays empty.
    QVERIFY(w.Reverser->Calls.empty());
    QVERIFY(w.UpperLabel()->text().isEmpty());
  }

  void cancelDuringAFile_data() {
    QTest::addColumn<QString>("CancelIn");
    QTest::addColumn<bool>("Confirmed");
    QTest::addColumn<QStringList>("Written");
    QTest::addColumn<QString>("Notice");
    // Columns are the file at whose second frame the cancel is clicked, the answer to "Cancel
    // Reverse?", the files whose output must exist and the end notice.
    QTest::newRow("middle file") << "b.gif" << true << QStringList({"a.gif"}) << "Reverse Cancel";
    QTest::newRow("last file") << "c.gif" << true << QStringList({"a.gif", "b.gif"})
                               << "Reverse Cancel";
    QTest::newRow("answered No") << "b.gif" << false << QStringList({"a.gif", "b.gif", "c.gif"})
                                 << "Reverse Successfully";
  }
  void cancelDuringAFile() {
    QFETCH(QString, CancelIn);
    QFETCH(bool, Confirmed);
    QFETCH(QStringList, Written);
    QFETCH(QString, Notice);
    TWindow w;
    QStringList sources;
    for (const char* name : {"a.gif", "b.gif", "c.gif"}) {
      sources << w.MakeSource(name, {"1", "2", "3"});
    }
    w.AddFiles(sources);
    w.Click("Button6");
    // The hook runs before every frame of every file but acts only at frame 2 of the named file,
    // so that file is partly read when the cancel is asked.
    w.Reverser->DuringFrame = [&](const std::string& Source, int Frame) {
      if (QFileInfo(QString::fromStdString(Source)).fileName() == CancelIn && Frame == 2) {
        // "Reverse selected item?" was already answered Yes from the empty queue, so this queued
        // answer goes to the cancel question.
        w.Dialogs.Answers = {Confirmed};
        w.ClickDuringRun("Button7");
      }
    };
    w.Click("Button4");
    // Both questions are asked in every row, including the one answered No.
    QCOMPARE(w.Dialogs.Questions, QStringList({"Reverse selected item?", "Cancel Reverse?"}));
    for (const QString& source : sources) {
      const QString name = QFileInfo(source).fileName();
      // An output exists exactly for the files listed in Written. A file cancelled part way leaves
      // none, and in the middle-file row c gets none either.
      QCOMPARE(w.Output(source).isNull(), !Written.contains(name));
    }
    QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({Notice}));
    QCOMPARE(w.Form.Running(), false);
  }

  void aCancelBeforeTheRunIsForgotten() {
    TWindow w;
    w.Click("Button7");
    QCOMPARE(w.Dialogs.Questions, QStringList({"Cancel Reverse?"}));
    // The cancel question is asked and the request recorded even when nothing is running.
    QVERIFY(w.Form.CancelRequested());
    const QString a = w.MakeSource("a.gif", {"1", "2"});
    w.AddFiles({a});
    w.Click("Button6");
    w.Click("Button4");
    // A request made before the run does not stop it: a is fully reversed and the success notice
    // follows.
    QCOMPARE(w.Output(a), QString("2\n1\n"));
    QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({"Reverse Successfully"}));
  }

  void theSamePathTwiceIsConvertedTwice() {
    TWindow w;
    TLabelRecorder upper(w.UpperLabel());
    const QString a = w.MakeSource("a.gif", {"1", "2"});
    w.AddFiles({a, a});
    w.Click("Button6");
    w.Click("Button4");
    // The duplicate path is reversed once for each of its two rows, counted 1/2 and 2/2.
    QCOMPARE(w.Reverser->Calls.size(), size_t(2));
    QCOMPARE(upper.Seen,
             QStringList({"Reverse Progress:1/2   " + a, "Reverse Progress:2/2   " + a}));
    QCOMPARE(w.Output(a), QString("2\n1\n"));
    // Both conversions write the same "Reverse-" name in the output folder, so only one file is
    // there.
    QCOMPARE(QDir(w.Out.path()).entryList(QDir::Files), QStringList({"Reverse-a.gif"}));
  }

  void failedFilesAreNamedWithTheirCause() {
    TWindow w;
    const QString a = w.MakeSource("a.gif", {"1", "2"});
    // The "fail" line makes the fake reverser report this file as failed, while a and c in the
    // same batch still run.
    const QString bad = w.MakeSource("bad.gif", {"1", "fail", "3"});
    const QString c = w.MakeSource("c.gif", {"1"});
    w.AddFiles({a, bad, c});
    w.Click("Button6");
    w.Click("Button4");
    QCOMPARE(w.Dialogs.Notices.size(), size_t(1));
    const TFakeDialogs::TNotice& notice = w.Dialogs.Notices[0];
    QCOMPARE(notice.Kind, TNoticeKind::Warning);
    QVERIFY2(notice.Text.startsWith("Reverse finished with errors: 1 of 3 files failed."),
             qPrintable(notice.Text));
    // The cause is given as the reverser reports it, after the file's path.
    QVERIFY2(notice.Text.contains(bad + ": frame 1 is corrupt"), qPrintable(notice.Text));
    QVERIFY(!notice.Text.contains("Reverse Successfully"));
    QVERIFY(w.Output(bad).isNull());
    QVERIFY(!w.Output(a).isNull());
    QVERIFY(!w.Output(c).isNull());
  }

  void aSecondRunCannotStartInsideTheFirst() {
    TWindow w;
    const QString a = w.MakeSource("a.gif", {"1", "2", "3"});
    const QString b = w.MakeSource("b.gif", {"1", "2"});
    w.AddFiles({a, b});
    w.Click("Button6");
    // At the first frame of each file, the hook clicks Reverse again while the run is going.
    w.Reverser->DuringFrame = [&](const std::string&, int Frame) {
      if (Frame == 1) w.ClickDuringRun("Button4");
    };
    w.Click("Button4");
    // The clicks made during the run asked nothing and opened no folder dialog, and each file was
    // reversed once.
    QCOMPARE(w.Dialogs.Questions, QStringList({"Reverse selected item?"}));
    QCOMPARE(int(w.Dialogs.BrowseCaptions.size()), 1);
    QCOMPARE(w.Reverser->Calls.size(), size_t(2));
    QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({"Reverse Successfully"}));
    QVERIFY(!w.Form.Running());

    w.Reverser->DuringFrame = nullptr;
    w.Click("Button4");  // and a later run starts as usual
    // Two more calls show that the refused clicks left nothing behind that would stop a later run.
    QCOMPARE(w.Reverser->Calls.size(), size_t(4));
  }

  void deletingEntriesDuringARunIsSafe() {
    TWindow w;
    QStringList sources;
    for (const char* name : {"a.gif", "b.gif", "c.gif", "d.gif"}) {
      sources << w.MakeSource(name, {"1", "2"});
    }
    w.AddFiles(sources);
    w.Click("Button6");
    // While the first file converts, the user empties the list.
    w.Reverser->DuringFrame = [&](const std::string& Source, int Frame) {
      // Only at the first frame of the first file. The delete question is answered Yes by the
      // empty queue, so all four rows go.
      if (Source == sources[0].toStdString() && Frame == 1) w.ClickDuringRun("Button3");
    };
    w.Click("Button4");
    QCOMPARE(w.List()->rowCount(), 0);
    // Only the first file is reversed: the run does not go on to entries removed from the list,
    // and it still ends with the success notice.
    QCOMPARE(w.Reverser->Calls, std::vector<std::string>({sources[0].toStdString()}));
    QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({"Reverse Successfully"}));
  }

  void selectionChangesDuringARunCountForLaterEntries() {
    TWindow w;
    TLabelRecorder upper(w.UpperLabel());
    QStringList sources;
    for (const char* name : {"a.gif", "b.gif", "c.gif"}) sources << w.MakeSource(name, {"1"});
    w.AddFiles(sources);
    // Rows 0 and 1 are selected before the run; row 2 is not.
    w.ClickRow(0, Qt::NoModifier);
    w.ClickRow(1);
    w.Reverser->DuringFrame = [&](const std::string& Source, int) {
      if (Source == sources[0].toStdString()) {
        // Queued so the clicks happen while the run pumps events: row 1 is toggled off and row 2
        // on before the run reaches them.
        QMetaObject::invokeMethod(
            &w.Form,
            [&] {
              w.ClickRow(1);
              w.ClickRow(2);
            },
            Qt::QueuedConnection);
      }
    };
    w.Click("Button4");
    // The run reads each entry's selection when it gets to it, so b is skipped and c is reversed.
    QCOMPARE(w.Reverser->Calls,
             std::vector<std::string>({sources[0].toStdString(), sources[2].toStdString()}));
    // The total shown stays the one taken at the start.
    QCOMPARE(upper.Seen.last(), "Reverse Progress:2/2   " + sources[2]);
  }

  // The window's own pace: the labels are drawn about once a screen refresh, not once a frame.
  // The outputs and the notice are as before, the labels end on the run's last texts, and what
  // they showed on the way came in the run's order.
  void aRunDrawsItsLabelsAsTheScreenRefreshes() {
    TWindow w;
    // A 16 ms interval limits label updates to about one per screen refresh, so 900 frames do not
    // give 900 paints.
    w.Form.SetProgressInterval(std::chrono::milliseconds(16));
    TLabelRecorder upper(w.UpperLabel()), lower(w.LowerLabel());
    QStringList frames, reversed, sources, fileTexts, frameTexts;
    // Each source has the lines "1" to "300". reversed holds "300" down to "1", and frameTexts
    // holds each frame text one file shows, in order.
    for (int k = 1; k <= 300; ++k) {
      frames << QString::number(k);
      reversed.prepend(QString::number(k));
      frameTexts << QString("%1/300Frame").arg(k);
    }
    // The total comes before the first frame text, as a file shows it.
    frameTexts.prepend("Total 300 Frames");
    for (const char* name : {"a.gif", "b.gif", "c.gif"}) sources << w.MakeSource(name, frames);
    for (int i = 0; i < 3; ++i)
      fileTexts << QString("Reverse Progress:%1/3   ").arg(i + 1) + sources[i];
    w.AddFiles(sources);
    w.Click("Button6");
    w.Click("Button4");
    QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({"Reverse Successfully"}));
    for (const QString& source : sources) QCOMPARE(w.Output(source), reversed.join("\n") + "\n");
    // After the run the labels hold the last file's texts, whatever was skipped on the way.
    QCOMPARE(w.UpperLabel()->text(), fileTexts.last());
    QCOMPARE(w.LowerLabel()->text(), QString("300/300Frame"));
    // Lets the last queued paints reach the recorders before the order is checked.
    QCoreApplication::processEvents();
    QVERIFY2(InOrderOf(upper.Seen, fileTexts), qPrintable(upper.Seen.join(" | ")));
    // Each file shows the same 301 texts, so what the lower label showed must be in order within
    // three copies of them; skipped texts are allowed.
    QVERIFY2(InOrderOf(lower.Seen, frameTexts + frameTexts + frameTexts),
             qPrintable(lower.Seen.join(" | ")));
  }

  // A file that does not stop at a cancel (a setup walk has no frame to stop at, an output may
  // block) does not hold the window: the run ends with its notice, and the file, left to finish
  // on its own, writes nothing.
  void aCancelDoesNotWaitForAFileThatIsStuck() {
    // The output folder outlives the window, so it can still be checked after the window is
    // destroyed.
    QTemporaryDir out;
    // The promise keeps the hook blocked until the test releases it, after the run has ended.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
      TWindow w;
      w.Dialogs.FolderToPick = out.path();
      w.AddFiles({w.MakeSource("a.gif", {"1", "2", "3"}), w.MakeSource("b.gif", {"1"})});
      w.Click("Button6");
      w.Reverser->DuringFrame = [&](const std::string&, int Frame) {
        if (Frame != 1) return;
        w.ClickDuringRun("Button7");
        released.wait();  // stuck until the run has ended
      };
      // Click returns with the run ended while the first file's hook is still waiting. That can
      // only happen if the file runs outside the thread that handles the window.
      w.Click("Button4");
      QCOMPARE(w.Dialogs.Questions, QStringList({"Reverse selected item?", "Cancel Reverse?"}));
      QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({"Reverse Cancel"}));
      QVERIFY(!w.Form.Running());
      // b is never started.
      QCOMPARE(w.Reverser->Calls.size(), size_t(1));
      // Lets the stuck file go on after the cancel; it must write nothing, which is checked once
      // the window is gone.
      release.set_value();
    }  // a window that was not closed waits for the file it left
    // The released file wrote nothing into the folder.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files), QStringList());
  }

  void closingTheWindowDuringARunStopsIt() {
    TWindow w;
    const QString a = w.MakeSource("a.gif", {"1", "2", "3"});
    const QString b = w.MakeSource("b.gif", {"1"});
    w.AddFiles({a, b});
    w.Click("Button6");
    // Opens the About window so the test can check that closing the main window closes it too.
    w.Form.About1Click();
    w.Reverser->DuringFrame = [&](const std::string&, int Frame) {
      // Queued so the close arrives through the event loop during the run, at the first frame of
      // a.
      if (Frame == 1) QMetaObject::invokeMethod(&w.Form, &QWidget::close, Qt::QueuedConnection);
    };
    w.Click("Button4");
    QVERIFY(!w.Form.isVisible());
    QVERIFY(!w.About->isVisible());
    QCOMPARE(w.Reverser->Calls.size(), size_t(1));
    // The closed run keeps no output for a and shows no end notice.
    QVERIFY(w.Output(a).isNull());
    QVERIFY(w.Dialogs.Notices.empty());
  }
};

// QTEST_MAIN creates the application object and runs each private slot of the class in turn.
QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
