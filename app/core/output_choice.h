// The window's choice of output: the mode, ping-pong and the loop count, as its menu and its start
// options set it. It lives as long as the window; nothing of it is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/reverse_file.h"

enum class TLoopChoice {
  ModeDefault,  // the mode's own: forever in the default mode, the source's in the faithful one
  Forever,
  AsSource,
  Count,  // TOutputChoice::LoopCount repeats
};

struct TOutputChoice {
  bool Faithful = false;
  bool PingPong = false;
  TLoopChoice Loop = TLoopChoice::ModeDefault;
  int32_t LoopCount =
      0;  // with TLoopChoice::Count: the repeats stored (played LoopCount + 1 times)

  // Sets the mode, ping-pong and loop of Options; the rest of Options stays.
  void ApplyTo(TReverseOptions& Options) const;
  bool operator==(const TOutputChoice&) const = default;
};

// "forever" or a count of repeats 0..65535 ("0" is forever too); nothing for anything else.
std::optional<TOutputChoice> ParseLoopValue(const std::string& Text, TOutputChoice Choice);
