// Text from outside (file names, the causes that quote them) made safe to print on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text with every control character (C0, DEL, C1) and every byte that is not part of valid UTF-8
// written as an escape: \n, \t, \x1b, \xff, \u009b; a backslash doubles, so that an escape can
// always be told from the name's own characters. The result is one printable line.
std::string TerminalText(std::string_view Text);

// The first Columns characters (code points) of Text, never cutting one in two.
std::string TerminalPrefix(std::string_view Text, size_t Columns);
