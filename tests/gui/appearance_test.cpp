// The built-in style, the resources and the window font.
#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QImage>
#include <QTest>

#include "app/gui/appearance.h"
#include "fake_dialogs.h"

class AppearanceTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { InitResources(); }

  void theAuricStyleIsBuiltIn() {
    TFakeDialogs dialogs;
    // A built-in style applies without notices and replaces the application's style sheet.
    QVERIFY(TStyleManager::TrySetStyle("Auric", &dialogs));
    QVERIFY(dialogs.Notices.empty());
    QVERIFY(qApp->styleSheet().contains("QPushButton"));
  }

  void aStyleThatCannotBeAppliedIsReportedAndStartUpGoesOn() {
    TFakeDialogs dialogs;
    qApp->setStyleSheet("QWidget { color: red; }");
    // A style that is not built in returns false, reports exactly one error naming the resource it
    // looked for, and leaves the earlier style sheet in place.
    QVERIFY(!TStyleManager::TrySetStyle("Onyx", &dialogs));
    QCOMPARE(dialogs.Notices.size(), size_t(1));
    QCOMPARE(dialogs.Notices[0].Kind, TNoticeKind::Error);
    QCOMPARE(dialogs.Notices[0].Text,
             QString("The style \"Onyx\" cannot be applied (:/styles/onyx.qss): it is not built "
                     "in."));
    QCOMPARE(qApp->styleSheet(), QString("QWidget { color: red; }"));
    // A null dialogs pointer means no notice is shown, so the count stays at one.
    QVERIFY(!TStyleManager::TrySetStyle("Onyx", nullptr));  // and silently when not asked to show
    QCOMPARE(dialogs.Notices.size(), size_t(1));
  }

  void theIconIsA128PixelImageWithTransparency() {
    QImage icon(":/icons/kestrine.png");
    QCOMPARE(icon.size(), QSize(128, 128));
    QVERIFY(icon.hasAlphaChannel());
    // The corner pixel is fully transparent and the centre pixel is fully opaque.
    QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(icon.pixel(64, 64)), 255);
  }

  void windowsUseTahomaWhereItIsInstalled() {
    // The pixel size is set whether or not the font is found. The family is checked only where the
    // font file exists, and the test is skipped otherwise.
    const QFont font = WindowFont(11);
    QCOMPARE(font.pixelSize(), 11);
    if (!QFile::exists("/usr/share/wine/fonts/tahoma.ttf")) {
      QSKIP("Tahoma is not installed (fonts-wine)");
    }
    QCOMPARE(QFontInfo(font).family(), QString("Tahoma"));
  }
};

QTEST_MAIN(AppearanceTest)
#include "appearance_test.moc"
