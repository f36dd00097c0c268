/*
 * Wraps the parser's help text: WrapWords breaks each input line at blanks and keeps existing
 * breaks, option descriptions get the width beside the name column, the program's description the
 * full width.
 */
#include "cli/help_format.h"

#include <sstream>

std::string WrapWords(const std::string& Text, size_t Width) {
  std::string out;
  std::istringstream lines(Text);
  bool firstLine = true;
  for (std::string line; std::getline(lines, line);) {
    if (!firstLine) out += '\n';
    firstLine = false;
    std::istringstream words(line);
    size_t used = 0;
    for (std::string word; words >> word;) {
      // A break comes only after a word already on the line, so an overlong word stands alone:
      // Width 5 turns "ab verylong" into "ab\nverylong".
      if (used && used + 1 + word.size() > Width) {
        out += '\n';
        used = 0;
      } else if (used) {
        out += ' ';
        ++used;
      }
      out += word;
      used += word.size();
    }
  }
  return out;
}

THelpFormat::THelpFormat(size_t Columns, size_t NameColumn) : FColumns(Columns) {
  column_width(NameColumn);
}

std::string THelpFormat::make_option_desc(const CLI::Option* Option) const {
  return WrapWords(CLI::Formatter::make_option_desc(Option), FColumns - get_column_width());
}

std::string THelpFormat::make_description(const CLI::App* App) const {
  const std::string text = CLI::Formatter::make_description(App);
  return text.empty() ? text : WrapWords(text, FColumns) + "\n\n";
}
