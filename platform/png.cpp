#include "platform/png.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// libpng reports errors by longjmp. Every libpng call is made inside the two plain functions
// ReadCore and WriteCore, whose frames hold no object with a destructor; everything they need
// lives in a context owned by the caller, which also destroys the libpng structures. Callbacks
// that reach C++ code catch every exception themselves and turn it into png_error after leaving
// the catch block, so no exception ever crosses a libpng frame and no longjmp skips a destructor.

namespace {

// Decoded images above this many bytes are refused before anything is allocated.
constexpr uint64_t kMaxPngBytes = uint64_t(1) << 30;
constexpr uint32_t kMaxPngDimension = 1u << 20;

enum class TFailure { None, Format, Stream, Memory };

struct TReadContext {
  TStream* Stream = nullptr;
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  TFailure Failure = TFailure::None;
  char Message[256] = {};
  // Filled by ReadCore from the header, after the transforms.
  png_uint_32 Width = 0, Height = 0;
  int BitDepth = 0, ColorType = 0;
  size_t RowBytes = 0;
  // Set by a reader that compares every pixel itself: zlib's checksum is then not computed, and
  // colour rows come in blue, green, red order.
  bool Comparing = false;
  // Storage the caller provides between the two halves of the read.
  std::vector<uint8_t> Pixels;
  std::vector<png_bytep> Rows;

  ~TReadContext() {
    if (Png) png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr);
  }
};

struct TWriteContext {
  TStream* Stream = nullptr;
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  TFailure Failure = TFailure::None;
  char Message[256] = {};
  png_uint_32 Width = 0, Height = 0;
  int ColorType = 0;
  int Level = 6;
  std::vector<png_color> Palette;
  std::vector<png_byte> PaletteAlpha;
  bool HasKey = false;
  png_color_16 Key{};
  // Produces row y in the file's sample layout; must not throw.
  void (*GetRow)(const void* User, uint32_t Y, uint8_t* Out) = nullptr;
  const void* User = nullptr;
  std::vector<uint8_t> Row;

  ~TWriteContext() {
    if (Png) png_destroy_write_struct(&Png, Info ? &Info : nullptr);
  }
};

void SetMessage(char (&Buffer)[256], const char* Text) {
  std::snprintf(Buffer, sizeof Buffer, "%s", Text ? Text : "unknown error");
}

template <typename TContext>
[[noreturn]] void ErrorFn(png_structp Png, png_const_charp Message) {
  auto* ctx = static_cast<TContext*>(png_get_error_ptr(Png));
  if (ctx->Failure == TFailure::None) {
    ctx->Failure = TFailure::Format;
    SetMessage(ctx->Message, Message);
  }
  png_longjmp(Png, 1);
}

void WarningFn(png_structp, png_const_charp) {}

void ReadFn(png_structp Png, png_bytep Data, png_size_t Length) {
  auto* ctx = static_cast<TReadContext*>(png_get_io_ptr(Png));
  int64_t got = -1;
  try {
    got = ctx->Stream->Read(Data, int64_t(Length));
  } catch (const std::exception& e) {
    ctx->Failure = TFailure::Stream;
    SetMessage(ctx->Message, e.what());
  }
  if (ctx->Failure == TFailure::Stream) png_error(Png, ctx->Message);
  if (got != int64_t(Length)) {
    ctx->Failure = TFailure::Format;
    SetMessage(ctx->Message, "the file ends too soon");
    png_error(Png, ctx->Message);
  }
}

void WriteFn(png_structp Png, png_bytep Data, png_size_t Length) {
  auto* ctx = static_cast<TWriteContext*>(png_get_io_ptr(Png));
  int64_t put = -1;
  try {
    put = ctx->Stream->Write(Data, int64_t(Length));
  } catch (const std::exception& e) {
    ctx->Failure = TFailure::Stream;
    SetMessage(ctx->Message, e.what());
  }
  if (ctx->Failure == TFailure::None && put != int64_t(Length)) {
    ctx->Failure = TFailure::Stream;
    SetMessage(ctx->Message, "Stream write error");
  }
  if (ctx->Failure != TFailure::None) png_error(Png, ctx->Message);
}

void FlushFn(png_structp) {}

