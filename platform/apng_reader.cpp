/*
 * Loads an animated PNG into memory, walks its chunks once to record each frame's control values
 * and where its data lies, and composes frames onto a BGRA canvas on demand. LoadFile, LoadMemory
 * and LoadBytes fill FBytes and call Parse, which checks chunk order, sequence numbers, checksums
 * and limits; Allocate then charges and sizes the buffers, and Select(0) composes the first frame.
 * Each frame is decoded by feeding libpng, through TDecoder, a small PNG stream: a made IHDR, the
 * shared PLTE and tRNS, and the frame's data chunks renamed IDAT. Select composes forward from the
 * current frame, or from frame 0 on a cleared canvas, applying each dispose and blend op. Large
 * buffers are charged to a budget account before they are taken, and Clear releases them all.
 */
#include "platform/apng_reader.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "platform/file_handle.h"
#include "platform/size_text.h"

// libpng reports errors by longjmp: every libpng call is made inside plain functions whose frames
// hold no object with a destructor (DecodeCore), on a context the caller owns and destroys.

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Chunk lengths above 2^31 - 1 are outside the PNG format; NextChunk reports them as TooLong.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
// An acTL frame count of 0, or one above this, makes the file a still image.
constexpr uint32_t kMaxDeclaredFrames = 0x7FFFFFFF;

// fcTL dispose ops: leave the canvas as drawn, clear the frame's region to transparent black, or
// restore the region to what it held before the frame.
enum : uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
// fcTL blend ops: replace the region's pixels, or composite the frame over them.
enum : uint8_t { kBlendSource = 0, kBlendOver = 1 };

uint32_t Be32(const uint8_t* P) {
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}
uint16_t Be16(const uint8_t* P) {
  // Two bytes most significant first, for the fcTL delay numerator and denominator.
  return uint16_t(P[0] << 8 | P[1]);
}
void PutBe32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 24);
  P[1] = uint8_t(V >> 16);
  P[2] = uint8_t(V >> 8);
  P[3] = uint8_t(V);
}

// Packs a four-letter name the way Be32 reads a chunk's type field, so types compare as integers;
// e.g. Tag("IDAT") equals Be32 of the bytes I, D, A, T.
uint32_t Tag(const char (&T)[5]) {
  return Be32(reinterpret_cast<const uint8_t*>(T));
}
const uint32_t kIHDR = Tag("IHDR"), kPLTE = Tag("PLTE"), ktRNS = Tag("tRNS"), kIDAT = Tag("IDAT"),
               kIEND = Tag("IEND"), kacTL = Tag("acTL"), kfcTL = Tag("fcTL"), kfdAT = Tag("fdAT"),
               kgAMA = Tag("gAMA"), kcHRM = Tag("cHRM"), ksRGB = Tag("sRGB"), kiCCP = Tag("iCCP");

// Shows a type in messages, with any byte that is not an ASCII letter printed as '?'.
std::string TagText(uint32_t T) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    char c = char(T >> (24 - 8 * i));
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) s[size_t(i)] = c;
  }
  return s;
}

