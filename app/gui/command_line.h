// The desktop program's command line: `kestrine [--faithful] [--pingpong] [--loop N|forever]
// [FILE|FOLDER...]`, `--help`, `--version`.
#pragma once

#include <QString>
#include <QStringList>

#include "app/core/output_choice.h"

enum class TStartAction { Open, Help, Version, Error };

struct TCommandLine {
  TStartAction Action = TStartAction::Open;
  // What to print for Help (stdout), Version (stdout) or Error (stderr).
  QString Text;
  // Files and folders to add to the list at start.
  QStringList Paths;
  // The output the menu starts with.
  TOutputChoice Choice;
};

// Arguments as the program got them, its own name first. Before the application object exists,
// Qt's own options (-platform, -style, ...) are still among them: with QtOptionsLeft they are
// passed over (with their values), so that any other unknown option is a usage error before
// anything needs a display.
TCommandLine ParseCommandLine(const QStringList& Arguments, bool QtOptionsLeft);