// Reads the header and sets up the transforms; false after a libpng error.
bool ReadHeader(TReadContext* Ctx) {
  Ctx->Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, Ctx, ErrorFn<TReadContext>, WarningFn);
  if (!Ctx->Png) return false;
  Ctx->Info = png_create_info_struct(Ctx->Png);
  if (!Ctx->Info) return false;
  if (setjmp(png_jmpbuf(Ctx->Png))) return false;
  png_set_read_fn(Ctx->Png, Ctx, ReadFn);
  if (Ctx->Comparing) png_set_option(Ctx->Png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_set_user_limits(Ctx->Png, kMaxPngDimension, kMaxPngDimension);
  // Ancillary chunks are not used here; their number and size are bounded all the same.
  png_set_chunk_cache_max(Ctx->Png, 1000);
  png_set_chunk_malloc_max(Ctx->Png, 8 << 20);
  png_read_info(Ctx->Png, Ctx->Info);
  int depth = png_get_bit_depth(Ctx->Png, Ctx->Info);
  int type = png_get_color_type(Ctx->Png, Ctx->Info);
  if (depth == 16) png_set_scale_16(Ctx->Png);
  if (type == PNG_COLOR_TYPE_PALETTE && depth < 8) png_set_packing(Ctx->Png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(Ctx->Png);
  png_set_interlace_handling(Ctx->Png);
  if (Ctx->Comparing) png_set_bgr(Ctx->Png);
  png_read_update_info(Ctx->Png, Ctx->Info);
  Ctx->Width = png_get_image_width(Ctx->Png, Ctx->Info);
  Ctx->Height = png_get_image_height(Ctx->Png, Ctx->Info);
  Ctx->BitDepth = depth;
  Ctx->ColorType = type;
  Ctx->RowBytes = png_get_rowbytes(Ctx->Png, Ctx->Info);
  return true;
}

// Reads the pixels into the rows the caller made; false after a libpng error.
bool ReadPixels(TReadContext* Ctx) {
  if (setjmp(png_jmpbuf(Ctx->Png))) return false;
  png_read_image(Ctx->Png, Ctx->Rows.data());
  png_read_end(Ctx->Png, nullptr);
  return true;
}

// Reads the rows one at a time and compares each with the same row of Pixels (blue, green, red,
// alpha) as libpng hands it over, stopping at the first that differs; false after a libpng error.
// The comparison is stronger than zlib's checksum, so the checksum is not computed.
bool CompareRows(TReadContext* Ctx, const uint8_t* Pixels, bool* Equal) {
  if (setjmp(png_jmpbuf(Ctx->Png))) return false;
  const size_t row = size_t(Ctx->Width) * 4;
  *Equal = true;
  for (png_uint_32 y = 0; y < Ctx->Height && *Equal; ++y) {
    png_read_row(Ctx->Png, Ctx->Rows[0], nullptr);
    *Equal = std::memcmp(Ctx->Rows[0], Pixels + y * row, row) == 0;
  }
  if (*Equal) png_read_end(Ctx->Png, nullptr);
  return true;
}

bool WriteCore(TWriteContext* Ctx) {
  Ctx->Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, Ctx, ErrorFn<TWriteContext>, WarningFn);
  if (!Ctx->Png) return false;
  Ctx->Info = png_create_info_struct(Ctx->Png);
  if (!Ctx->Info) return false;
  if (setjmp(png_jmpbuf(Ctx->Png))) return false;
  png_set_write_fn(Ctx->Png, Ctx, WriteFn, FlushFn);
  png_set_compression_level(Ctx->Png, Ctx->Level);
  png_set_filter(Ctx->Png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(Ctx->Png, Ctx->Info, Ctx->Width, Ctx->Height, 8, Ctx->ColorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!Ctx->Palette.empty())
    png_set_PLTE(Ctx->Png, Ctx->Info, Ctx->Palette.data(), int(Ctx->Palette.size()));
  if (!Ctx->PaletteAlpha.empty())
    png_set_tRNS(Ctx->Png, Ctx->Info, Ctx->PaletteAlpha.data(), int(Ctx->PaletteAlpha.size()),
                 nullptr);
  else if (Ctx->HasKey)
    png_set_tRNS(Ctx->Png, Ctx->Info, nullptr, 0, &Ctx->Key);
  png_write_info(Ctx->Png, Ctx->Info);
  for (png_uint_32 y = 0; y < Ctx->Height; ++y) {
    Ctx->GetRow(Ctx->User, y, Ctx->Row.data());
    png_write_row(Ctx->Png, Ctx->Row.data());
  }
  png_write_end(Ctx->Png, Ctx->Info);
  return true;
}

void RunWrite(TWriteContext& Ctx, int Channels) {
  try {
    Ctx.Row.resize(size_t(Ctx.Width) * size_t(Channels));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory while writing a PNG image");
  }
  if (WriteCore(&Ctx)) return;
  if (Ctx.Failure == TFailure::Stream) throw EWriteError(Ctx.Message);
  if (Ctx.Failure == TFailure::None) throw EOutOfMemory("Out of memory while writing a PNG image");
  throw EInvalidGraphic(std::string("Cannot write PNG image: ") + Ctx.Message);
}

uint8_t Blend(uint8_t C, uint8_t A) {
  return uint8_t((unsigned(C) * A + 127) / 255);
}

// A 16-bit or low-depth sample value of a tRNS key, on the 8-bit scale the pixels were read at.
uint8_t KeyTo8(unsigned Value, int Depth) {
  if (Depth == 16) return uint8_t((Value * 255 + 32895) >> 16);
  if (Depth < 8) return uint8_t(Value * 255 / ((1u << Depth) - 1));
  return uint8_t(Value);
}

struct TPngLayout {
  TPngImage::TKind Kind;
  int Channels;
};

TPngLayout LayoutOf(int ColorType) {
  switch (ColorType) {
    case PNG_COLOR_TYPE_GRAY:
      return {TPngImage::pkGray, 1};
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return {TPngImage::pkGrayAlpha, 2};
    case PNG_COLOR_TYPE_PALETTE:
      return {TPngImage::pkPalette, 1};
    case PNG_COLOR_TYPE_RGB:
      return {TPngImage::pkRGB, 3};
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return {TPngImage::pkRGBA, 4};
  }
  throw EInvalidGraphic("PNG image is not valid: unknown colour type");
}

// The palette with its alpha, or the transparent colour key, of an image of that kind.
struct TPngColours {
  std::vector<TRGBQuad> Palette;
  std::vector<uint8_t> Alpha;
  bool HasKey = false;
  uint8_t Key[3] = {};
};

TPngColours ReadColours(const TReadContext& Ctx, TPngImage::TKind Kind) {
  TPngColours c;
  if (Kind == TPngImage::pkPalette) {
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(Ctx.Png, Ctx.Info, &entries, &count) == 0 || count <= 0)
      throw EInvalidGraphic("PNG image is not valid: palette image without a palette");
    for (int i = 0; i < count; ++i)
      c.Palette.push_back(TRGBQuad{entries[i].blue, entries[i].green, entries[i].red, 0});
    c.Alpha.assign(size_t(count), 255);
  }
  png_bytep trans = nullptr;
  int transCount = 0;
  png_color_16p transColor = nullptr;
  if (png_get_tRNS(Ctx.Png, Ctx.Info, &trans, &transCount, &transColor) == 0) return c;
  if (Kind == TPngImage::pkPalette && trans) {
    for (int i = 0; i < transCount && i < int(c.Alpha.size()); ++i) c.Alpha[size_t(i)] = trans[i];
  } else if (transColor && (Kind == TPngImage::pkGray || Kind == TPngImage::pkRGB)) {
    c.HasKey = true;
    if (Kind == TPngImage::pkGray) {
      c.Key[0] = c.Key[1] = c.Key[2] = KeyTo8(transColor->gray, Ctx.BitDepth);
    } else {
      c.Key[0] = KeyTo8(transColor->red, Ctx.BitDepth);
      c.Key[1] = KeyTo8(transColor->green, Ctx.BitDepth);
      c.Key[2] = KeyTo8(transColor->blue, Ctx.BitDepth);
    }
  }
  return c;
}

void ResetBitmap(TBitmap& B, TPixelFormat Format, const std::vector<TRGBQuad>& Table, uint32_t W,
                 uint32_t H) {
  B.SetSize(0, 0);
  B.SetPixelFormat(Format);
  if (Format == pf8bit) B.SetColorTable(Table);
  B.SetSize(int(W), int(H));
}

[[noreturn]] void RaiseRead(const TReadContext& Ctx) {
  switch (Ctx.Failure) {
    case TFailure::Stream:
      throw EReadError(Ctx.Message);
    case TFailure::Memory:
    case TFailure::None:
      throw EOutOfMemory("Out of memory while reading a PNG image");
    case TFailure::Format:
      break;
  }
  throw EInvalidGraphic(std::string("PNG image is not valid: ") + Ctx.Message);
}

