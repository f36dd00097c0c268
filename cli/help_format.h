// kestrine-cli's --help laid out for an 80-column terminal: the parser writes each description on
// one line however long it is.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

// Text broken at blanks into lines of at most Width characters (a longer word stands alone);
// the line breaks it has stay.
std::string WrapWords(const std::string& Text, size_t Width);

// Descriptions wrapped beside the option names and the program's description wrapped at the
// margin, all within Columns.
class THelpFormat : public CLI::Formatter {
 public:
  explicit THelpFormat(size_t Columns, size_t NameColumn);
  std::string make_option_desc(const CLI::Option* Option) const override;
  std::string make_description(const CLI::App* App) const override;

 private:
  size_t FColumns;
};
