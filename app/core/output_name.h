// The name a reversal writes: "Reverse-" + the source's file name, or, written in another format
// than the source's, "Reverse-" + the name without its extension + that format's extension.
#pragma once

#include <optional>
#include <string>

#include "platform/frame_source.h"

// From: the source's format, when known; Into: the output's, none for the source's own.
std::string ReverseFileName(const std::string& SourceName, std::optional<TAnimationFormat> From,
                            std::optional<TAnimationFormat> Into);
