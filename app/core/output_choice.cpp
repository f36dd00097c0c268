/*
 * Maps the window's output choice onto the reversal options and parses a typed loop value into a
 * choice.
 */
#include "app/core/output_choice.h"

#include <charconv>

void TOutputChoice::ApplyTo(TReverseOptions& Options) const {
  Options.Mode = Faithful ? TOutputMode::Faithful : TOutputMode::WholeFrames;
  Options.PingPong = PingPong;
  // Both loop fields are cleared first, so an earlier choice never lingers and ModeDefault leaves
  // neither set.
  Options.LoopOverride.reset();
  Options.LoopAsSource = false;
  switch (Loop) {
    case TLoopChoice::ModeDefault:
      break;
    case TLoopChoice::Forever:
      Options.LoopOverride = 0;
      break;
    case TLoopChoice::AsSource:
      Options.LoopAsSource = true;
      break;
    case TLoopChoice::Count:
      Options.LoopOverride = LoopCount;
      break;
  }
}

std::optional<TOutputChoice> ParseLoopValue(const std::string& Text, TOutputChoice Choice) {
  if (Text == "forever") {
    Choice.Loop = TLoopChoice::Forever;
    return Choice;
  }
  uint32_t count = 0;
  const char* end = Text.data() + Text.size();
  const auto [rest, error] = std::from_chars(Text.data(), end, count);
  // Empty text, a sign, trailing characters such as "3x", or values over 65535 give nothing.
  if (Text.empty() || error != std::errc() || rest != end || count > 65535) return std::nullopt;
  // "0" becomes Forever with LoopCount 0.
  Choice.Loop = count == 0 ? TLoopChoice::Forever : TLoopChoice::Count;
  Choice.LoopCount = int32_t(count);
  return Choice;
}
