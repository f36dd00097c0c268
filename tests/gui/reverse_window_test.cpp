// The main window with its own reversal engine: the PNG encoder found at creation carries every
// frame through the scratch PNG.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstring>

#include "app/gui/Unit1.h"
#include "fake_dialogs.h"
#include "gif/gif_model.h"
#include "platform/imaging.h"

namespace {

// Clicks "Cancel Reverse" once, as soon as the frame label shows the setup walk's note.
class TCancelAtTheWalk : public QObject {
 public:
  TCancelAtTheWalk(QLabel* Label, QPushButton* Cancel) : FLabel(Label), FCancel(Cancel) {
    Label->installEventFilter(this);
  }
  bool Clicked = false;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Watched == FLabel && Event->type() == QEvent::Paint && !Clicked &&
        FLabel->text().endsWith(", reading them all first")) {
      Clicked = true;
      QMetaObject::invokeMethod(
          FCancel, [this] { QTest::mouseClick(FCancel, Qt::LeftButton); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  QLabel* FLabel;
  QPushButton* FCancel;
};

}  // namespace

class ReverseWindowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theWindowsEngineConvertsWithThePngEncoderItFound() {
    TFakeDialogs dialogs;
    TForm1 form(dialogs, nullptr);
    TClsid png{};
    std::memcpy(png.data(), &KestrinePngEncoderClsid, png.size());
    QCOMPARE(form.PngEncoderClsid(), png);

    // Three frames of one colour each: red, green, blue.
    QTemporaryDir dir;
    const std::string source = QDir(dir.path()).filePath("rgb.gif").toStdString();
    {
      TGIFImage gif;
      for (TColor colour : {TColor(0x0000FF), TColor(0x00FF00), TColor(0xFF0000)}) {
        TBitmap frame;
        frame.SetPixelFormat(pf24bit);
        frame.SetSize(4, 3);
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x) {
            uint8_t* p = frame.ScanLine(y) + x * 3;
            p[0] = uint8_t(colour >> 16), p[1] = uint8_t(colour >> 8), p[2] = uint8_t(colour);
          }
        gif.Add(&frame);
      }
      gif.SaveToFile(source);
    }

    const TReverseResult result = form.ReverseFile(QString::fromStdString(source), dir.path());
    QCOMPARE(int(result.Outcome), int(TReverseOutcome::Converted));
    QCOMPARE(form.findChild<QLabel*>("lblReverseProgressFrameTips")->text(), QString("3/3Frame"));
    TGPImage output(result.OutputPath);
    QCOMPARE(output.GetFrameCount(FrameDimensionTime), 3u);
    const uint32_t blue = 0xFF0000FF, green = 0xFF00FF00, red = 0xFFFF0000;  // 0xAARRGGBB
    const uint32_t expected[] = {blue, green, red};
    for (uint32_t k = 0; k < 3; ++k) {
      QCOMPARE(output.SelectActiveFrame(FrameDimensionTime, k), Ok);
      uint32_t pixel = 0;
      std::memcpy(&pixel, output.FrameBits(), 4);  // blue, green, red, alpha bytes
      QCOMPARE(pixel, expected[k]);
    }
  }

  // The faithful mode's setup walk reads every frame before the first is written, with no frame
  // to stop at: the label says what is happening, a cancel then ends the run with its notice,
  // and nothing is written.
  void aCancelDuringTheSetupWalkWritesNothing() {
    TFakeDialogs dialogs;
    TForm1 form(dialogs, nullptr);
    form.SetProgressInterval(std::chrono::milliseconds(0));  // every text drawn
    form.show();
    QTemporaryDir out;
    form.PopupMenu1()->findChild<QAction*>("KeepTiming1")->trigger();
    dialogs.FilesToOpen = {QStringLiteral(KESTRINE_SOURCE_DIR "/samples/colourful.gif")};
    dialogs.FolderToPick = out.path();
    TCancelAtTheWalk canceller(form.findChild<QLabel*>("lblReverseProgressFrameTips"),
                               form.findChild<QPushButton*>("Button7"));
    QTest::mouseClick(form.findChild<QPushButton*>("Open"), Qt::LeftButton);
    QTest::mouseClick(form.findChild<QPushButton*>("Button6"), Qt::LeftButton);
    QTest::mouseClick(form.findChild<QPushButton*>("Button4"), Qt::LeftButton);
    QVERIFY(canceller.Clicked);
    QCOMPARE(dialogs.Questions, QStringList({"Reverse selected item?", "Cancel Reverse?"}));
    QCOMPARE(dialogs.NoticeTexts(), QStringList({"Reverse Cancel"}));
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
  }
};

QTEST_MAIN(ReverseWindowTest)
#include "reverse_window_test.moc"
