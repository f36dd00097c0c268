// The drop-down menu's links and the about box.
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "app/gui/appearance.h"
#include "window_fixture.h"

namespace {

// Finds a menu action by its object name. qFatal ends the whole test run if the name is missing,
// so a renamed item fails at once instead of leading to a null pointer being triggered.
QAction* MenuItem(TWindow& W, const char* Name) {
  auto* action = W.Form.PopupMenu1()->findChild<QAction*>(QString::fromLatin1(Name));
  if (!action) qFatal("no menu item %s", Name);
  return action;
}

}  // namespace

class AboutTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { InitResources(); }

  // Triggering the item twice must still leave a single about box child, which shows that the box
  // is reused rather than made again.
  void aboutOpensOneNonModalBoxWithItsTexts() {
    TWindow w;
    QCOMPARE(w.About->isVisible(), false);  // made hidden at start-up
    MenuItem(w, "About1")->trigger();
    MenuItem(w, "About1")->trigger();
    QCOMPARE(w.Form.findChildren<TfrmAbout*>().size(), 1);
    QVERIFY(w.About->isVisible());
    QVERIFY(!w.About->isModal());
    QCOMPARE(w.About->windowTitle(), QString("About"));
    QCOMPARE(w.About->size(), QSize(351, 314));
    // Equal minimum and maximum sizes keep the box from being resized.
    QCOMPARE(w.About->minimumSize(), w.About->maximumSize());
    QVERIFY(!(w.About->windowFlags() & Qt::WindowMaximizeButtonHint));

    const struct {
      const char* Name;
      QString Text;
      int Top, Height, PixelSize;
    } labels[] = {
        {"lblProductName", "Kestrine", 142, 36, 13},
        {"lblVersion", "Version: 1.8.8.8", 178, 32, 13},
        {"lblCopyright", "Copyright \u00A9 2025 The Kestrine Authors", 210, 27, 11},
        {"lblAbout", "About: https://kestrine.example.org/about.html", 237, 24, 11},
        {"lblSupport", "Support: https://kestrine.example.org/support.html", 261, 27, 11},
        {"lblEmail", "support@kestrine.example.org", 288, 26, 11},
    };
    // The labels are stacked with no gaps: each Top is the previous Top plus Height, for example
    // 142 + 36 = 178 and 178 + 32 = 210. Each label spans the full width of 351, under a picture
    // that fills rows 0 to 142.
    for (const auto& l : labels) {
      auto* label = w.About->findChild<QLabel*>(l.Name);
      QVERIFY(label);
      QCOMPARE(label->text(), l.Text);
      QCOMPARE(label->geometry(), QRect(0, l.Top, 351, l.Height));
      QCOMPARE(label->font().pixelSize(), l.PixelSize);
      QCOMPARE(label->alignment(), Qt::Alignment(Qt::AlignCenter));
    }
    auto* picture = w.About->findChild<QLabel*>("Image1");
    QCOMPARE(picture->geometry(), QRect(0, 0, 351, 142));
    QCOMPARE(picture->pixmap().size(), QSize(128, 128));
    QVERIFY(picture->pixmap().hasAlphaChannel());

    // Closing only hides it, for the next "About".
    w.About->close();
    QVERIFY(!w.About->isVisible());
    MenuItem(w, "About1")->trigger();
    QVERIFY(w.About->isVisible());
    QCOMPARE(w.Form.findChildren<TfrmAbout*>().size(), 1);
  }

  void eachLinkOpensItsAddress() {
    TWindow w;
    MenuItem(w, "OnlineHelp1")->trigger();
    MenuItem(w, "CheckForUpdate1")->trigger();
    MenuItem(w, "About1")->trigger();
    for (const char* name : {"lblProductName", "lblAbout", "lblSupport", "lblEmail", "lblVersion",
                             "lblCopyright", "Image1"}) {
      QTest::mouseClick(w.About->findChild<QLabel*>(name), Qt::LeftButton);
    }
    QCOMPARE(w.Dialogs.Opened, QStringList({
                                   "https://kestrine.example.org/user-guide/kestrine.html",
                                   "https://kestrine.example.org/kestrine.html",
                                   "https://kestrine.example.org/kestrine.html",
                                   "https://kestrine.example.org/about.html",
                                   "https://kestrine.example.org/support.html",
                                   "mailto: support@kestrine.example.org?subject=Kestrine",
                               }));
  }

  void theDesktopGetsAMailAddressWithoutTheBlank() {
    // Only the blank after the mail scheme is removed; an address without one is passed on
    // unchanged.
    QCOMPARE(DesktopAddress("mailto: support@kestrine.example.org?subject=Kestrine"),
             QString("mailto:support@kestrine.example.org?subject=Kestrine"));
    QCOMPARE(DesktopAddress("https://kestrine.example.org/about.html"),
             QString("https://kestrine.example.org/about.html"));
  }

  // A build without a vendor's site: help is the installed guide, updates are the package
  // manager's, and the about box shows only links that lead somewhere.
  void withoutAWebHostNoLinkLeadsNowhere() {
    // The first guide path never exists and the second is made only in the second pass. This shows
    // that a later candidate is used when an earlier one is missing.
    QTemporaryDir dir;
    const QString guide = dir.filePath("user-guide.html");
    TLinks links;
    links.GuidePaths = {dir.filePath("not-installed.html"), guide};
    for (const bool installed : {false, true}) {
      if (installed) {
        QFile file(guide);
        // Opening for writing creates the empty guide file, which is enough for it to count as
        // installed. The file closes when it goes out of scope.
        QVERIFY(file.open(QIODevice::WriteOnly));
      }
      TWindow w;
      w.Form.SetLinks(links);
      w.About->SetLinks(links);
      MenuItem(w, "OnlineHelp1")->trigger();
      MenuItem(w, "CheckForUpdate1")->trigger();
      MenuItem(w, "About1")->trigger();
      for (const char* name : {"lblProductName", "lblAbout", "lblSupport", "lblEmail"})
        QTest::mouseClick(w.About->findChild<QLabel*>(name), Qt::LeftButton);
      const QString address = QUrl::fromLocalFile(guide).toString();
      // With the guide present, help and two of the label clicks open its local file address.
      // Without it nothing opens, and help shows a notice instead.
      QCOMPARE(w.Dialogs.Opened,
               installed ? QStringList({address, address, address}) : QStringList());
      const QStringList notices = w.Dialogs.NoticeTexts();
      // The update item always gives a notice about the package manager. When the guide is
      // missing, the first notice names the first path that was looked for.
      QCOMPARE(notices.size(), installed ? 1 : 2);
      QVERIFY(notices.last().startsWith("Kestrine " KESTRINE_VERSION "\n"));
      QVERIFY(notices.last().contains("package manager"));
      if (!installed)
        QVERIFY2(notices.first().contains("not-installed.html"), qPrintable(notices.first()));
      QCOMPARE(w.About->findChild<QLabel*>("lblAbout")->text(),
               installed ? QString("About: Kestrine User Guide") : QString());
      QCOMPARE(w.About->findChild<QLabel*>("lblSupport")->text(), QString());
      QCOMPARE(w.About->findChild<QLabel*>("lblEmail")->text(), QString());
      QVERIFY(!w.About->findChild<QLabel*>("lblVersion")->text().isEmpty());
    }
  }

  // What this build was configured with: no placeholder host in the program.
  void theBuildsLinksAreItsSettings() {
    // TLinks::Built reads the build's settings, so the host must equal the configured macro and
    // must not be a placeholder.
    const TLinks links = TLinks::Built();
    QCOMPARE(links.WebHost, QString(KESTRINE_WEB_HOST));
    QVERIFY(!links.WebHost.contains("example"));
    QCOMPARE(links.GuidePaths.size(), 2);
  }

  void aRunGoesOnWhileTheBoxOpens() {
    TWindow w;
    const QString a = w.MakeSource("a.gif", {"1", "2", "3"});
    w.AddFiles({a});
    w.Click("Button6");
    // The hook runs inside the reverse loop. The menu trigger is queued so that it runs from the
    // event loop while frames are still being processed, not inside the hook itself.
    w.Reverser->DuringFrame = [&](const std::string&, int Frame) {
      if (Frame == 1) {
        QMetaObject::invokeMethod(
            &w.Form, [&] { MenuItem(w, "About1")->trigger(); }, Qt::QueuedConnection);
      }
    };
    w.Click("Button4");
    QVERIFY(w.About->isVisible());
    // The run must finish with the frames reversed and its success notice, even though the box
    // opened during it.
    QCOMPARE(w.Output(a), QString("3\n2\n1\n"));
    QCOMPARE(w.Dialogs.NoticeTexts(), QStringList({"Reverse Successfully"}));
  }

  // Last: it runs and leaves the application's event loop.
  void closingTheMainWindowEndsTheProgramWhileTheBoxIsOpen() {
    TWindow w;
    MenuItem(w, "About1")->trigger();
    QVERIFY(w.About->isVisible());
    // The close is queued so that it runs after exec has started the event loop.
    QTimer::singleShot(0, &w.Form, &QWidget::close);
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });  // would hang otherwise
    // An exit code of 0 means that closing the main window ended the loop by itself, with the
    // about box still open. The timer's code of 1 would mark a hang.
    QCOMPARE(QApplication::exec(), 0);
  }
};

QTEST_MAIN(AboutTest)
#include "about_test.moc"
