#include "app/core/output_name.h"

#include <filesystem>

#include "platform/animation_format.h"

std::string ReverseFileName(const std::string& SourceName, std::optional<TAnimationFormat> From,
                            std::optional<TAnimationFormat> Into) {
  const std::filesystem::path name = std::filesystem::path(SourceName).filename();
  if (!Into || (From && *From == *Into)) return "Reverse-" + name.string();
  // A name without an extension keeps all of itself; ".gif" alone is a name, not an extension.
  const std::string stem = name.has_stem() ? name.stem().string() : name.string();
  return "Reverse-" + stem + "." + FormatExtension(*Into);
}
