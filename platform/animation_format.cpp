/*
 * Tells a GIF, PNG or WebP apart by its leading signature bytes and, for PNG and WebP, whether it
 * is animated. It works either on a buffer (KindOfBytes) or on a file (KindOfFile). Both share the
 * signature tests and PngKind, which walks chunk headers through a callback, so the same walk
 * reads from memory or by pread at file offsets. The tests run in a fixed order (GIF, WebP, then
 * PNG), and input matching none is Other. The remaining functions map kinds to animation formats,
 * and formats to extensions, display names and parsed text.
 */
#include "platform/animation_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/file_handle.h"

namespace {

// The eight bytes a PNG file opens with, compared whole, so an input shorter than 8 bytes never
// matches.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Reads four bytes most significant first, the order PNG chunk lengths are stored in; e.g. 00 00
// 00 0D gives 13.
uint32_t BigEndian32(const uint8_t* P) {
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

// Size is tested first, so memcmp never reads past an input shorter than six bytes; both header
// versions count as GIF.
bool IsGif(const uint8_t* Data, size_t Size) {
  return Size >= 6 && (std::memcmp(Data, "GIF87a", 6) == 0 || std::memcmp(Data, "GIF89a", 6) == 0);
}
bool IsPng(const uint8_t* Data, size_t Size) {
  return Size >= 8 && std::memcmp(Data, kPngSignature, 8) == 0;
}
// A RIFF container whose form type at bytes 8 to 11 is WEBP; the RIFF size at bytes 4 to 7 is not
// checked.
bool IsWebP(const uint8_t* Data, size_t Size) {
  return Size >= 12 && std::memcmp(Data, "RIFF", 4) == 0 && std::memcmp(Data + 8, "WEBP", 4) == 0;
}

// A WebP's first chunk: "VP8X" with the animation flag (bit 1 of its first byte) set.
TFileKind WebPKind(const uint8_t* Data, size_t Size) {
  // Byte 20 is the first byte of the VP8X payload: 12 bytes of RIFF header, then 4 of chunk type
  // and 4 of chunk length. Input shorter than 21 bytes, or a first chunk other than VP8X, counts
  // as still.
  const bool animated =
      Size >= 21 && std::memcmp(Data + 12, "VP8X", 4) == 0 && (Data[20] & 0x02) != 0;
  return animated ? TFileKind::AnimatedWebP : TFileKind::StillWebP;
}

// Reads the chunk header (length and type, 8 bytes) at Offset; false past the end.
using TChunkRead = bool (*)(const void* Context, uint64_t Offset, uint8_t Header[8]);

// Starts just past the signature and steps by 12 plus the declared length (length, type and CRC
// fields around the data); e.g. an IHDR of length 13 moves the offset from 8 to 33. The walk ends
// as still at the first IDAT or IEND, when Read fails, or after the chunk limit.
TFileKind PngKind(const void* Context, TChunkRead Read) {
  // A PNG's chunks up to its first image data are few and small; a file of thousands of empty
  // chunks before it is not worth reading on.
  constexpr int kChunkLimit = 4096;
  uint64_t offset = 8;
  uint8_t header[8];
  for (int i = 0; i < kChunkLimit && Read(Context, offset, header); ++i) {
    if (std::memcmp(header + 4, "acTL", 4) == 0) return TFileKind::AnimatedPng;
    if (std::memcmp(header + 4, "IDAT", 4) == 0 || std::memcmp(header + 4, "IEND", 4) == 0) break;
    offset += 12 + uint64_t(BigEndian32(header));
  }
  return TFileKind::StillPng;
}

struct TBytes {
  const uint8_t* Data;
  size_t Size;
};

}  // namespace

TFileKind KindOfBytes(const uint8_t* Data, size_t Size) {
  if (IsGif(Data, Size)) return TFileKind::Gif;
  if (IsWebP(Data, Size)) return WebPKind(Data, Size);
  if (!IsPng(Data, Size)) return TFileKind::Other;
  const TBytes bytes{Data, Size};
  return PngKind(&bytes, [](const void* Context, uint64_t Offset, uint8_t Header[8]) {
    const TBytes& b = *static_cast<const TBytes*>(Context);
    // Compares by subtraction so Offset + 8 is never formed; a header that does not lie wholly
    // inside the buffer ends the walk.
    if (Offset > b.Size || b.Size - Offset < 8) return false;
    std::memcpy(Header, b.Data + Offset, 8);
    return true;
  });
}

TFileKind KindOfFile(const std::string& Path) {
  // O_NONBLOCK keeps the open from waiting when the path names a FIFO with no writer.
  TFileHandle file(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.Valid()) return TFileKind::Other;
  uint8_t head[32];
  // 32 bytes reach the WebP flag at byte 20; a shorter file gives fewer, and each signature test
  // checks Size itself.
  const ssize_t got = ::pread(file.Get(), head, sizeof head, 0);
  if (got <= 0) return TFileKind::Other;
  const size_t size = size_t(got);
  if (IsGif(head, size)) return TFileKind::Gif;
  if (IsWebP(head, size)) return WebPKind(head, size);
  if (!IsPng(head, size)) return TFileKind::Other;
  const int fd = file.Get();
  // Chunk headers past the first 32 bytes are read from the file, one 8-byte pread each, while the
  // handle is still open; a short read ends the walk as still.
  return PngKind(&fd, [](const void* Context, uint64_t Offset, uint8_t Header[8]) {
    const int descriptor = *static_cast<const int*>(Context);
    return ::pread(descriptor, Header, 8, off_t(Offset)) == 8;
  });
}

// Still PNG, still WebP and Other all give none, so only the three animated kinds have a format.
std::optional<TAnimationFormat> AnimationFormat(TFileKind Kind) {
  switch (Kind) {
    case TFileKind::Gif:
      return TAnimationFormat::Gif;
    case TFileKind::AnimatedPng:
      return TAnimationFormat::Png;
    case TFileKind::AnimatedWebP:
      return TAnimationFormat::WebP;
    default:
      return std::nullopt;
  }
}

// Gif falls to the default branch, so any value other than Png and WebP also yields gif.
const char* FormatExtension(TAnimationFormat Format) {
  switch (Format) {
    case TAnimationFormat::Png:
      return "png";
    case TAnimationFormat::WebP:
      return "webp";
    default:
      return "gif";
  }
}

const char* FormatName(TAnimationFormat Format) {
  switch (Format) {
    case TAnimationFormat::Png:
      return "APNG";
    case TAnimationFormat::WebP:
      return "WebP";
    default:
      return "GIF";
  }
}

// Each character goes through unsigned char, so bytes above 127 do not reach tolower as negative
// values; e.g. "APNG" becomes "apng" and gives Png. Whitespace is not trimmed, so " gif" gives
// none.
std::optional<TAnimationFormat> ParseFormat(const std::string& Text) {
  std::string lower = Text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char C) { return char(std::tolower(C)); });
  if (lower == "gif") return TAnimationFormat::Gif;
  if (lower == "png" || lower == "apng") return TAnimationFormat::Png;
  if (lower == "webp") return TAnimationFormat::WebP;
  return std::nullopt;
}