std::string WithFile(const std::string& FileName, const std::string& Cause) {
  return "Cannot load \"" + FileName + "\". " + Cause;
}

uint32_t BigEndian32(const uint8_t* P) {
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

// Whether the unfiltered RGBA rows of Raw (each after its filter-type byte) are the BGRA Pixels;
// empty when a row is filtered, which only libpng undoes.
std::optional<bool> CompareRawRows(const uint8_t* Raw, uint32_t Width, uint32_t Height,
                                   const uint8_t* Pixels) {
  const size_t row = size_t(Width) * 4;
  for (uint32_t y = 0; y < Height; ++y) {
    const uint8_t* in = Raw + y * (row + 1);
    if (in[0] != 0) return std::nullopt;
    ++in;
    const uint8_t* want = Pixels + y * row;
    if constexpr (std::endian::native == std::endian::little) {
      // Red and blue swapped on whole pixels and differences gathered over the row, which the
      // compiler vectorises; the plain loop below is the same test byte by byte.
      uint32_t differ = 0;
      for (uint32_t x = 0; x < Width; ++x) {
        uint32_t a, b;
        std::memcpy(&a, in + 4 * size_t(x), 4);
        std::memcpy(&b, want + 4 * size_t(x), 4);
        differ |= ((a & 0xFF00FF00u) | ((a >> 16) & 0xFFu) | ((a & 0xFFu) << 16)) ^ b;
      }
      if (differ != 0) return false;
    } else {
      for (uint32_t x = 0; x < Width; ++x, in += 4, want += 4)
        if (in[0] != want[2] || in[1] != want[1] || in[2] != want[0] || in[3] != want[3])
          return false;
    }
  }
  return true;
}

// The red and blue bytes of Count 4-byte pixels swapped (BGRA to RGBA and back).
void SwapRedBlue(const uint8_t* In, uint8_t* Out, uint32_t Count) {
  if constexpr (std::endian::native == std::endian::little) {
    // On whole pixels, which the compiler vectorises.
    for (uint32_t x = 0; x < Count; ++x) {
      uint32_t v;
      std::memcpy(&v, In + 4 * size_t(x), 4);
      v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
      std::memcpy(Out + 4 * size_t(x), &v, 4);
    }
  } else {
    for (uint32_t x = 0; x < Count; ++x, In += 4, Out += 4)
      Out[0] = In[2], Out[1] = In[1], Out[2] = In[0], Out[3] = In[3];
  }
}

void PutBigEndian32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 24), P[1] = uint8_t(V >> 16), P[2] = uint8_t(V >> 8), P[3] = uint8_t(V);
}

// The PNG's chunks written as they fill: each IDAT chunk is the buffer's bytes when it is full.
class TChunkWriter {
 public:
  explicit TChunkWriter(TStream& Stream) : FStream(Stream), FBuffer(8 + kData + 4) {}
  void Chunk(const char* Type, const uint8_t* Data, uint32_t Length) {
    uint8_t head[8];
    PutBigEndian32(head, Length);
    std::memcpy(head + 4, Type, 4);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (Length > 0) crc = libdeflate_crc32(crc, Data, Length);  // a null Data restarts the sum
    uint8_t tail[4];
    PutBigEndian32(tail, crc);
    FStream.WriteBuffer(head, 8);
    FStream.WriteBuffer(Data, Length);
    FStream.WriteBuffer(tail, 4);
  }
  // Bytes of the image data stream, in IDAT chunks of kData bytes.
  void Data(const uint8_t* Bytes, size_t Count) {
    while (Count > 0) {
      const size_t n = std::min(Count, kData - FFill);
      std::memcpy(FBuffer.data() + 8 + FFill, Bytes, n);
      FFill += n, Bytes += n, Count -= n;
      if (FFill == kData) FlushData();
    }
  }
  void FlushData() {
    if (FFill == 0) return;
    // Length, type, data and checksum in one write.
    uint8_t* b = FBuffer.data();
    PutBigEndian32(b, uint32_t(FFill));
    std::memcpy(b + 4, "IDAT", 4);
    PutBigEndian32(b + 8 + FFill, libdeflate_crc32(0, b + 4, FFill + 4));
    FStream.WriteBuffer(b, int64_t(FFill + 12));
    FFill = 0;
  }

 private:
  static constexpr size_t kData = size_t(1) << 18;
  TStream& FStream;
  std::vector<uint8_t> FBuffer;  // length and type, data, checksum
  size_t FFill = 0;
};

// Stored deflate blocks carry at most this many bytes each.
constexpr uint32_t kStoredBlock = 65535;

// The rows of a zlib stream of stored blocks only (as SavePngBGRA32 writes at level 0), fed in
// pieces as they are read and compared with the frame's: each row where it lies in its piece, or
// gathered first when a piece or block ends inside it. As libpng's comparing road, the checksum
// is not computed: the comparison is stronger.
class TStoredRows {
 public:
  TStoredRows(uint32_t Width, uint32_t Height, const uint8_t* Pixels)
      : FWidth(Width), FHeight(Height), FPixels(Pixels), FRow(size_t(Width) * 4 + 1) {}

  // False for a stream that is not of stored blocks, or whose blocks do not hold the rows.
  bool Feed(const uint8_t* P, size_t Count) {
    while (Count > 0) {
      if (FState == kData) {
        const size_t n = std::min<size_t>(Count, FBlockLeft);
        if (!Rows(P, n)) return false;
        P += n, Count -= n, FBlockLeft -= uint32_t(n);
        if (FBlockLeft == 0) FState = FLast ? kTrailer : kBlockHeader;
        continue;
      }
      if (FState == kDone) return false;
      const size_t want = FState == kZlibHeader ? 2 : FState == kBlockHeader ? 5 : 4;
      const size_t n = std::min(Count, want - FHeadFill);
      std::memcpy(FHead + FHeadFill, P, n);
      P += n, Count -= n, FHeadFill += n;
      if (FHeadFill == want && !Header()) return false;
    }
    return true;
  }
  // After the last piece: whether the rows are the frame's; empty when the stream stopped short.
  std::optional<bool> Result() const {
    if (FState != kDone || FY != FHeight || FFilled != 0) return std::nullopt;
    return FEqual;
  }

 private:
  enum TState { kZlibHeader, kBlockHeader, kData, kTrailer, kDone };

