/*
 * Parses command-line option values (sizes with binary units, whole counts and decimal factors);
 * each reader returns an empty string and sets Value, or returns a one-line reason and leaves
 * Value untouched. ReadSize and ReadFactor share NumberEnd's rule for what counts as a number.
 * SizeOptionText turns a byte count back into text that ReadSize accepts, in the largest unit that
 * divides it evenly.
 */
#include "cli/option_values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

char Lower(char C) {
  // ASCII only: adds 32 to an upper-case letter so unit matching ignores case.
  return C >= 'A' && C <= 'Z' ? char(C + 32) : C;
}

// Digits with at most one decimal point and a digit somewhere: "2", "1.5", ".5", "3.". Returns
// where the number ends, or 0 when Text does not start with one.
size_t NumberEnd(const std::string& Text) {
  size_t i = 0, digits = 0;
  bool point = false;
  for (; i < Text.size(); ++i) {
    if (IsDigit(Text[i]))
      ++digits;
    else if (Text[i] == '.' && !point)
      point = true;
    else
      break;
  }
  // A lone "." has no digit and yields 0, so it is refused as a number.
  return digits ? i : 0;
}

}  // namespace

std::string ReadSize(const std::string& Text, int64_t Least, int64_t Most, int64_t& Value) {
  const std::string expected = "expected a size such as 512M, 1.5G or 2GiB";
  const size_t end = NumberEnd(Text);
  if (end == 0) return expected;
  std::string unit;
  // Everything after the number is taken as the unit, lowercased; "1.5G" gives end 3 and unit "g".
  for (size_t i = end; i < Text.size(); ++i) unit += Lower(Text[i]);
  double scale = 1;
  if (unit == "k" || unit == "kib")
    scale = 1024.0;
  else if (unit == "m" || unit == "mib")
    scale = 1024.0 * 1024;
  else if (unit == "g" || unit == "gib")
    scale = 1024.0 * 1024 * 1024;
  else if (!unit.empty())
    return expected + " (K, M and G count 1024s)";
  // At most a few dozen digits make sense; more are refused as too large below.
  const double bytes = std::floor(std::strtod(Text.substr(0, end).c_str(), nullptr) * scale);
  // Trace: "1.5G" is floor(1.5 × 1073741824) = 1610612736 bytes. The limits are shown in whole M
  // and G, rounded down by the shifts.
  if (bytes < double(Least))
    return "too small: at least " + std::to_string(Least >> 20) + "M" +
           (unit.empty() ? " (a number alone counts bytes)" : "");
  if (bytes > double(Most)) return "too large: at most " + std::to_string(Most >> 30) + "G";
  Value = int64_t(bytes);
  return "";
}

std::string ReadCount(const std::string& Text, uint64_t Least, uint64_t Most, uint64_t& Value) {
  const std::string expected =
      "expected a whole number from " + std::to_string(Least) + " to " + std::to_string(Most);
  // More than 20 digits cannot fit in 64 bits.
  if (Text.empty() || Text.size() > 20) return expected;
  uint64_t value = 0;
  for (char c : Text) {
    if (!IsDigit(c)) return expected;
    const uint64_t digit = uint64_t(c - '0');
    // The check comes before multiplying, so value * 10 + digit never wraps past UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return expected;
    value = value * 10 + digit;
  }
  if (value < Least || value > Most) return expected;
  Value = value;
  return "";
}

std::string ReadFactor(const std::string& Text, double Least, double Most, double& Value) {
  char least[32], most[32];
  std::snprintf(least, sizeof least, "%g", Least);
  std::snprintf(most, sizeof most, "%g", Most);
  const std::string expected = std::string("expected a factor from ") + least + " to " + most +
                               ", such as 2 (twice as fast) or 0.5 (half as fast)";
  if (Text.size() > 32 || NumberEnd(Text) != Text.size()) return expected;
  const double value = std::strtod(Text.c_str(), nullptr);
  // Written negated so that a NaN, which fails every comparison, is also refused.
  if (!(value >= Least && value <= Most)) return expected;
  Value = value;
  return "";
}

std::string SizeOptionText(int64_t Bytes) {
  // Units are tried largest first: 1610612736 is not a whole G but is 1536M. Zero, or any count
  // below 1K, comes back as plain bytes.
  for (const auto& [unit, size] :
       {std::pair{"G", int64_t(1) << 30}, std::pair{"M", int64_t(1) << 20},
        std::pair{"K", int64_t(1) << 10}})
    if (Bytes >= size && Bytes % size == 0) return std::to_string(Bytes / size) + unit;
  return std::to_string(Bytes);
}
