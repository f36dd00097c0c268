#include "app/gui/command_line.h"

#include <QCommandLineParser>

TCommandLine ParseCommandLine(const QStringList& Arguments, bool QtOptionsLeft) {
  QCommandLineParser parser;
  // "-reverse" (a Qt option) must not read as "-r -e -v".
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(
      QStringLiteral("Turns animated GIFs into reversed, forever-looping animated GIFs.\n"
                     "Files given are added to the list; a folder adds the GIF files in it."));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("files"),
                               QStringLiteral("GIF files or folders to add to the list."),
                               QStringLiteral("[FILE|FOLDER...]"));

  TCommandLine line;
  const bool parsed = parser.parse(Arguments);
  if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
    line.Action = TStartAction::Help;
    line.Text = parser.helpText();
    // Without an application object the parser cannot know the program's name.
    line.Text.replace(QStringLiteral("<executable_name>"), QStringLiteral("kestrine"));
  } else if (parser.isSet(version)) {
    line.Action = TStartAction::Version;
    line.Text = QStringLiteral("Kestrine " KESTRINE_VERSION "\n");
  } else if (!parsed && !QtOptionsLeft) {
    line.Action = TStartAction::Error;
    line.Text = QStringLiteral("kestrine: ") + parser.errorText() +
                QStringLiteral("\nTry 'kestrine --help' for more information.\n");
  } else {
    line.Paths = parser.positionalArguments();
  }
  return line;
}