  bool Header() {
    FHeadFill = 0;
    switch (FState) {
      case kZlibHeader:
        if ((FHead[0] & 0x0F) != 8 || (FHead[1] & 0x20) != 0 ||
            (uint32_t(FHead[0]) << 8 | FHead[1]) % 31 != 0)
          return false;
        FState = kBlockHeader;
        return true;
      case kBlockHeader: {
        // A stored block starts on a byte: the header's three bits, the rest of the byte unused.
        if ((FHead[0] & 0xFE) != 0) return false;
        FLast = (FHead[0] & 1) != 0;
        FBlockLeft = uint32_t(FHead[1]) | uint32_t(FHead[2]) << 8;
        if ((FBlockLeft ^ (uint32_t(FHead[3]) | uint32_t(FHead[4]) << 8)) != 0xFFFF) return false;
        FState = FBlockLeft > 0 ? kData : FLast ? kTrailer : kBlockHeader;
        return true;
      }
      default:
        FState = kDone;
        return true;
    }
  }

  bool Rows(const uint8_t* P, size_t Count) {
    const size_t rowBytes = FRow.size();
    while (Count > 0) {
      if (FY == FHeight) return false;
      const size_t n = std::min(Count, rowBytes - FFilled);
      const uint8_t* whole = nullptr;
      if (FFilled == 0 && n == rowBytes) {
        whole = P;
      } else {
        std::memcpy(FRow.data() + FFilled, P, n);
        FFilled += n;
        if (FFilled == rowBytes) whole = FRow.data(), FFilled = 0;
      }
      P += n, Count -= n;
      if (!whole) continue;
      if (FEqual) {
        const std::optional<bool> same =
            CompareRawRows(whole, FWidth, 1, FPixels + size_t(FY) * (rowBytes - 1));
        if (!same) return false;  // a filtered row: libpng undoes it
        FEqual = *same;
      }
      ++FY;
    }
    return true;
  }

  const uint32_t FWidth, FHeight;
  const uint8_t* FPixels;
  std::vector<uint8_t> FRow;
  TState FState = kZlibHeader;
  uint8_t FHead[5] = {};
  size_t FHeadFill = 0, FFilled = 0;
  uint32_t FBlockLeft = 0, FY = 0;
  bool FLast = false, FEqual = true;
};

// Reads Count bytes, or false at the stream's end.
bool ReadExactly(TStream& Stream, uint8_t* P, size_t Count) {
  while (Count > 0) {
    const int64_t got = Stream.Read(P, int64_t(Count));
    if (got <= 0) return false;
    P += got, Count -= size_t(got);
  }
  return true;
}

// The first road of PngEqualsBGRA32, for a PNG as SavePngBGRA32 writes it at level 0 (8-bit
// RGBA, not interlaced, no chunk but IHDR, IDAT and IEND, stored blocks of unfiltered rows): read
// in pieces and compared as they come, in a piece's and a row's memory. Anything else, damage
// included, gives no answer here.
std::optional<bool> CompareStoredPng(TStream& Stream, uint32_t Width, uint32_t Height,
                                     const uint8_t* Pixels) {
  static const uint8_t kStart[16] = {137, 'P', 'N', 'G', 13,  10,  26,  10,
                                     0,   0,   0,   13,  'I', 'H', 'D', 'R'};
  uint8_t head[33];
  if (Width == 0 || Height == 0 || !ReadExactly(Stream, head, 33) ||
      std::memcmp(head, kStart, 16) != 0 || BigEndian32(head + 16) != Width ||
      BigEndian32(head + 20) != Height || head[24] != 8 || head[25] != PNG_COLOR_TYPE_RGB_ALPHA ||
      head[26] != 0 || head[27] != 0 || head[28] != 0 ||
      libdeflate_crc32(0, head + 12, 17) != BigEndian32(head + 29))
    return std::nullopt;
  TStoredRows rows(Width, Height, Pixels);
  std::vector<uint8_t> piece(size_t(1) << 17);
  for (;;) {
    uint8_t chunk[8], crc[4];
    if (!ReadExactly(Stream, chunk, 8)) return std::nullopt;
    uint32_t left = BigEndian32(chunk);
    const bool data = std::memcmp(chunk + 4, "IDAT", 4) == 0;
    if (!data && (std::memcmp(chunk + 4, "IEND", 4) != 0 || left != 0)) return std::nullopt;
    uint32_t sum = libdeflate_crc32(0, chunk + 4, 4);
    while (left > 0) {
      const size_t n = std::min<size_t>(left, piece.size());
      if (!ReadExactly(Stream, piece.data(), n)) return std::nullopt;
      sum = libdeflate_crc32(sum, piece.data(), n);
      if (!rows.Feed(piece.data(), n)) return std::nullopt;
      left -= uint32_t(n);
    }
    if (!ReadExactly(Stream, crc, 4) || BigEndian32(crc) != sum) return std::nullopt;
    if (!data) return rows.Result();
  }
}

// The fast road of PngEqualsBGRA32 for a PNG as SavePngBGRA32 writes it (8-bit RGBA, not
// interlaced, no chunk but IHDR, IDAT and IEND, rows unfiltered): its zlib stream is inflated
// whole with libdeflate, several times faster than row by row through libpng, and compared.
// Anything else, damage included, gives no answer here: libpng then answers or raises.
std::optional<bool> CompareWholePng(TStream& Stream, uint32_t Width, uint32_t Height,
                                    const uint8_t* Pixels) {
  static const uint8_t kSignature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
  const uint64_t rawBytes = uint64_t(Height) * (uint64_t(Width) * 4 + 1);
  const int64_t size = Stream.Size() - Stream.Position();
  // The file and its rows inflated are held together within twice the frame's pixels; a larger
  // file (one that hardly compresses) is read row by row instead.
  if (Width == 0 || Height == 0 || rawBytes > kMaxPngBytes || size < 8 + 25 + 12 ||
      uint64_t(size) + rawBytes > 2 * uint64_t(Width) * Height * 4)
    return std::nullopt;
  std::unique_ptr<uint8_t[]> file(new (std::nothrow) uint8_t[size_t(size)]);
  if (!file || Stream.Read(file.get(), size) != size || std::memcmp(file.get(), kSignature, 8) != 0)
    return std::nullopt;
  // The IDAT chunks' data is gathered in place, at the front of the file already read.
  size_t idat = 0;
  bool header = false, end = false;
  for (size_t at = 8; !end;) {
    if (size_t(size) - at < 12) return std::nullopt;
    const uint32_t length = BigEndian32(&file[at]);
    if (length > size_t(size) - at - 12) return std::nullopt;
    const uint8_t* type = &file[at + 4];
    const uint8_t* data = type + 4;
    if (libdeflate_crc32(0, type, length + 4) != BigEndian32(data + length)) return std::nullopt;
    if (std::memcmp(type, "IHDR", 4) == 0 && !header && length == 13) {
      static const uint8_t kLayout[5] = {8, PNG_COLOR_TYPE_RGB_ALPHA, 0, 0, 0};
      if (BigEndian32(data) != Width || BigEndian32(data + 4) != Height ||
          std::memcmp(data + 8, kLayout, 5) != 0)
        return std::nullopt;
      header = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0 && header) {
      std::memmove(&file[idat], data, length);
      idat += length;
    } else if (std::memcmp(type, "IEND", 4) == 0 && header && length == 0) {
      end = true;
    } else {
      return std::nullopt;
    }
    at += size_t(length) + 12;
  }
  std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[size_t(rawBytes)]);
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!raw || !inflater) return std::nullopt;
  size_t got = 0;
  if (libdeflate_zlib_decompress(inflater.get(), file.get(), idat, raw.get(), size_t(rawBytes),
                                 &got) != LIBDEFLATE_SUCCESS ||
      got != rawBytes)
    return std::nullopt;
  return CompareRawRows(raw.get(), Width, Height, Pixels);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TPngImage

