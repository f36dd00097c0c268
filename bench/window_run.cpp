// The main window run offscreen as a user would: the files given are opened, all selected and
// reversed into the folder given, with the menu's output choice from the start options.
//   window_run [--faithful] [--pingpong] [--loop N|forever] OUT_DIR FILE...
// Prints the run's seconds (from "Reverse Selected" to the end notice; the program's start-up left
// out); exit status 0 when the end notice is "Reverse Successfully". For bench/window.sh, which
// times it beside kestrine-cli.
#include <QApplication>
#include <chrono>
#include <cstdio>

#include "app/gui/Unit1.h"
#include "app/gui/command_line.h"
#include "app/gui/dialogs.h"
#include "platform/system.h"

namespace {

// A user who answers Yes, opens the files given and picks the folder given.
class TScriptedUser : public IDialogs {
 public:
  QStringList Files;
  QString Folder;
  QString LastNotice;
  bool Confirm(QWidget*, const QString&) override { return true; }
  void Notify(QWidget*, const QString& Text, TNoticeKind) override { LastNotice = Text; }
  QStringList OpenFiles(QWidget*, const QString&) override { return Files; }
  QString BrowseFolder(QWidget*, const QString&) override { return Folder; }
  void ShellOpen(const QString&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  KeepFreedMemoryForReuse();  // as the program's own start-up does
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const TCommandLine line = ParseCommandLine(QApplication::arguments(), false);
  if (line.Action != TStartAction::Open || line.Paths.size() < 2) {
    std::fputs("usage: window_run [--faithful] [--pingpong] [--loop N|forever] OUT_DIR FILE...\n",
               stderr);
    return 2;
  }
  TScriptedUser user;
  user.Folder = line.Paths.first();
  user.Files = line.Paths.mid(1);
  TForm1 form(user, nullptr);
  form.SetOutputChoice(line.Choice);
  form.OpenClick();
  form.Button6Click();
  const auto start = std::chrono::steady_clock::now();
  form.Button4Click();
  std::printf("%.3f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (user.LastNotice == QStringLiteral("Reverse Successfully")) return 0;
  std::fprintf(stderr, "window_run: %s\n", user.LastNotice.toLocal8Bit().constData());
  return 1;
}
