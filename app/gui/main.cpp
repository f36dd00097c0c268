// Start-up: the command line, the application object, the "Auric" style, the main window, then
// the hidden about box.
#include <QApplication>
#include <QIcon>
#include <cstdio>

#include "app/gui/Unit1.h"
#include "app/gui/UnitAbout.h"
#include "app/gui/appearance.h"
#include "app/gui/command_line.h"
#include "app/gui/dialogs.h"
#include "platform/system.h"

namespace {

// Help, version and usage errors are answered on the terminal, before anything needs a display.
int Answer(const TCommandLine& Line) {
  const QByteArray text = Line.Text.toLocal8Bit();
  std::fputs(text.constData(), Line.Action == TStartAction::Error ? stderr : stdout);
  return Line.Action == TStartAction::Error ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  KeepFreedMemoryForReuse();
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const TCommandLine early = ParseCommandLine(arguments, true);
  if (early.Action != TStartAction::Open) return Answer(early);

  // The image decoder is a plain library here: it needs no start-up or shut-down.
  QApplication app(argc, argv);
  // Qt has taken its own options out now: what is left reads as before.
  const TCommandLine line = ParseCommandLine(QApplication::arguments(), false);
  if (line.Action != TStartAction::Open) return Answer(line);

  QApplication::setApplicationName(QStringLiteral("Kestrine"));
  QApplication::setApplicationVersion(QStringLiteral(KESTRINE_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral(KESTRINE_APP_ID));
  InitResources();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kestrine.png")));
  QApplication::setFont(WindowFont(11));

  TSystemDialogs dialogs;
  TStyleManager::TrySetStyle(QStringLiteral("Auric"), &dialogs);

  TForm1 Form1(dialogs, nullptr);
  // Owned by the main window, so it goes with it and never keeps the program alive on its own.
  auto* frmAbout = new TfrmAbout(dialogs, &Form1);
  Form1.SetAboutBox(frmAbout);

  Form1.SetOutputChoice(line.Choice);
  Form1.show();
  // After show, so that a notice about a folder that gave nothing stands over the window.
  Form1.AddPaths(line.Paths);
  return app.exec();
}