TPngImage::TPngImage() = default;
TPngImage::~TPngImage() = default;

void TPngImage::SetWidth(int) {
  throw EInvalidGraphicOperation("A PNG image cannot be resized");
}

void TPngImage::SetHeight(int) {
  throw EInvalidGraphicOperation("A PNG image cannot be resized");
}

void TPngImage::LoadFromStream(TStream& Stream) {
  TReadContext ctx;
  ctx.Stream = &Stream;
  if (!ReadHeader(&ctx)) RaiseRead(ctx);

  const auto [kind, channels] = LayoutOf(ctx.ColorType);
  uint64_t bytes = uint64_t(ctx.Width) * ctx.Height * channels;
  if (ctx.RowBytes != size_t(ctx.Width) * channels)
    throw EInvalidGraphic("PNG image is not valid: unexpected row layout");
  if (bytes > kMaxPngBytes)
    throw EOutOfMemory(Format("PNG image of %u x %u pixels is too large", unsigned(ctx.Width),
                              unsigned(ctx.Height)));
  TPngColours colours = ReadColours(ctx, kind);

  try {
    ctx.Pixels.resize(size_t(bytes));
    ctx.Rows.resize(ctx.Height);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory while reading a PNG image");
  }
  for (png_uint_32 y = 0; y < ctx.Height; ++y)
    ctx.Rows[y] = ctx.Pixels.data() + size_t(y) * ctx.RowBytes;
  if (!ReadPixels(&ctx)) RaiseRead(ctx);

  FWidth = ctx.Width;
  FHeight = ctx.Height;
  FKind = kind;
  FPixels = std::move(ctx.Pixels);
  FPalette = std::move(colours.Palette);
  FPaletteAlpha = std::move(colours.Alpha);
  FHasColorKey = colours.HasKey;
  FKeyR = colours.Key[0], FKeyG = colours.Key[1], FKeyB = colours.Key[2];
  Changed(this);
}

void TPngImage::LoadFromFile(const std::string& FileName) {
  TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
  try {
    LoadFromStream(stream);
  } catch (const EInvalidGraphic& e) {
    throw EInvalidGraphic(WithFile(FileName, e.what()));
  } catch (const EReadError& e) {
    throw EReadError(WithFile(FileName, e.what()));
  } catch (const EOutOfMemory& e) {
    throw EOutOfMemory(WithFile(FileName, e.what()));
  }
}

void TPngImage::SaveToStream(TStream& Stream) {
  if (Empty()) throw EInvalidGraphic("Cannot write an empty PNG image");
  TWriteContext ctx;
  ctx.Stream = &Stream;
  ctx.Width = FWidth;
  ctx.Height = FHeight;
  ctx.Level = FCompressionLevel;
  int channels = 1;
  switch (FKind) {
    case pkGray:
      ctx.ColorType = PNG_COLOR_TYPE_GRAY;
      break;
    case pkGrayAlpha:
      ctx.ColorType = PNG_COLOR_TYPE_GRAY_ALPHA, channels = 2;
      break;
    case pkPalette:
      ctx.ColorType = PNG_COLOR_TYPE_PALETTE;
      break;
    case pkRGB:
      ctx.ColorType = PNG_COLOR_TYPE_RGB, channels = 3;
      break;
    case pkRGBA:
      ctx.ColorType = PNG_COLOR_TYPE_RGB_ALPHA, channels = 4;
      break;
  }
  if (FKind == pkPalette) {
    for (const TRGBQuad& q : FPalette)
      ctx.Palette.push_back(png_color{q.rgbRed, q.rgbGreen, q.rgbBlue});
    size_t n = FPaletteAlpha.size();
    while (n > 0 && FPaletteAlpha[n - 1] == 255) --n;
    ctx.PaletteAlpha.assign(FPaletteAlpha.begin(), FPaletteAlpha.begin() + ptrdiff_t(n));
  } else if (FHasColorKey) {
    ctx.HasKey = true;
    ctx.Key.red = FKeyR, ctx.Key.green = FKeyG, ctx.Key.blue = FKeyB, ctx.Key.gray = FKeyR;
  }
  struct TSource {
    const uint8_t* Pixels;
    size_t RowBytes;
  } source{FPixels.data(), size_t(FWidth) * channels};
  ctx.User = &source;
  ctx.GetRow = [](const void* User, uint32_t Y, uint8_t* Out) {
    auto* s = static_cast<const TSource*>(User);
    std::memcpy(Out, s->Pixels + size_t(Y) * s->RowBytes, s->RowBytes);
  };
  RunWrite(ctx, channels);
}

void TPngImage::Assign(TPersistent* Source) {
  if (Source == this) return;
  if (auto* src = dynamic_cast<TPngImage*>(Source)) {
    FWidth = src->FWidth;
    FHeight = src->FHeight;
    FKind = src->FKind;
    FPixels = src->FPixels;
    FPalette = src->FPalette;
    FPaletteAlpha = src->FPaletteAlpha;
    FHasColorKey = src->FHasColorKey;
    FKeyR = src->FKeyR, FKeyG = src->FKeyG, FKeyB = src->FKeyB;
    FCompressionLevel = src->FCompressionLevel;
    Changed(this);
    return;
  }
  TGraphic::Assign(Source);
}