// A chunk type must be four ASCII letters; anything else means the walk has lost its place in the
// file.
bool ValidTag(uint32_t T) {
  for (int i = 0; i < 4; ++i) {
    char c = char(T >> (24 - 8 * i));
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Bit 5 of the first letter is the ancillary bit. It is clear for an upper-case first letter,
// which marks a critical chunk; e.g. IDAT is critical, tEXt is not.
bool Critical(uint32_t T) {
  return (T & 0x20000000) == 0;
}

// One chunk of the file as the walk sees it.
struct TChunk {
  size_t At = 0;  // its length field
  uint32_t Length = 0;
  uint32_t Type = 0;
  const uint8_t* Data = nullptr;
  // Past the CRC: 4 bytes of length, 4 of type, Length of data, 4 of CRC; e.g. At 8 and Length 13
  // give 33.
  size_t End() const { return At + 12 + Length; }
};

// Chunk: a whole chunk fits. End: Pos is exactly at the end. Cut: too few bytes remain. TooLong:
// the length passes kMaxChunkLength.
enum class TNext { Chunk, End, Cut, TooLong };

// The chunk at Pos, when the file holds it whole.
TNext NextChunk(const uint8_t* Bytes, size_t Size, size_t Pos, TChunk& Chunk) {
  if (Pos == Size) return TNext::End;
  // Fewer than 12 bytes cannot hold even an empty chunk's length, type and CRC.
  if (Size - Pos < 12) return TNext::Cut;
  Chunk.At = Pos;
  Chunk.Length = Be32(Bytes + Pos);
  Chunk.Type = Be32(Bytes + Pos + 4);
  Chunk.Data = Bytes + Pos + 8;
  // The fields are filled before the length checks, so they are set even when the result is
  // TooLong or a Cut by length. The check uses subtraction, so Pos + 12 + Length is never formed.
  if (Chunk.Length > kMaxChunkLength) return TNext::TooLong;
  if (Chunk.Length > Size - Pos - 12) return TNext::Cut;
  return TNext::Chunk;
}

// The CRC covers the type and the data but not the length, so it starts 4 bytes before Data; the
// stored CRC follows the data.
bool CrcRight(const TChunk& Chunk) {
  const uint8_t* typed = Chunk.Data - 4;
  uLong crc = crc32(0L, typed, uInt(Chunk.Length) + 4);
  return uint32_t(crc) == Be32(Chunk.Data + Chunk.Length);
}

std::string Format(const char* Pattern, ...) __attribute__((format(printf, 1, 2)));
// Writes into a 512-byte buffer, so a longer message is truncated.
std::string Format(const char* Pattern, ...) {
  char buffer[512];
  va_list args;
  va_start(args, Pattern);
  std::vsnprintf(buffer, sizeof buffer, Pattern, args);
  va_end(args);
  return buffer;
}

}  // namespace

bool LooksLikePng(const uint8_t* Data, size_t Size) {
  return Size >= 8 && std::memcmp(Data, kSignature, 8) == 0;
}

// Makes the same call Parse makes at the first IDAT: exactly one acTL before the image data, with
// an 8-byte payload and a frame count from 1 to kMaxDeclaredFrames. A second acTL makes the file
// still even when the first was valid. The walk ends at IDAT, IEND or a chunk that does not fit,
// and checks no CRCs.
bool IsAnimatedPng(const uint8_t* Data, size_t Size) {
  if (!LooksLikePng(Data, Size)) return false;
  size_t pos = 8;
  int controls = 0;
  bool valid = false;
  TChunk c;
  while (NextChunk(Data, Size, pos, c) == TNext::Chunk) {
    if (c.Type == kIDAT || c.Type == kIEND) break;
    if (c.Type == kacTL) {
      ++controls;
      if (c.Length == 8) {
        uint32_t frames = Be32(c.Data);
        valid = frames > 0 && frames <= kMaxDeclaredFrames;
      }
    }
    pos = c.End();
  }
  return controls == 1 && valid;
}

// ---------------------------------------------------------------------------------------------
// The frame records and libpng's side

struct TApngReader::TFrame {
  // Offsets into FBytes: DataBegin is the first data chunk's length field and DataEnd the End of
  // the last. Other chunks lying between them are skipped by NextDataChunk.
  size_t DataBegin = 0, DataEnd = 0;  // the frame's data chunks lie in [DataBegin, DataEnd)
  // Parse keeps X + W within the canvas width and Y + H within its height.
  uint32_t X = 0, Y = 0, W = 0, H = 0;
  // The fcTL delay numerator and denominator, copied out unchanged by Durations.
  uint16_t DelayNum = 0, DelayDen = 0;
  uint8_t Dispose = 0, Blend = 0;
  bool FromIdat = false;  // its data is the IDAT image, not fdAT chunks
  // Set by the frame's first data chunk; Parse refuses a frame left without one.
  bool HasData = false;
  TPixelRect Region() const { return {X, Y, X + W, Y + H}; }
};

// A PNG stream made in memory for one frame: the head (signature, IHDR, PLTE, tRNS), then each
// data chunk of the frame as an IDAT, then IEND. The CRCs were checked by the walk; those made
// here are not, as libpng is told.
namespace {

// Owns one frame's libpng state and produces its byte stream piece by piece: Advance steps through
// Phase and points Piece and PieceLeft at the next bytes, which ReadFn copies out. It lives in
// DecodeFrame's frame, so its destructor frees libpng's structs after any longjmp back into
// DecodeHeader or DecodeRows.
struct TDecoder {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  // The first error that libpng or ReadFn reported; SetMessage keeps later ones out.
  char Message[256] = {};
  bool Failed = false;

  const uint8_t* Bytes = nullptr;
  size_t Size = 0;
  // The signature, the made IHDR, and copies of the file's PLTE and tRNS, fed before any data.
  std::vector<uint8_t> Head;
  size_t DataBegin = 0, DataEnd = 0;
  bool FromIdat = false;
  // The piece being read, and where the walk over the frame's chunks is.
  const uint8_t* Piece = nullptr;
  size_t PieceLeft = 0;
  int Phase = 0;  // 0 head, 1 chunk header, 2 chunk data, 3 chunk CRC, 4 IEND, 5 done
  size_t ChunkAt = 0;
  TChunk Chunk;
  // Holds the 8-byte header of a renamed chunk, or the 4 bytes after its data.
  uint8_t Scratch[12] = {};

  uint8_t* Pixels = nullptr;
  // One pointer per output row into FImage, set by DecodeFrame.
  std::vector<png_bytep> Rows;

  ~TDecoder() {
    // Info is passed only once it exists, since png_create_info_struct can fail after the read
    // struct was made.
    if (Png) png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr);
  }

  // Finds the next data chunk of the frame from ChunkAt; false when there is none.
  bool NextDataChunk() {
    // Scans from ChunkAt to DataEnd, skipping chunks of other types, and leaves ChunkAt past the
    // chunk it returns so the next call goes on from there.
    while (ChunkAt < DataEnd) {
      if (NextChunk(Bytes, Size, ChunkAt, Chunk) != TNext::Chunk) return false;
      ChunkAt = Chunk.End();
      // A frame made from the IDAT image takes only IDAT chunks; any other frame takes only fdAT
      // chunks.
      if (FromIdat ? Chunk.Type == kIDAT : Chunk.Type == kfdAT) return true;
    }
    return false;
  }

  // The next piece of the stream; false at its end.
  bool Advance() {
    for (;;) {
      switch (Phase) {
        // The head goes first, and the walk is reset to the frame's first data chunk.
        case 0:
          Phase = 1;
          Piece = Head.data();
          PieceLeft = Head.size();
          ChunkAt = DataBegin;
          return true;
        case 1: {
          if (!NextDataChunk()) {
            Phase = 4;
            continue;
          }
          // An fdAT holds a 4-byte sequence number before its data, so its IDAT copy is 4 bytes
          // shorter; e.g. an fdAT of length 1004 becomes an IDAT of length 1000. Parse has refused
          // any fdAT shorter than 4 bytes.
          const uint32_t skip = FromIdat ? 0 : 4;  // an fdAT's sequence number
          PutBe32(Scratch, Chunk.Length - skip);
          PutBe32(Scratch + 4, kIDAT);
          Piece = Scratch;
          PieceLeft = 8;
          Phase = 2;
          return true;
        }
        // Only pieces with bytes in them are returned, so an empty data chunk goes straight on to
        // its CRC.
        case 2: {
          const uint32_t skip = FromIdat ? 0 : 4;
          Piece = Chunk.Data + skip;
          PieceLeft = Chunk.Length - skip;
          Phase = 3;
          if (PieceLeft) return true;
          continue;
        }
        case 3:
          std::memset(Scratch, 0, 4);
          Piece = Scratch;
          PieceLeft = 4;
          // Back to phase 1 for the frame's next data chunk once these four bytes are read.
          Phase = 1;
          return true;
        case 4: {
          // A complete IEND chunk of zero length, so libpng reaches a proper end of stream.
          static const uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
          Piece = kIend;
          PieceLeft = sizeof kIend;
          Phase = 5;
          return true;
        }
        // Phase 5: the stream is used up; ReadFn turns a further read into an error.
        default:
          return false;
      }
    }
  }
};

// Only the first message is kept, so a later general error cannot hide the first cause.
void SetMessage(TDecoder* D, const char* Text) {
  if (D->Failed) return;
  D->Failed = true;
  std::snprintf(D->Message, sizeof D->Message, "%s", Text ? Text : "unknown error");
}

// png_longjmp does not return; control goes back to the setjmp in DecodeHeader or DecodeRows.
[[noreturn]] void ErrorFn(png_structp Png, png_const_charp Message) {
  SetMessage(static_cast<TDecoder*>(png_get_error_ptr(Png)), Message);
  png_longjmp(Png, 1);
}

void WarningFn(png_structp, png_const_charp) {}

// Serves libpng's reads of any length from the sequence of pieces, crossing piece boundaries as
// needed. For example, a 13-byte read with 5 bytes left in the head takes those 5, then the 8
// bytes of the next chunk header.
void ReadFn(png_structp Png, png_bytep Out, png_size_t Length) {
  auto* d = static_cast<TDecoder*>(png_get_io_ptr(Png));
  while (Length > 0) {
    if (d->PieceLeft == 0 && !d->Advance()) {
      SetMessage(d, "the image data ends too soon");
      // Running out of pieces before the read is met means the frame's data is short; png_error
      // does not return.
      png_error(Png, d->Message);
    }
    const size_t n = std::min(Length, d->PieceLeft);
    std::memcpy(Out, d->Piece, n);
    Out += n;
    d->Piece += n;
    d->PieceLeft -= n;
    Length -= n;
  }
}

// Sets up libpng and reads the header, with the transforms to 8-bit BGRA; false after an error.
bool DecodeHeader(TDecoder* D) {
  // D is both the error pointer and, below, the io pointer, so ErrorFn and ReadFn each reach the
  // decoder.
  D->Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, D, ErrorFn, WarningFn);
  if (!D->Png) return false;
  D->Info = png_create_info_struct(D->Png);
  if (!D->Info) return false;
  // Each function that calls libpng sets its own jump point. A longjmp lands here and reports
  // failure, leaving cleanup to TDecoder's destructor.
  if (setjmp(png_jmpbuf(D->Png))) return false;
  png_set_read_fn(D->Png, D, ReadFn);
  // CRC errors on critical and ancillary chunks are ignored without a message and the data used,
  // which the stream's made chunks need.
  png_set_crc_action(D->Png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  // The frame's size was checked against the canvas and the budget already.
  png_set_user_limits(D->Png, 0x7FFFFFFF, 0x7FFFFFFF);
  // Caps the memory libpng takes for any one chunk at 1 MiB.
  png_set_chunk_malloc_max(D->Png, 1 << 20);
  png_read_info(D->Png, D->Info);
  // Palette, gray and low bit depths are expanded, with tRNS turned into alpha. 16-bit samples are
  // scaled to 8, gray is turned into RGB, and an opaque 0xFF alpha is added where the image has
  // none. The bytes are ordered BGR, and interlaced passes are merged by png_read_image.
  png_set_expand(D->Png);
  png_set_scale_16(D->Png);
  png_set_gray_to_rgb(D->Png);
  png_set_filler(D->Png, 0xFF, PNG_FILLER_AFTER);
  png_set_bgr(D->Png);
  png_set_interlace_handling(D->Png);
  // Brings the info up to date with the transforms, so DecodeFrame can check the row size against
  // W * 4.
  png_read_update_info(D->Png, D->Info);
  return true;
}

// Has its own setjmp because DecodeHeader's jump point is no longer live; an error leaves FImage
// partly written.
bool DecodeRows(TDecoder* D) {
  if (setjmp(png_jmpbuf(D->Png))) return false;
  png_read_image(D->Png, D->Rows.data());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loading

TApngReader::TApngReader() : TApngReader(TLimits{}) {}

// A shared budget, when one is given, is charged instead of the reader's own; every charge goes
// through the FCharge account.
TApngReader::TApngReader(const TLimits& Limits)
    : FOwnBudget(Limits.MemoryBudget),
      FBudget(Limits.SharedBudget ? Limits.SharedBudget : &FOwnBudget),
      FMaxPixels(Limits.MaxPixels),
      FCharge(std::make_unique<TBudgetAccount>(*FBudget)) {
  // The format is Png for every file this reader loads.
  FFacts.Format = TAnimationFormat::Png;
}

TApngReader::~TApngReader() = default;

TFailure TApngReader::Fail(TFailureKind Kind, const std::string& Cause, int Errno) {
  // Each failure made here releases all buffers and charges, so a failed load leaves the reader
  // empty.
  Clear();
  return TFailure{Kind, Errno, {}, {}, {}, Cause};
}

TFailure TApngReader::MemoryFail(const std::string& What) {
  // The charged bytes are read before Fail clears the account. The caller's text ends in "exceeds
  // " so the budget text completes it.
  const int64_t ours = FCharge->Bytes();
  std::string text = What + BudgetText(*FBudget, ours);
  return Fail(TFailureKind::Memory, text);
}

void TApngReader::Clear() {
  // Assigning {} would keep the capacity.
  FBytes = std::vector<uint8_t>();
  FFrames = std::vector<TFrame>();
  FColourChunks = std::vector<uint8_t>();
  FCanvas = std::vector<uint8_t>();
  FImage = std::vector<uint8_t>();
  FPrevious = std::vector<uint8_t>();
  FFacts.PngPalette = std::vector<uint32_t>();
  FCharge->Clear();
  // -1: no frame is composed, so FrameBits returns null.
  FCurrent = -1;
  FDisposed = false;
  FWork = 0;
}

int64_t TApngReader::MemoryInUse() const {
  // Sums capacities rather than sizes, since reserved memory is held whether used or not.
  return int64_t(FBytes.capacity() + FFrames.capacity() * sizeof(TFrame) +
                 FColourChunks.capacity() + FCanvas.capacity() + FImage.capacity() +
                 FPrevious.capacity());
}

TFailure TApngReader::LoadFile(const std::string& FileName) {
  // Cleared first, so nothing of a previous file survives a new load, even a failed one.
  Clear();
  // Not blocking: opening a pipe would otherwise wait for a writer.
  const TFileHandle file(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.Valid()) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Fail(TFailureKind::Unreadable, "file not found", e);
    if (e == EACCES || e == EPERM) return Fail(TFailureKind::Unreadable, "permission denied", e);
    return Fail(TFailureKind::Unreadable, std::strerror(e), e);
  }
  // fstat on the open descriptor looks at the same file that will be read.
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0)
    return Fail(TFailureKind::Unreadable, std::strerror(errno), errno);
  if (S_ISDIR(st.st_mode)) return Fail(TFailureKind::Unreadable, "is a folder, not a file");
  // Only regular files are read, since the size fstat gives is used to size the buffer.
  if (!S_ISREG(st.st_mode)) return Fail(TFailureKind::Unreadable, "is not a regular file");
  const uint64_t size = uint64_t(st.st_size);
  // An empty file and a missing signature are both reported with the NotGif kind.
  if (size == 0) return Fail(TFailureKind::NotGif, "the file is empty");
  uint8_t head[8];
  const ssize_t got = ReadFullyAt(file.Get(), head, sizeof head, 0);
  if (got < 0)
    return Fail(TFailureKind::Unreadable, std::string("read error: ") + std::strerror(errno),
                errno);
  // Whatever count was read goes to LooksLikePng, which refuses fewer than 8 bytes.
  if (!LooksLikePng(head, size_t(got))) return Fail(TFailureKind::NotGif, "not a PNG file");
  // The whole file is charged to the budget before any memory is taken; a size above INT64_MAX
  // cannot be charged at all.
  if (size > uint64_t(INT64_MAX) || !FCharge->TrySet(int64_t(size)))
    return MemoryFail("a file of " + SizeText(size) + " exceeds ");
  try {
    FBytes.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return Fail(TFailureKind::Memory, "out of memory while reading the file", ENOMEM);
  }
  const ssize_t n = ReadFullyAt(file.Get(), FBytes.data(), FBytes.size(), 0);
  if (n < 0)
    return Fail(TFailureKind::Unreadable, std::string("read error: ") + std::strerror(errno),
                errno);
  // The buffer is cut to the count read, so no bytes past a shorter read are parsed.
  FBytes.resize(size_t(n));
  return Parse();
}

