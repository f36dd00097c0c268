// Start-up: the application object, the "Auric" style, the main window, then the hidden about box.
#include <QApplication>
#include <QIcon>

#include "app/gui/Unit1.h"
#include "app/gui/UnitAbout.h"
#include "app/gui/appearance.h"
#include "app/gui/dialogs.h"

int main(int argc, char** argv) {
  // The image decoder is a plain library here: it needs no start-up or shut-down.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrine"));
  QApplication::setApplicationVersion(QStringLiteral(KESTRINE_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("kestrine"));
  InitResources();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kestrine.png")));
  QApplication::setFont(WindowFont(11));

  TSystemDialogs dialogs;
  TStyleManager::TrySetStyle(QStringLiteral("Auric"), &dialogs);

  TForm1 Form1(dialogs, nullptr);
  // Owned by the main window, so it goes with it and never keeps the program alive on its own.
  auto* frmAbout = new TfrmAbout(dialogs, &Form1);
  Form1.SetAboutBox(frmAbout);

  Form1.show();
  return app.exec();
}