std::vector<uint8_t> TPngImage::RGBAPixels() const {
  size_t n = size_t(FWidth) * FHeight;
  std::vector<uint8_t> out(n * 4);
  const uint8_t* p = FPixels.data();
  for (size_t i = 0; i < n; ++i) {
    uint8_t* o = &out[i * 4];
    switch (FKind) {
      case pkGray:
        o[0] = o[1] = o[2] = p[i];
        o[3] = FHasColorKey && p[i] == FKeyR ? 0 : 255;
        break;
      case pkGrayAlpha:
        o[0] = o[1] = o[2] = p[2 * i];
        o[3] = p[2 * i + 1];
        break;
      case pkPalette: {
        uint8_t idx = p[i];
        if (idx < FPalette.size()) {
          o[0] = FPalette[idx].rgbRed, o[1] = FPalette[idx].rgbGreen, o[2] = FPalette[idx].rgbBlue;
          o[3] = FPaletteAlpha[idx];
        } else {
          o[0] = o[1] = o[2] = 0, o[3] = 255;
        }
        break;
      }
      case pkRGB:
        std::memcpy(o, p + 3 * i, 3);
        o[3] = FHasColorKey && p[3 * i] == FKeyR && p[3 * i + 1] == FKeyG && p[3 * i + 2] == FKeyB
                   ? 0
                   : 255;
        break;
      case pkRGBA:
        std::memcpy(o, p + 4 * i, 4);
        break;
    }
  }
  return out;
}

// Every pixel with its alpha, colours blended over black.
void TPngImage::AssignTo32Bit(TBitmap& Bitmap) const {
  const uint8_t* p = FPixels.data();
  ResetBitmap(Bitmap, pf32bit, {}, FWidth, FHeight);
  if (FKind == pkRGBA) {
    // The common case (the scratch frames are such PNGs) straight from the rows read, without
    // the copy RGBAPixels makes: the same pixels as the general road below.
    for (uint32_t y = 0; y < FHeight; ++y) {
      uint8_t* d = Bitmap.ScanLine(int(y));
      const uint8_t* s = p + size_t(y) * FWidth * 4;
      for (uint32_t x = 0; x < FWidth; ++x, d += 4, s += 4) {
        const uint8_t a = s[3];
        if (a == 255) {
          d[0] = s[2], d[1] = s[1], d[2] = s[0];
        } else {
          d[0] = Blend(s[2], a), d[1] = Blend(s[1], a), d[2] = Blend(s[0], a);
        }
        d[3] = a;
      }
    }
  } else {
    std::vector<uint8_t> rgba = RGBAPixels();
    for (uint32_t y = 0; y < FHeight; ++y) {
      uint8_t* d = Bitmap.ScanLine(int(y));
      const uint8_t* s = rgba.data() + size_t(y) * FWidth * 4;
      for (uint32_t x = 0; x < FWidth; ++x, d += 4, s += 4) {
        d[0] = Blend(s[2], s[3]);
        d[1] = Blend(s[1], s[3]);
        d[2] = Blend(s[0], s[3]);
        d[3] = s[3];
      }
    }
  }
}

