// Where a source is opened: the one place that picks the reader of a file's format, told by its
// bytes (animation_format.h): GIFs by the GIF decoder, animated PNGs by the APNG reader and
// animated WebPs by the WebP reader, the last two walked backwards by the replay walk. A still
// PNG or WebP is refused as a still image; anything else as not an animation this build reads.
// The web build reads GIFs only (KESTRINE_OTHER_FORMATS 0) and says so of the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/frame_source.h"

struct TOpenedSource {
  std::unique_ptr<IFrameSource> Source;  // null when the source cannot be opened
  TFailure Failure;                      // why not: its cause, not the file
};

// The source of a file (UTF-8 name), its first frame selected, within Limits.
TOpenedSource OpenFrameSource(const std::string& FileName, const TSourceLimits& Limits);
// The same of a file's bytes, taken over and charged to the budget as the file's bytes.
TOpenedSource OpenFrameSource(std::vector<uint8_t>&& Bytes, const TSourceLimits& Limits);
