// Where a source is opened: the one place that picks the reader of a file's format. Only GIFs
// are read for now; anything else is refused as not a GIF.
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
