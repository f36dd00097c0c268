/*
 * Turns the program's argument list into a TCommandLine: help text, version text, a usage error,
 * or the paths and output choice to start with. ParseCommandLine runs twice. The first run gets
 * the raw arguments with QtOptionsLeft, and WithoutQtOptions drops the options the application
 * object takes for itself, so they are not reported as unknown. The second run gets what the
 * application object leaves. Help and version are checked before the parse result. A bad --loop
 * value turns an otherwise good line into an error with no paths.
 */
#include "app/gui/command_line.h"

#include <QCommandLineParser>
#include <QSet>

namespace {

// The options the application object takes for itself (QGuiApplication, QApplication and the X11
// platform), with one dash or two, a value after a blank or after "=".
const QSet<QString>& QtOptionsWithValue() {
  static const QSet<QString> names = {
      QStringLiteral("platform"),      QStringLiteral("platformpluginpath"),
      QStringLiteral("platformtheme"), QStringLiteral("plugin"),
      QStringLiteral("qmljsdebugger"), QStringLiteral("qwindowgeometry"),
      QStringLiteral("qwindowicon"),   QStringLiteral("qwindowtitle"),
      QStringLiteral("session"),       QStringLiteral("display"),
      QStringLiteral("geometry"),      QStringLiteral("title"),
      QStringLiteral("icon"),          QStringLiteral("name"),
      QStringLiteral("style"),         QStringLiteral("stylesheet"),
      QStringLiteral("visual"),        QStringLiteral("ncols"),
      QStringLiteral("fontengine")};
  return names;
}
const QSet<QString>& QtFlags() {
  static const QSet<QString> names = {QStringLiteral("reverse"),     QStringLiteral("widgetcount"),
                                      QStringLiteral("testability"), QStringLiteral("nograb"),
                                      QStringLiteral("dograb"),      QStringLiteral("sync"),
                                      QStringLiteral("cmap")};
  return names;
}

// Arguments without Qt's own options, up to a "--" (after it every argument is a file).
QStringList WithoutQtOptions(const QStringList& Arguments) {
  QStringList kept;
  bool files = false;
  for (qsizetype i = 0; i < Arguments.size(); ++i) {
    const QString& argument = Arguments[i];
    // Several arguments are kept untouched: the program's name, anything after "--", anything
    // without a leading dash, and a lone "-".
    if (i == 0 || files || !argument.startsWith(QLatin1Char('-')) || argument.size() < 2) {
      kept << argument;
      continue;
    }
    // The "--" itself is kept so the parser also treats what follows as positional.
    if (argument == QStringLiteral("--")) {
      files = true;
      kept << argument;
      continue;
    }
    // Both "--style=x" and "-style" give the name "style": one or two dashes are stripped, then
    // anything from "=" on.
    QString name = argument.mid(argument.startsWith(QStringLiteral("--")) ? 2 : 1);
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    if (equals >= 0) name.truncate(equals);
    // A flag written with "=value" is not matched here. It falls through and is kept, so the
    // parser reports it.
    if (QtFlags().contains(name) && equals < 0) continue;
    if (QtOptionsWithValue().contains(name)) {
      // With no "=", the value is the next argument and is skipped too. If the option is last, i
      // passes the end and the loop stops.
      if (equals < 0) ++i;  // the value is the next argument
      continue;
    }
    // Any other dashed argument goes to the parser, which rejects it if unknown.
    kept << argument;
  }
  return kept;
}

}  // namespace

TCommandLine ParseCommandLine(const QStringList& Arguments, bool QtOptionsLeft) {
  QCommandLineParser parser;
  // "-reverse" (a Qt option) must not read as "-r -e -v".
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(
      QStringLiteral("Turns animated GIFs into reversed, forever-looping animated GIFs.\n"
                     "Files given are added to the list; a folder adds the GIF files in it."));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  // A hidden "-V" is a second way to ask for the version; it does not appear in the help text.
  QCommandLineOption versionV(QStringLiteral("V"));
  versionV.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(versionV);
  const QCommandLineOption faithful(
      QStringLiteral("faithful"),
      QStringLiteral("Start with \"Keep Timing and Transparency\" checked: the outputs play "
                     "exactly like the sources backwards (delays, transparency, loop count, "
                     "exact colours)."));
  const QCommandLineOption pingpong(
      QStringLiteral("pingpong"),
      QStringLiteral("Start with \"Ping-Pong\" checked: backwards, then forwards again."));
  const QCommandLineOption loop(
      QStringLiteral("loop"),
      QStringLiteral("Start with this loop count: N repeats stored (browsers play N + 1 times), "
                     "0 or \"forever\" for endlessly."),
      QStringLiteral("N|forever"));
  parser.addOptions({faithful, pingpong, loop});
  parser.addPositionalArgument(QStringLiteral("files"),
                               QStringLiteral("GIF files or folders to add to the list."),
                               QStringLiteral("[FILE|FOLDER...]"));

  TCommandLine line;
  // The parse result is consulted only after help and version, so a line marked with either gets
  // that answer first.
  const bool parsed = parser.parse(QtOptionsLeft ? WithoutQtOptions(Arguments) : Arguments);
  // The fuller help request is answered with the same text as plain help.
  if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
    line.Action = TStartAction::Help;
    line.Text = parser.helpText();
    // Without an application object the parser cannot know the program's name.
    line.Text.replace(QStringLiteral("<executable_name>"), QStringLiteral("kestrine"));
  } else if (parser.isSet(version) || parser.isSet(versionV)) {
    line.Action = TStartAction::Version;
    line.Text = QStringLiteral("Kestrine " KESTRINE_VERSION "\n");
  } else if (!parsed) {
    line.Action = TStartAction::Error;
    line.Text = QStringLiteral("kestrine: ") + parser.errorText() +
                QStringLiteral("\nTry 'kestrine --help' for more information.\n");
  } else {
    // Positional arguments are taken as given. Folders and files are told apart later, when the
    // window adds them.
    line.Paths = parser.positionalArguments();
    line.Choice.Faithful = parser.isSet(faithful);
    line.Choice.PingPong = parser.isSet(pingpong);
    // ParseLoopValue gets the choice built so far, and on success its result replaces the whole
    // choice. An empty optional means the value was refused, and the message then names the
    // accepted range.
    if (parser.isSet(loop)) {
      const QString value = parser.value(loop);
      const std::optional<TOutputChoice> choice = ParseLoopValue(value.toStdString(), line.Choice);
      if (!choice) {
        line.Action = TStartAction::Error;
        line.Text = QStringLiteral(
                        "kestrine: --loop takes a count from 0 to 65535 or "
                        "\"forever\", not \"") +
                    value + QStringLiteral("\"\nTry 'kestrine --help' for more information.\n");
        // Paths are cleared so that an error line never carries files to open.
        line.Paths.clear();
      } else {
        line.Choice = *choice;
      }
    }
  }
  return line;
}
