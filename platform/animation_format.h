// Which kind of image a file holds, told by its first bytes, never by its name: a GIF, an
// animated or still PNG, an animated or still WebP, or something else. The reversal picks its
// reader by it, and a folder's expansion leaves still images out (a folder of screenshots must not
// turn into copies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/frame_source.h"

enum class TFileKind { Gif, AnimatedPng, StillPng, AnimatedWebP, StillWebP, Other };

// From the file's bytes. A PNG is animated when an animation control chunk (acTL) comes before
// the first image data (IDAT), as the format demands; one whose chunks end or break before
// either counts as still. A WebP is animated when its extended header (VP8X) sets the animation
// flag.
TFileKind KindOfBytes(const uint8_t* Data, size_t Size);
// The same, reading only the file's header and the chunk headers before a PNG's image data.
// Other when the file cannot be read.
TFileKind KindOfFile(const std::string& Path);

// The animation format of a kind; none for still images and others.
std::optional<TAnimationFormat> AnimationFormat(TFileKind Kind);
// The extension an output of Format takes, without the dot ("gif", "png", "webp").
const char* FormatExtension(TAnimationFormat Format);
// The format's name in messages ("GIF", "APNG", "WebP").
const char* FormatName(TAnimationFormat Format);
// "gif", "webp", "png" (any case; "apng" too) as a format; none for anything else.
std::optional<TAnimationFormat> ParseFormat(const std::string& Text);
