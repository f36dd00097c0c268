/*
 * Makes text safe to print by walking it one UTF-8 sequence at a time: Utf8Length checks each
 * sequence and decodes its code point, and both TerminalText and TerminalPrefix step forward with
 * it, moving one byte when no valid sequence starts there.
 */
#include "cli/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence starting at Text[At], or 0 when none starts there
// (stray continuation bytes, overlong forms, surrogates, code points beyond U+10FFFF, cuts).
size_t Utf8Length(std::string_view Text, size_t At, uint32_t& CodePoint) {
  const auto byte = [&](size_t I) { return uint8_t(Text[I]); };
  const uint8_t lead = byte(At);
  size_t length;
  uint32_t minimum;
  if (lead < 0x80) {
    CodePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, CodePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, CodePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, CodePoint = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid.
  if (At + length > Text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(At + i) & 0xC0) != 0x80) return 0;
    CodePoint = CodePoint << 6 | (byte(At + i) & 0x3F);
  }
  // Catches overlong forms the lead did not reveal: E0 80 80 decodes to 0, below 0x800, and gives
  // 0.
  if (CodePoint < minimum || CodePoint > 0x10FFFF || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

std::string TerminalText(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  char hex[8];
  for (size_t i = 0; i < Text.size();) {
    uint32_t c = 0;
    const size_t length = Utf8Length(Text, i, c);
    if (length == 0) {
      // Only the first byte is escaped, so the byte after it gets its own chance to start a valid
      // sequence.
      std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(uint8_t(Text[i])));
      out += hex;
      ++i;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(c));
          out += hex;
        } else if (c >= 0x80 && c <= 0x9F) {
          std::snprintf(hex, sizeof hex, "\\u%04x", unsigned(c));
          out += hex;
        } else {
          // The original bytes are copied unchanged.
          out.append(Text.substr(i, length));
        }
    }
    i += length;
  }
  return out;
}

std::string TerminalPrefix(std::string_view Text, size_t Columns) {
  size_t end = 0;
  for (size_t count = 0; end < Text.size() && count < Columns; ++count) {
    uint32_t c = 0;
    const size_t length = Utf8Length(Text, end, c);
    // An invalid byte counts as one character: for C3 A9 78 with Columns 1, the prefix is the two
    // bytes of U+00E9.
    end += length ? length : 1;
  }
  return std::string(Text.substr(0, end));
}