TFailure TApngReader::LoadMemory(const uint8_t* Data, size_t Size) {
  Clear();
  if (Size == 0) return Fail(TFailureKind::NotGif, "the file is empty");
  if (!LooksLikePng(Data, Size)) return Fail(TFailureKind::NotGif, "not a PNG file");
  if (!FCharge->TrySet(int64_t(Size)))
    return MemoryFail("a file of " + SizeText(Size) + " exceeds ");
  try {
    FBytes.assign(Data, Data + Size);
  } catch (const std::bad_alloc&) {
    return Fail(TFailureKind::Memory, "out of memory while reading the file", ENOMEM);
  }
  return Parse();
}

TFailure TApngReader::LoadBytes(std::vector<uint8_t>&& Bytes) {
  Clear();
  if (Bytes.empty()) return Fail(TFailureKind::NotGif, "the file is empty");
  if (!LooksLikePng(Bytes.data(), Bytes.size()))
    return Fail(TFailureKind::NotGif, "not a PNG file");
  // Charged by capacity, since moving the vector in keeps all its reserved memory.
  if (!FCharge->TrySet(int64_t(Bytes.capacity())))
    return MemoryFail("a file of " + SizeText(Bytes.size()) + " exceeds ");
  FBytes = std::move(Bytes);
  return Parse();
}