void TPngImage::AssignTo(TPersistent* Dest) {
  auto* bmp = dynamic_cast<TBitmap*>(Dest);
  if (!bmp) {
    TGraphic::AssignTo(Dest);
    return;
  }
  // A palette with one fully transparent entry and no other alpha maps onto a bitmap's single
  // transparent colour; any richer alpha needs the 32-bit path.
  int transparentEntry = -1;
  bool paletteFits = true;
  if (FKind == pkPalette) {
    for (size_t i = 0; i < FPaletteAlpha.size(); ++i) {
      if (FPaletteAlpha[i] == 255) continue;
      if (FPaletteAlpha[i] == 0 && transparentEntry < 0)
        transparentEntry = int(i);
      else
        paletteFits = false;
    }
  }
  bool transparent = false;
  TColor transparentColor = clNone;
  const uint8_t* p = FPixels.data();
  if (FKind == pkRGBA || FKind == pkGrayAlpha || (FKind == pkPalette && !paletteFits)) {
    AssignTo32Bit(*bmp);
  } else if (FKind == pkRGB) {
    ResetBitmap(*bmp, pf24bit, {}, FWidth, FHeight);
    for (uint32_t y = 0; y < FHeight; ++y) {
      uint8_t* d = bmp->ScanLine(int(y));
      const uint8_t* s = p + size_t(y) * FWidth * 3;
      for (uint32_t x = 0; x < FWidth; ++x, d += 3, s += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
    if (FHasColorKey) transparent = true, transparentColor = RGBColor(FKeyR, FKeyG, FKeyB);
  } else {
    std::vector<TRGBQuad> table;
    if (FKind == pkGray) {
      for (int i = 0; i < 256; ++i)
        table.push_back(TRGBQuad{uint8_t(i), uint8_t(i), uint8_t(i), 0});
      if (FHasColorKey) transparent = true, transparentColor = RGBColor(FKeyR, FKeyR, FKeyR);
    } else {
      table = FPalette;
      if (transparentEntry >= 0) {
        const TRGBQuad& q = FPalette[size_t(transparentEntry)];
        transparent = true;
        transparentColor = RGBColor(q.rgbRed, q.rgbGreen, q.rgbBlue);
      }
    }
    ResetBitmap(*bmp, pf8bit, table, FWidth, FHeight);
    for (uint32_t y = 0; y < FHeight; ++y)
      std::memcpy(bmp->ScanLine(int(y)), p + size_t(y) * FWidth, FWidth);
  }
  bmp->SetTransparentColor(transparentColor);
  bmp->SetTransparent(transparent);
}

namespace {

// The signature and the header of an 8-bit RGBA PNG of Width x Height, before its data.
void WriteSignatureAndHeader(TStream& Stream, TChunkWriter& Out, uint32_t Width, uint32_t Height) {
  static const uint8_t kSignature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
  Stream.WriteBuffer(kSignature, 8);
  uint8_t header[13] = {};
  PutBigEndian32(header, Width);
  PutBigEndian32(header + 4, Height);
  header[8] = 8;
  header[9] = PNG_COLOR_TYPE_RGB_ALPHA;
  Out.Chunk("IHDR", header, 13);
}

// Level 0: the stored blocks written here, as the rows come, at the cost of a copy: several times
// faster than through zlib, for a file about the size of the rows.
void SaveStoredPngBGRA32(TStream& Stream, uint32_t Width, uint32_t Height, const uint8_t* Pixels) {
  TChunkWriter out(Stream);
  WriteSignatureAndHeader(Stream, out, Width, Height);
  const size_t rowBytes = size_t(Width) * 4 + 1;
  std::vector<uint8_t> row;
  try {
    row.resize(rowBytes);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory while writing a PNG image");
  }
  static const uint8_t kZlibHeader[2] = {0x78, 0x01};
  out.Data(kZlibHeader, 2);
  uint64_t left = uint64_t(rowBytes) * Height;  // bytes of rows not yet in a block
  uint32_t blockLeft = 0, adler = 1;
  size_t rowAt = rowBytes;  // the next byte of the current row to put
  uint32_t y = 0;
  while (left > 0) {
    if (blockLeft == 0) {
      blockLeft = uint32_t(std::min<uint64_t>(left, kStoredBlock));
      const uint8_t head[5] = {uint8_t(left == blockLeft), uint8_t(blockLeft),
                               uint8_t(blockLeft >> 8), uint8_t(~blockLeft),
                               uint8_t(~blockLeft >> 8)};
      out.Data(head, 5);
    }
    if (rowAt == rowBytes) {
      row[0] = 0;  // no filter
      SwapRedBlue(Pixels + size_t(y++) * (rowBytes - 1), row.data() + 1, Width);
      adler = libdeflate_adler32(adler, row.data(), rowBytes);
      rowAt = 0;
    }
    const uint32_t n = uint32_t(std::min<uint64_t>(blockLeft, rowBytes - rowAt));
    out.Data(row.data() + rowAt, n);
    rowAt += n, blockLeft -= n, left -= n;
  }
  uint8_t trailer[4];
  PutBigEndian32(trailer, adler);
  out.Data(trailer, 4);
  out.FlushData();
  out.Chunk("IEND", nullptr, 0);
}

// The codes of deflate's fixed Huffman block (RFC 1951, 3.2.6) with their bits reversed, for a
// writer that fills each byte from its lowest bit: the literals, and per match length (3 to 258)
// its length code followed by its extra bits and the code of distance 4 (one pixel back).
struct TFixedCodes {
  uint16_t Literal[256];
  uint8_t LiteralBits[256];
  uint32_t Match[259];
  uint8_t MatchBits[259];
};

constexpr uint32_t Reversed(uint32_t Code, int Bits) {
  uint32_t r = 0;
  for (int i = 0; i < Bits; ++i) r |= ((Code >> i) & 1) << (Bits - 1 - i);
  return r;
}

constexpr TFixedCodes kFixed = [] {
  TFixedCodes t{};
  for (uint32_t v = 0; v < 256; ++v) {
    const bool low = v < 144;
    t.LiteralBits[v] = low ? 8 : 9;
    t.Literal[v] = uint16_t(Reversed(low ? 0x30 + v : 0x190 + v - 144, t.LiteralBits[v]));
  }
  constexpr uint32_t kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr uint32_t kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  constexpr uint32_t kDistance4 = 0b11000;  // distance code 3, five bits reversed, no extra bits
  for (uint32_t length = 3, i = 0; length <= 258; ++length) {
    while (i < 28 && length >= kBase[i + 1]) ++i;
    const uint32_t symbol = 257 + i;
    const int bits = symbol <= 279 ? 7 : 8;
    const uint32_t code = Reversed(symbol <= 279 ? symbol - 256 : 0xC0 + symbol - 280, bits);
    const int extra = int(kExtra[i]);
    t.Match[length] = code | (length - kBase[i]) << bits | kDistance4 << (bits + extra);
    t.MatchBits[length] = uint8_t(bits + extra + 5);
  }
  return t;
}();

// Bits into a buffer, from each byte's lowest bit.
class TBitWriter {
 public:
  explicit TBitWriter(uint8_t* Out) : FOut(Out) {}
  void Put(uint32_t Value, unsigned Bits) {  // Bits at most 32
    FBits |= uint64_t(Value) << FCount;
    FCount += Bits;
    if (FCount >= 32) {
      for (int i = 0; i < 4; ++i) *FOut++ = uint8_t(FBits >> (8 * i));
      FBits >>= 32;
      FCount -= 32;
    }
  }
  // The last bits, the byte they end in filled with zeros; the end of what was written.
  uint8_t* Finish() {
    for (; FCount > 0; FCount = FCount > 8 ? FCount - 8 : 0, FBits >>= 8) *FOut++ = uint8_t(FBits);
    return FOut;
  }

 private:
  uint8_t* FOut;
  uint64_t FBits = 0;
  unsigned FCount = 0;
};

// Whether at least fifteen pixels in sixteen repeat the one on their left (screens, not photographs
// nor gradients): then runs as matches make the file a small fraction of the rows, and writing and
// inflating it cost less than putting the rows through the file whole.
bool MostlyRuns(uint32_t Width, uint32_t Height, const uint8_t* Pixels) {
  if (Width < 2) return false;
  // Stops once more than a sixteenth of all are seen to differ: a photograph costs a few rows.
  const uint64_t allowed = uint64_t(Width - 1) * Height / 16;
  uint64_t differ = 0;
  for (uint32_t y = 0; y < Height && differ <= allowed; ++y) {
    const uint8_t* row = Pixels + size_t(y) * Width * 4;
    uint32_t x = 1;
#if defined(__SSE2__)
    // Four pixels against their left neighbours at once.
    for (; x + 4 <= Width; x += 4) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x));
      const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x - 4));
      const int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(here, left)));
      // Lanes that differ, from the mask of those that are the same (no popcount instruction
      // in the baseline instruction set).
      differ += (0x0112122312232334ull >> (4 * same)) & 0xF;
    }
#endif
    for (; x < Width; ++x) differ += std::memcmp(row + 4 * x, row + 4 * x - 4, 4) != 0;
  }
  return differ <= allowed;
}

// Where the run of pixel From's colour that starts there ends (at most Width).
uint32_t RunEnd(const uint8_t* Row, uint32_t From, uint32_t Width) {
  uint32_t end = From + 1;
#if defined(__SSE2__)
  uint32_t colour;
  std::memcpy(&colour, Row + 4 * size_t(From), 4);
  const __m128i want = _mm_set1_epi32(int(colour));
  for (; end + 4 <= Width; end += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + 4 * size_t(end)));
    const int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, want)));
    if (same != 0xF) return end + uint32_t(__builtin_ctz(unsigned(~same)));
  }
#endif
  while (end < Width && std::memcmp(Row + 4 * size_t(end), Row + 4 * size_t(From), 4) == 0) ++end;
  return end;
}

