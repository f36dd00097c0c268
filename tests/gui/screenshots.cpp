// Renders the main window, its menu, a message box and the about box with the real style, and
// saves each as a PNG in the folder given, for looking at them. Not a test:
//   xvfb-run -a build-debug/tests/gui/kestrine_screenshots OUT-FOLDER   (or: make screenshots)
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include "app/gui/Unit1.h"
#include "app/gui/UnitAbout.h"
#include "app/gui/appearance.h"
#include "app/gui/dialogs.h"
#include "fake_dialogs.h"

namespace {

// Runs the pending events twenty times, a fixed count rather than a wait, so that layouts, show
// events and repaints queued by the last step have happened before anything is grabbed.
void Settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

// Settles first, then renders the widget into a pixmap with grab() and writes it under Folder. The
// image format follows from the .png suffix of Name.
void Save(QWidget* Widget, const QString& Folder, const QString& Name) {
  Settle();
  Widget->grab().save(QDir(Folder).filePath(Name));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // With no argument, the images go to the current directory.
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  InitResources();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kestrine.png")));
  QApplication::setFont(WindowFont(11));
  TSystemDialogs system;
  // Ends with status 1 when the style cannot be set, so no image is ever taken in another style.
  if (!TStyleManager::TrySetStyle(QStringLiteral("Auric"), &system)) return 1;

  TFakeDialogs dialogs;
  TForm1 form(dialogs, std::make_unique<TFakeReverser>());
  auto* about = new TfrmAbout(dialogs, &form);
  form.SetAboutBox(about);
  form.show();
  Save(&form, folder, "main-empty.png");

  dialogs.FilesToOpen = {"/home/user/Pictures/gifs/kestrel-hover.gif",
                         "/home/user/Pictures/gifs/waves.gif",
                         "/home/user/Pictures/gifs/a file with a rather long name, from the "
                         "camera roll of last summer's trip.gif"};
  // The paths are put on the fake dialogs before Open is clicked. The list is then found by its
  // object name, and its first row is selected and focused so the shot shows a selection.
  form.findChild<QPushButton*>("Open")->click();
  auto* list = form.findChild<QTableWidget*>("ListView1");
  list->selectRow(0);
  list->setFocus();
  // The progress labels are written by hand, so the shot shows a run under way without one being
  // started.
  form.findChild<QLabel*>("lblReverseProgressGIFTips")
      ->setText("Reverse Progress:1/2   /home/user/Pictures/gifs/kestrel-hover.gif");
  form.findChild<QLabel*>("lblReverseProgressFrameTips")->setText("7/24Frame");
  Save(&form, folder, "main-window.png");

  // Opens the context menu at a fixed point in form coordinates. It is hidden after its shot so
  // that it does not cover the shots that follow.
  form.PopupMenu1()->popup(form.mapToGlobal(QPoint(589, 202)));
  Save(form.PopupMenu1(), folder, "menu.png");
  form.PopupMenu1()->hide();

  // The boxes are shown with show(), not exec(), so main carries on and can grab them. Each one is
  // hidden after its shot.
  QMessageBox box(QMessageBox::Question, "Kestrine", "Reverse selected item?",
                  QMessageBox::Yes | QMessageBox::No, &form);
  box.show();
  Save(&box, folder, "confirm.png");
  box.hide();

  QMessageBox failed(QMessageBox::Warning, "Kestrine",
                     "Reverse finished with errors: 1 of 2 files failed.\n\n"
                     "/home/user/Pictures/gifs/waves.gif: not a GIF file",
                     QMessageBox::Ok, &form);
  failed.show();
  Save(&failed, folder, "failed.png");
  failed.hide();

  QFileDialog browser(&form, "Select Directory", QDir::homePath());
  browser.setFileMode(QFileDialog::Directory);
  // DontUseNativeDialog keeps Qt's own dialog, drawn in the style set above, instead of a platform
  // dialog.
  browser.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly |
                     QFileDialog::DontUseNativeDialog);
  browser.show();
  Save(&browser, folder, "browser.png");
  browser.hide();

  // The about box was made with the form as its parent and handed over through SetAboutBox.
  // About1Click brings it up, and the pointer kept from its creation is what gets grabbed.
  form.About1Click();
  Save(about, folder, "about-box.png");
  // Returns without entering the event loop, since all drawing was driven by Settle.
  return 0;
}