// The walk over the chunks: the header, the animation control, the frames' controls and where
// their data lies. Nothing is decoded here.
TFailure TApngReader::Parse() {
  const uint8_t* bytes = FBytes.data();
  const size_t size = FBytes.size();
  const TFailureKind damaged = TFailureKind::Damaged;
  size_t pos = 8;
  TChunk c;

  TNext next = NextChunk(bytes, size, pos, c);
  // IHDR must come first and hold exactly 13 bytes: width, height, depth, colour type,
  // compression, filter and interlace.
  if (next != TNext::Chunk || c.Type != kIHDR || c.Length != 13)
    return Fail(damaged, "the PNG header (IHDR) is missing or damaged");
  if (!CrcRight(c)) return Fail(damaged, "the checksum of the PNG header (IHDR) is wrong");
  FWidth = Be32(c.Data);
  FHeight = Be32(c.Data + 4);
  const uint8_t depth = c.Data[8], type = c.Data[9];
  FInterlace = c.Data[12];
  // Zero sizes are refused, and so are sizes above 2^31 - 1, the PNG limit.
  if (FWidth == 0 || FHeight == 0 || FWidth > 0x7FFFFFFF || FHeight > 0x7FFFFFFF)
    return Fail(damaged, Format("the image size %u × %u is not allowed", unsigned(FWidth),
                                unsigned(FHeight)));
  // The allowed pairs: gray at any depth, palette up to 8, and RGB, gray with alpha and RGBA at 8
  // or 16.
  const bool depthOk =
      (type == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
      (type == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
      ((type == 2 || type == 4 || type == 6) && (depth == 8 || depth == 16));
  // The compression and filter methods must be 0, and interlace must be 0 or 1.
  if (!depthOk || c.Data[10] != 0 || c.Data[11] != 0 || FInterlace > 1)
    return Fail(damaged, Format("the PNG header's colour type %u, bit depth %u or methods are "
                                "not allowed",
                                unsigned(type), unsigned(depth)));
  FFacts.PngColorType = type;
  FFacts.PngBitDepth = depth;
  const uint64_t canvasPixels = uint64_t(FWidth) * FHeight;
  pos = c.End();

  int controls = 0;       // acTL chunks before the image data
  uint32_t declared = 0;  // frames the first one declares
  // idatRunEnded is set when another chunk follows an IDAT, so a later IDAT means the image data
  // was split.
  bool seenIdat = false, idatRunEnded = false, seenIend = false;
  uint32_t lastType = kIHDR;
  uint32_t sequence = 0;
  bool open = false;  // the newest frame still takes data chunks
  // Names the newest frame by its number counted from 1.
  auto frameName = [&]() { return Format("frame %zu", FFrames.size()); };

  for (;;) {
    next = NextChunk(bytes, size, pos, c);
    if (next != TNext::Chunk) break;
    if (!ValidTag(c.Type))
      return Fail(damaged, Format("a chunk at byte %zu has no valid type", c.At));
    const uint32_t t = c.Type;
    // The chunk types this reader uses; a critical chunk of any other type cannot be understood
    // and is refused.
    const bool used = t == kIHDR || t == kPLTE || t == ktRNS || t == kIDAT || t == kIEND ||
                      t == kacTL || t == kfcTL || t == kfdAT || t == kgAMA || t == kcHRM ||
                      t == ksRGB || t == kiCCP;
    if (Critical(t) && !used)
      return Fail(damaged, "it has a critical chunk that is not known: " + TagText(t));
    const bool crcRight = CrcRight(c);
    // A bad CRC is fatal for chunks that matter; an unused ancillary chunk with a bad CRC is only
    // skipped.
    if (!crcRight && (Critical(t) || used))
      return Fail(damaged, Format("the checksum of the %s chunk at byte %zu is wrong",
                                  TagText(t).c_str(), c.At));
    // Tracked before the skip below, so even a skipped chunk ends an IDAT run.
    if (seenIdat && lastType == kIDAT && t != kIDAT) idatRunEnded = true;
    lastType = t;
    pos = c.End();
    if (!crcRight) continue;  // an ancillary chunk not used: skipped, as libpng skips it

    // IEND ends the walk; any bytes after it are not read.
    if (t == kIEND) {
      seenIend = true;
      break;
    }
    if (t == kIHDR) return Fail(damaged, "it has a second PNG header (IHDR)");
    if (t == kPLTE) {
      if (seenIdat) return Fail(damaged, "its palette (PLTE) comes after the image data");
      // 1 to 256 RGB entries; e.g. 48 bytes is 16 entries.
      if (c.Length % 3 != 0 || c.Length == 0 || c.Length > 768)
        return Fail(damaged, "its palette (PLTE) is damaged");
      // Only the offset and whole length are kept, and DecodeFrame copies the chunk into each
      // frame's stream. A later PLTE before the image data replaces an earlier one.
      FPlteOffset = c.At;
      FPlteLength = 12 + c.Length;
      continue;
    }
    if (t == ktRNS) {
      // Only a tRNS before the image data is recorded; later ones are passed over.
      if (!seenIdat) {
        FTrnsOffset = c.At;
        FTrnsLength = 12 + c.Length;
      }
      continue;
    }
    if (t == kgAMA || t == kcHRM || t == ksRGB || t == kiCCP) {
      if (!seenIdat) {
        // Colour chunks before the image data are copied whole, header and CRC included, after
        // their size is added to the charge.
        if (!FCharge->TrySet(FCharge->Bytes() + int64_t(12 + c.Length)))
          return MemoryFail("the colour chunks exceed ");
        FColourChunks.insert(FColourChunks.end(), bytes + c.At, bytes + c.End());
      }
      continue;
    }
    if (t == kacTL) {
      if (seenIdat) continue;  // too late: the file is a still image, decided at the IDAT
      ++controls;
      if (c.Length != 8) return Fail(damaged, "its animation control chunk (acTL) is damaged");
      // Only the first acTL's counts are kept; a second one turns the file into a still image at
      // the IDAT.
      if (controls == 1) {
        declared = Be32(c.Data);
        FNumPlays = Be32(c.Data + 4);
      }
      continue;
    }
    if (t == kIDAT) {
      if (idatRunEnded) return Fail(damaged, "its image data (IDAT) is split by other chunks");
      // The acTL call is made once, at the first IDAT. No acTL, two or more of them, or a count of
      // 0 or past the limit each make the file a still image.
      if (!seenIdat) {
        seenIdat = true;
        if (controls == 0)
          return Fail(TFailureKind::StillImage,
                      "it is a still PNG image, not an animation (no acTL chunk before its "
                      "image data)");
        if (controls > 1)
          return Fail(TFailureKind::StillImage,
                      "it has two animation control chunks (acTL), so it is shown as a still "
                      "image");
        if (declared == 0 || declared > kMaxDeclaredFrames)
          return Fail(TFailureKind::StillImage,
                      Format("its animation control chunk (acTL) declares %u frames, so it is "
                             "shown as a still image",
                             unsigned(declared)));
        // Before the image data at most one fcTL may appear: the one that makes the IDAT image
        // frame 1.
        if (FFrames.size() > 1) return Fail(damaged, "it has two frame controls before its image");
      }
      // IDAT data joins a frame only when an fcTL came before the image data. Otherwise the IDAT
      // image is not part of the animation, and its data is not recorded.
      if (open && FFrames.back().FromIdat) {
        TFrame& f = FFrames.back();
        if (!f.HasData) f.DataBegin = c.At;
        f.HasData = true;
        f.DataEnd = c.End();
      }
      continue;
    }
    if (t == kfcTL || t == kfdAT) {
      // Both chunk types open with a 4-byte sequence number.
      if (c.Length < 4)
        return Fail(damaged,
                    Format("its %s chunk at byte %zu is damaged", TagText(t).c_str(), c.At));
      const uint32_t seq = Be32(c.Data);
      // Frames past the count acTL declares are ignored, and so is everything after them.
      if (t == kfcTL && declared && FFrames.size() == declared && seenIdat) break;
      // fcTL and fdAT share one sequence counted from 0; e.g. fcTL 0, the IDAT, then fcTL 1, fdAT
      // 2, fdAT 3.
      if (seq != sequence)
        return Fail(damaged, Format("the %s chunk at byte %zu has sequence number %u where %u "
                                    "was due",
                                    TagText(t).c_str(), c.At, unsigned(seq), unsigned(sequence)));
      ++sequence;
      if (t == kfdAT) {
        if (!seenIdat)
          return Fail(damaged, "it has frame data (fdAT) before its image data (IDAT)");
        // An fdAT must follow an fcTL that came after the image data.
        if (!open || FFrames.back().FromIdat)
          return Fail(damaged, Format("its frame data (fdAT) at byte %zu has no frame control "
                                      "(fcTL)",
                                      c.At));
        TFrame& f = FFrames.back();
        if (!f.HasData) f.DataBegin = c.At;
        f.HasData = true;
        f.DataEnd = c.End();
        continue;
      }
      // fcTL
      if (c.Length != 26) return Fail(damaged, "a frame control chunk (fcTL) is damaged");
      // A new fcTL closes the previous frame, which must have had data.
      if (open && !FFrames.back().HasData)
        return Fail(damaged, frameName() + "'s control (fcTL) is not followed by image data");
      // The records grow by doubling, to at least 16, and each growth is charged for the added
      // capacity before reserve. For example, growing from 16 to 32 charges 16 * sizeof(TFrame)
      // more.
      if (FFrames.size() >= FFrames.capacity()) {
        const size_t grown = std::max<size_t>(16, FFrames.capacity() * 2);
        if (!FCharge->TrySet(FCharge->Bytes() +
                             int64_t((grown - FFrames.capacity()) * sizeof(TFrame))))
          return MemoryFail(Format("the records of %zu frames exceed ", grown));
        try {
          FFrames.reserve(grown);
        } catch (const std::bad_alloc&) {
          return Fail(TFailureKind::Memory, "out of memory for the records of the frames", ENOMEM);
        }
      }
      TFrame f;
      f.W = Be32(c.Data + 4);
      f.H = Be32(c.Data + 8);
      f.X = Be32(c.Data + 12);
      f.Y = Be32(c.Data + 16);
      f.DelayNum = Be16(c.Data + 20);
      f.DelayDen = Be16(c.Data + 22);
      f.Dispose = c.Data[24];
      f.Blend = c.Data[25];
      // An fcTL seen before the first IDAT describes the IDAT image.
      f.FromIdat = !seenIdat;
      const std::string name = Format("frame %zu", FFrames.size() + 1);
      if (f.W == 0 || f.H == 0) return Fail(damaged, name + " has no pixels");
      // Sums are taken in 64 bits, so X + W and Y + H cannot wrap.
      if (uint64_t(f.X) + f.W > FWidth || uint64_t(f.Y) + f.H > FHeight)
        return Fail(damaged, Format("%s (%u × %u at %u, %u) lies outside the %u × %u canvas",
                                    name.c_str(), unsigned(f.W), unsigned(f.H), unsigned(f.X),
                                    unsigned(f.Y), unsigned(FWidth), unsigned(FHeight)));
      if (f.FromIdat && (f.X || f.Y || f.W != FWidth || f.H != FHeight))
        return Fail(damaged, name + " is the PNG's image but does not cover the canvas");
      if (f.Dispose > kDisposePrevious || f.Blend > kBlendOver)
        return Fail(damaged, Format("%s has a dispose operation %u or blend operation %u the "
                                    "format does not have",
                                    name.c_str(), unsigned(f.Dispose), unsigned(f.Blend)));
      // Each frame adds the canvas's pixel count, or kFrameWorkFloor if that is larger, to FWork.
      // For example, a 1000 × 1000 canvas adds 1000000 per frame unless the floor is larger.
      FWork += std::max(kFrameWorkFloor, canvasPixels);
      if (FWork > FMaxPixels)
        return Fail(
            TFailureKind::WorkLimit,
            Format("its frames of %u × %u pass the work limit of %llu pixels at frame "
                   "%zu (a frame counts the canvas's pixels, and at least %llu)",
                   unsigned(FWidth), unsigned(FHeight), static_cast<unsigned long long>(FMaxPixels),
                   FFrames.size() + 1, static_cast<unsigned long long>(kFrameWorkFloor)));
      FFrames.push_back(f);
      open = true;
      continue;
    }
    // Any other ancillary chunk is not needed to compose the frames.
  }

  // pos is the offset of the chunk that could not be read.
  if (next == TNext::TooLong)
    return Fail(damaged,
                Format("the chunk at byte %zu claims a length past the format's limit", pos));
  // True only when the walk stopped at a chunk that did not fit, before any IEND; the breaks at
  // IEND and at excess frames leave next as Chunk.
  const bool cut = next == TNext::Cut && !seenIend;
  if (!seenIdat) {
    if (cut) return Fail(damaged, "the file ends before its image data");
    return Fail(damaged, "it has no image data (IDAT)");
  }
  // Fewer frames than acTL declares are refused; extra frames were dropped by the break in the
  // walk.
  if (FFrames.size() < declared) {
    if (cut)
      return Fail(damaged, Format("the file ends after %zu of the %u frames it declares",
                                  FFrames.size(), unsigned(declared)));
    return Fail(damaged, Format("its animation control (acTL) declares %u frames but it holds %zu",
                                unsigned(declared), FFrames.size()));
  }
  // A cut inside the last frame's data: the frame would be drawn in part.
  if (cut && size - pos >= 8) {
    // With at least 8 bytes left, the cut chunk's type shows whether it carried the last frame's
    // data.
    const uint32_t t = Be32(bytes + pos + 4);
    if (t == (FFrames.back().FromIdat ? kIDAT : kfdAT))
      return Fail(damaged, Format("the file ends inside frame %zu's image data", FFrames.size()));
  }
  if (!FFrames.back().HasData)
    return Fail(damaged, Format("frame %zu has no image data", FFrames.size()));
  if (type == 3 && FPlteLength == 0) return Fail(damaged, "its palette (PLTE) is missing");
  // Palette entries become 0xAARRGGBB, with alpha taken from tRNS where it has an entry and 0xFF
  // past its end. For example, entry (10, 20, 30) with tRNS byte 128 gives 0x800A141E.
  if (type == 3) {
    const uint8_t* plte = bytes + FPlteOffset + 8;
    const size_t entries = (FPlteLength - 12) / 3;
    const uint8_t* trns = FTrnsLength ? bytes + FTrnsOffset + 8 : nullptr;
    const size_t alphas = FTrnsLength ? FTrnsLength - 12 : 0;
    FFacts.PngPalette.resize(entries);
    for (size_t i = 0; i < entries; ++i) {
      const uint32_t a = i < alphas ? trns[i] : 0xFF;
      FFacts.PngPalette[i] =
          a << 24 | uint32_t(plte[3 * i]) << 16 | uint32_t(plte[3 * i + 1]) << 8 | plte[3 * i + 2];
    }
  }
  // num_plays 0 stays 0 and 1 becomes -1; a count n above 1 becomes n - 1, e.g. 3 plays give 2.
  FLoopCount = FNumPlays == 0   ? 0
               : FNumPlays == 1 ? -1
                                : int32_t(std::min<uint32_t>(FNumPlays - 1, INT32_MAX));
  if (TFailure f = Allocate()) return f;
  // The first frame is composed now: a file whose first frame cannot be decoded is refused whole.
  if (TFailure f = Select(0)) return Fail(f.Kind, f.Cause, f.Errno);
  return {};
}

// The canvas, the decoded frame, the buffer of dispose previous and libpng's state, charged
// before they are taken.
TFailure TApngReader::Allocate() {
  // FImage is sized for the largest frame area. FPrevious is sized for the largest area among
  // frames after the first that use dispose previous, since Dispose treats frame 0's dispose
  // previous as background.
  uint64_t imagePixels = 0, previousPixels = 0, tallest = 0;
  for (size_t i = 0; i < FFrames.size(); ++i) {
    const uint64_t area = uint64_t(FFrames[i].W) * FFrames[i].H;
    imagePixels = std::max(imagePixels, area);
    tallest = std::max<uint64_t>(tallest, FFrames[i].H);
    if (i > 0 && FFrames[i].Dispose == kDisposePrevious)
      previousPixels = std::max(previousPixels, area);
  }
  const uint64_t canvas = uint64_t(FWidth) * FHeight;
  // Each term below 2^62 pixels, so the sum in bytes cannot wrap.
  const uint64_t bytes = canvas * 4 + imagePixels * 4 + previousPixels * 4 + tallest * 8 +
                         uint64_t(FWidth) * 16 + uint64_t(kDecoderScratch);
  const int64_t held = FCharge->Bytes();
  // Overflow is checked against what is already held before the sum is formed.
  if (bytes > uint64_t(INT64_MAX - held) || !FCharge->TrySet(held + int64_t(bytes)))
    return MemoryFail(Format("composing frames of %u × %u needs %s, which exceeds ",
                             unsigned(FWidth), unsigned(FHeight), SizeText(bytes).c_str()));
  try {
    // The canvas starts transparent black; FImage and FPrevious are written before they are read.
    FCanvas.assign(size_t(canvas) * 4, 0);
    FImage.resize(size_t(imagePixels) * 4);
    FPrevious.resize(size_t(previousPixels) * 4);
  } catch (const std::bad_alloc&) {
    return Fail(TFailureKind::Memory, "out of memory for the canvas", ENOMEM);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Composing

uint32_t TApngReader::FrameCount() const {
  return uint32_t(FFrames.size());
}

std::vector<TFrameDuration> TApngReader::Durations() const {
  std::vector<TFrameDuration> d;
  d.reserve(FFrames.size());
  for (const TFrame& f : FFrames) d.push_back({f.DelayNum, f.DelayDen});
  return d;
}

const uint8_t* TApngReader::FrameBits() const {
  // Null until a frame is composed, and while the canvas holds a restored state with its dispose
  // already applied.
  return FCurrent >= 0 && !FDisposed ? FCanvas.data() : nullptr;
}

// Builds the head of a one-frame PNG: the signature, an IHDR with the frame's own size but the
// file's depth, colour type and interlace, then the file's PLTE and tRNS. It then decodes into
// FImage, with rows W * 4 bytes apart.
TFailure TApngReader::DecodeFrame(const TFrame& Frame) {
  TDecoder d;
  d.Bytes = FBytes.data();
  d.Size = FBytes.size();
  d.DataBegin = Frame.DataBegin;
  d.DataEnd = Frame.DataEnd;
  d.FromIdat = Frame.FromIdat;
  d.Head.assign(kSignature, kSignature + 8);
  // 25 bytes: 4 of length (13), 4 of type, 13 of data and 4 of CRC; the compression and filter
  // bytes stay 0.
  uint8_t ihdr[25] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  PutBe32(ihdr + 8, Frame.W);
  PutBe32(ihdr + 12, Frame.H);
  ihdr[16] = FFacts.PngBitDepth;
  ihdr[17] = FFacts.PngColorType;
  ihdr[20] = FInterlace;
  // The CRC runs over the 4 type bytes and 13 data bytes, so this chunk's checksum is correct.
  PutBe32(ihdr + 21, uint32_t(crc32(0L, ihdr + 4, 17)));
  d.Head.insert(d.Head.end(), ihdr, ihdr + sizeof ihdr);
  const uint8_t* b = FBytes.data();
  if (FPlteLength) d.Head.insert(d.Head.end(), b + FPlteOffset, b + FPlteOffset + FPlteLength);
  if (FTrnsLength) d.Head.insert(d.Head.end(), b + FTrnsOffset, b + FTrnsOffset + FTrnsLength);
  d.Rows.resize(Frame.H);
  for (uint32_t y = 0; y < Frame.H; ++y) d.Rows[y] = FImage.data() + size_t(y) * Frame.W * 4;
  bool ok = DecodeHeader(&d);
  // Every row must come out 4 bytes per pixel to fit FImage's rows; any other size stops decoding
  // before rows are read.
  if (ok && png_get_rowbytes(d.Png, d.Info) != size_t(Frame.W) * 4) {
    SetMessage(&d, "its rows do not come out as 8-bit RGBA");
    ok = false;
  }
  if (ok) ok = DecodeRows(&d);
  if (!ok) {
    // The frame's number is taken from its place in FFrames, so Frame must be one of its elements.
    const std::string cause =
        Format("frame %zu cannot be decoded: %s", size_t(&Frame - FFrames.data()) + 1,
               d.Failed ? d.Message : "libpng could not start");
    return TFailure{TFailureKind::Damaged, 0, {}, {}, {}, cause};
  }
  return {};
}

// Applies frame Index's dispose op to its region of Canvas, which may be FCanvas or a saved-state
// buffer. Dispose previous copies back the rows Compose saved in FPrevious.
void TApngReader::Dispose(uint32_t Index, uint8_t* Canvas) const {
  const TFrame& f = FFrames[Index];
  uint8_t op = f.Dispose;
  // Nothing comes before frame 0, so its dispose previous clears the region instead.
  if (Index == 0 && op == kDisposePrevious) op = kDisposeBackground;
  const size_t stride = size_t(FWidth) * 4, row = size_t(f.W) * 4;
  uint8_t* at = Canvas + size_t(f.Y) * stride + size_t(f.X) * 4;
  if (op == kDisposeBackground) {
    for (uint32_t y = 0; y < f.H; ++y) std::memset(at + y * stride, 0, row);
  } else if (op == kDisposePrevious) {
    for (uint32_t y = 0; y < f.H; ++y)
      std::memcpy(at + y * stride, FPrevious.data() + y * row, row);
  }
}

// Draws frame Index on the canvas, which shows frame Index - 1 (disposed or not) or, for frame 0,
// is clear.
TFailure TApngReader::Compose(uint32_t Index) {
  // FDisposed means the canvas already had the previous frame's dispose applied, after
  // RestoreState, so it is not applied twice.
  if (Index > 0 && !FDisposed) Dispose(Index - 1, FCanvas.data());
  FDisposed = false;
  // -1 while drawing, so a failed decode leaves no frame current.
  FCurrent = -1;
  const TFrame& f = FFrames[Index];
  const size_t stride = size_t(FWidth) * 4, row = size_t(f.W) * 4;
  uint8_t* at = FCanvas.data() + size_t(f.Y) * stride + size_t(f.X) * 4;
  // Saves the region before drawing so this frame's dispose previous can restore it. Frame 0 is
  // skipped, matching Allocate's sizing of FPrevious.
  if (Index > 0 && f.Dispose == kDisposePrevious)
    for (uint32_t y = 0; y < f.H; ++y)
      std::memcpy(FPrevious.data() + y * row, at + y * stride, row);
  if (TFailure failure = DecodeFrame(f)) return failure;
  for (uint32_t y = 0; y < f.H; ++y) {
    uint8_t* dst = at + y * stride;
    const uint8_t* src = FImage.data() + y * row;
    for (uint32_t x = 0; x < f.W; ++x, dst += 4, src += 4) {
      const uint32_t sa = src[3];
      // Source blend, an opaque source pixel or a transparent destination pixel each reduce to a
      // copy, and a fully transparent source pixel is stored as all zeros.
      if (f.Blend == kBlendSource || sa == 255 || dst[3] == 0) {
        if (sa == 0)
          std::memset(dst, 0, 4);
        else
          std::memcpy(dst, src, 4);
        continue;
      }
      // "Over" with a transparent source pixel leaves the destination as it is.
      if (sa == 0) continue;
      // Straight-alpha "over", rounded to nearest.
      const uint32_t u = sa * 255, v = (255 - sa) * dst[3], a = u + v;
      for (int k = 0; k < 3; ++k) dst[k] = uint8_t((src[k] * u + dst[k] * v + a / 2) / a);
      dst[3] = uint8_t((a + 127) / 255);
    }
  }
  FCurrent = Index;
  // Counts every frame composed, across all selects.
  ++FCompositions;
  return {};
}

TFailure TApngReader::Select(uint32_t Index) {
  if (Index >= FFrames.size())
    return TFailure{
        TFailureKind::Damaged, 0, {}, {}, {}, Format("there is no frame %u", unsigned(Index) + 1)};
  // Already showing Index, undisposed: the canvas is left alone and nothing is marked as changed.
  if (Index == FCurrent && !FDisposed) {
    FChanged = {};
    return {};
  }
  const int64_t from = FCurrent;
  // Forward moves compose only the frames after the current one. Moving back, or starting with no
  // frame current, restarts at frame 0 on a cleared canvas. For example, going from 5 to 7
  // composes 6 and 7, and from 7 to 2 composes 0, 1 and 2.
  const bool onward = from >= 0 && Index > from;
  if (!onward) {
    std::fill(FCanvas.begin(), FCanvas.end(), 0);
    FCurrent = -1;
    FDisposed = false;
  }
  FChanged = {};
  for (uint32_t k = onward ? uint32_t(from) + 1 : 0; k <= Index; ++k) {
    // FChanged gathers each region a dispose touched and each region drawn: the area that differs
    // from the frame shown before.
    if (k > 0 && FFrames[k - 1].Dispose != kDisposeNone) FChanged.Join(FFrames[k - 1].Region());
    FChanged.Join(FFrames[k].Region());
    if (TFailure f = Compose(k)) {
      // After a failed compose the canvas is cleared and no frame is current.
      std::fill(FCanvas.begin(), FCanvas.end(), 0);
      FCurrent = -1;
      return f;
    }
  }
  // After a restart the whole canvas counts as changed.
  if (!onward) FChanged = {0, 0, FWidth, FHeight};
  return {};
}

// ---------------------------------------------------------------------------------------------
// Saved states: the frame's number, then the canvas with the frame disposed.

size_t TApngReader::StateBytes() const {
  // An 8-byte header: the frame's number, then four zero bytes.
  return 8 + FCanvas.size();
}

void TApngReader::SaveState(uint8_t* Buffer) const {
  PutBe32(Buffer, uint32_t(FCurrent));
  PutBe32(Buffer + 4, 0);
  std::memcpy(Buffer + 8, FCanvas.data(), FCanvas.size());
  // The saved canvas has the current frame's dispose applied, ready for the next frame to be
  // composed over it; FCanvas itself stays as drawn.
  if (!FDisposed) Dispose(uint32_t(FCurrent), Buffer + 8);
}

void TApngReader::RestoreState(const uint8_t* Buffer) {
  FCurrent = Be32(Buffer);
  std::memcpy(FCanvas.data(), Buffer + 8, FCanvas.size());
  // Tells Compose not to dispose again, and makes FrameBits return null until a frame is composed.
  FDisposed = true;
}