// The zlib stream of the rows as one fixed Huffman block: each pixel that repeats the one on its
// left starts a run, written as matches of distance 4; the others as literals. Mostly runs, it
// takes less than 2.4 bytes a pixel (a literal pixel 36 bits, a match at most 18), so fits in the
// size of the rows.
std::unique_ptr<uint8_t[]> DeflateRuns(uint32_t Width, uint32_t Height, const uint8_t* Pixels,
                                       size_t& Size) {
  const size_t rowBytes = size_t(Width) * 4 + 1;
  // Not cleared: only what is written is read.
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[rowBytes * Height + 64]);
  std::vector<uint8_t> row;
  try {
    if (!out) throw std::bad_alloc();
    row.resize(rowBytes);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory while writing a PNG image");
  }
  out[0] = 0x78, out[1] = 0x01;
  TBitWriter bits(out.get() + 2);
  bits.Put(0b011, 3);  // the last block, fixed codes
  uint32_t adler = 1;
  auto literal = [&](uint8_t V) { bits.Put(kFixed.Literal[V], kFixed.LiteralBits[V]); };
  for (uint32_t y = 0; y < Height; ++y) {
    row[0] = 0;  // no filter
    SwapRedBlue(Pixels + size_t(y) * Width * 4, row.data() + 1, Width);
    adler = libdeflate_adler32(adler, row.data(), rowBytes);
    literal(0);
    const uint8_t* p = row.data() + 1;
    for (uint32_t x = 0; x < Width;) {
      if (x > 0 && std::memcmp(p + 4 * x, p + 4 * x - 4, 4) == 0) {
        const uint32_t end = RunEnd(p, x, Width);
        // Matches of at most 258 bytes, none of fewer than 3.
        for (uint32_t left = 4 * (end - x); left > 0;) {
          const uint32_t n = left <= 258 ? left : left - 258 < 3 ? left - 3 : 258;
          bits.Put(kFixed.Match[n], kFixed.MatchBits[n]);
          left -= n;
        }
        x = end;
      } else {
        for (int c = 0; c < 4; ++c) literal(p[4 * x + size_t(c)]);
        ++x;
      }
    }
  }
  bits.Put(0, 7);  // end of block
  uint8_t* end = bits.Finish();
  PutBigEndian32(end, adler);
  Size = size_t(end + 4 - out.get());
  return out;
}

// The fastest PNG this writer has: a frame of mostly runs as one fixed Huffman block (one pass,
// a small file), any other in stored blocks.
void SaveFastPngBGRA32(TStream& Stream, uint32_t Width, uint32_t Height, const uint8_t* Pixels) {
  if (!MostlyRuns(Width, Height, Pixels)) return SaveStoredPngBGRA32(Stream, Width, Height, Pixels);
  size_t size = 0;
  const std::unique_ptr<uint8_t[]> data = DeflateRuns(Width, Height, Pixels, size);
  TChunkWriter out(Stream);
  WriteSignatureAndHeader(Stream, out, Width, Height);
  out.Data(data.get(), size);
  out.FlushData();
  out.Chunk("IEND", nullptr, 0);
}

}  // namespace

void SavePngBGRA32(TStream& Stream, uint32_t Width, uint32_t Height, const uint8_t* Pixels,
                   int CompressionLevel) {
  if (Width == 0 || Height == 0) throw EInvalidGraphic("Cannot write an empty PNG image");
  if (CompressionLevel == kPngFastest) return SaveFastPngBGRA32(Stream, Width, Height, Pixels);
  if (CompressionLevel == 0) return SaveStoredPngBGRA32(Stream, Width, Height, Pixels);
  TWriteContext ctx;
  ctx.Stream = &Stream;
  ctx.Width = Width;
  ctx.Height = Height;
  ctx.ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
  ctx.Level = CompressionLevel;
  struct TSource {
    const uint8_t* Pixels;
    uint32_t Width;
  } source{Pixels, Width};
  ctx.User = &source;
  ctx.GetRow = [](const void* User, uint32_t Y, uint8_t* Out) {
    auto* s = static_cast<const TSource*>(User);
    SwapRedBlue(s->Pixels + size_t(Y) * s->Width * 4, Out, s->Width);
  };
  RunWrite(ctx, 4);
}

bool PngEqualsBGRA32WithLibpng(TStream& Stream, uint32_t Width, uint32_t Height,
                               const uint8_t* Pixels) {
  TReadContext ctx;
  ctx.Stream = &Stream;
  ctx.Comparing = true;
  if (!ReadHeader(&ctx)) RaiseRead(ctx);
  if (ctx.ColorType != PNG_COLOR_TYPE_RGB_ALPHA || ctx.BitDepth != 8 || ctx.Width != Width ||
      ctx.Height != Height || png_get_interlace_type(ctx.Png, ctx.Info) != PNG_INTERLACE_NONE)
    return false;
  try {
    ctx.Pixels.resize(size_t(Width) * 4);
    ctx.Rows.assign(1, ctx.Pixels.data());
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory while reading a PNG image");
  }
  bool equal = false;
  if (!CompareRows(&ctx, Pixels, &equal)) RaiseRead(ctx);
  return equal;
}

bool PngEqualsBGRA32(TStream& Stream, uint32_t Width, uint32_t Height, const uint8_t* Pixels) {
  const int64_t start = Stream.Position();
  if (std::optional<bool> equal = CompareStoredPng(Stream, Width, Height, Pixels)) return *equal;
  Stream.SetPosition(start);
  if (std::optional<bool> equal = CompareWholePng(Stream, Width, Height, Pixels)) return *equal;
  Stream.SetPosition(start);
  return PngEqualsBGRA32WithLibpng(Stream, Width, Height, Pixels);
}

// ---------------------------------------------------------------------------------------------
// TPicture

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::LoadFromFile(const std::string& FileName) {
  std::string ext = std::filesystem::path(FileName).extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  std::string lower = ext;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  std::unique_ptr<TGraphic> graphic;
  if (lower == "png") {
    graphic = std::make_unique<TPngImage>();
    graphic->LoadFromFile(FileName);
  } else if (lower == "bmp") {
    graphic = std::make_unique<TBitmap>();
    try {
      graphic->LoadFromFile(FileName);
    } catch (const EInvalidGraphic& e) {
      throw EInvalidGraphic(WithFile(FileName, e.what()));
    } catch (const EOutOfMemory& e) {
      throw EOutOfMemory(WithFile(FileName, e.what()));
    }
  } else {
    throw EInvalidGraphic(Format("Unknown picture file extension (.%s)", ext.c_str()));
  }
  FGraphic = std::move(graphic);
}
