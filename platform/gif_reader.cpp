#include "platform/gif_reader.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/file_handle.h"
#include "platform/interlace.h"
#include "platform/lzw_decoder.h"
#include "platform/size_text.h"
#include "platform/system.h"

bool IsGifSignature(const uint8_t* P, size_t Size) {
  return Size >= 6 && std::memcmp(P, "GIF8", 4) == 0 && (P[4] == '7' || P[4] == '9') && P[5] == 'a';
}

namespace {

uint16_t Word(const uint8_t* P) {
  return uint16_t(P[0] | (P[1] << 8));
}

uint32_t Opaque(uint8_t R, uint8_t G, uint8_t B) {
  return 0xFF000000u | (uint32_t(R) << 16) | (uint32_t(G) << 8) | B;
}

// giflib reads through this: the file bytes during indexing, and a frame's virtual one-image GIF
// when decoding. Short reads are reported to giflib, which turns them into its read errors.
struct TSegmentReader {
  struct TSegment {
    const uint8_t* Data;
    size_t Size;
  };
  TSegment Segments[4] = {};
  int Count = 0;
  int Current = 0;
  size_t Offset = 0;    // within the current segment
  size_t Consumed = 0;  // over all segments
  size_t Total = 0;
  bool HitEnd = false;

  void Add(const uint8_t* Data, size_t Size) {
    if (Size == 0) return;
    Segments[Count++] = {Data, Size};
    Total += Size;
  }
};

int ReadFn(GifFileType* Gif, GifByteType* Buffer, int Length) {
  auto* r = static_cast<TSegmentReader*>(Gif->UserData);
  int done = 0;
  while (done < Length && r->Current < r->Count) {
    const TSegmentReader::TSegment& s = r->Segments[r->Current];
    size_t n = std::min(size_t(Length - done), s.Size - r->Offset);
    std::memcpy(Buffer + done, s.Data + r->Offset, n);
    done += int(n);
    r->Offset += n;
    r->Consumed += n;
    if (r->Offset == s.Size) ++r->Current, r->Offset = 0;
  }
  if (done < Length) r->HitEnd = true;
  return done;
}

struct TGifCloser {
  void operator()(GifFileType* Gif) const {
    int error = 0;
    DGifCloseFile(Gif, &error);
  }
};
using TGifHandle = std::unique_ptr<GifFileType, TGifCloser>;

TGifHandle OpenGif(TSegmentReader& Reader, int& Error) {
  Error = 0;
  return TGifHandle(DGifOpen(&Reader, ReadFn, &Error));
}

// The one visible-rows rule: the stored rows of data that hold every row landing on the canvas,
// up to the last of them (an interlaced image sends its second row in its last pass).
uint32_t StoredRowsToDecode(const TFrameRecord& F, uint32_t CanvasW, uint32_t CanvasH) {
  if (F.Left >= CanvasW || F.Top >= CanvasH) return 0;
  const uint32_t visible = std::min<uint32_t>(F.Height, CanvasH - F.Top);
  if (!F.Interlaced || visible == F.Height) return visible;
  TStoredRowOrder order(F.Height, true);
  uint32_t rows = 0;
  for (uint32_t r = 0; r < F.Height; ++r)
    if (order.Next() < visible) rows = r + 1;
  return rows;
}

}  // namespace

TGifReader::TGifReader(TMemoryBudget& Budget, uint64_t MaxPixels)
    : FBudget(Budget), FMaxPixels(MaxPixels), FBytesCharge(Budget), FFramesCharge(Budget) {}

TStatus TGifReader::Fail(TStatus Status, const std::string& Cause, int Errno) {
  FCause = Cause;
  FErrno = Errno;
  return Status;
}

int64_t TGifReader::MemoryInUse() const {
  return int64_t(FBytes.capacity()) + int64_t(FFrames.capacity() * sizeof(TFrameRecord));
}

// ---------------------------------------------------------------------------------------------
// Reading

TStatus TGifReader::LoadFile(const std::string& FileName) {
  // Not blocking: opening a pipe would otherwise wait for a writer.
  const TFileHandle file(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.Valid()) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Fail(FileNotFound, "file not found", e);
    if (e == EACCES || e == EPERM) return Fail(AccessDenied, "permission denied", e);
    return Fail(Win32Error, std::strerror(e), e);
  }
  // What was opened, whatever name led to it (a link, /proc/self/fd/N).
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Fail(Win32Error, std::strerror(errno), errno);
  if (S_ISDIR(st.st_mode)) return Fail(AccessDenied, "is a folder, not a file");
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISCHR(st.st_mode)    ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISFIFO(st.st_mode) ? "a pipe"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    return Fail(AccessDenied, std::string("is ") + kind + ", not a regular file");
  }
  return ReadBytes(file.Get(), uint64_t(st.st_size));
}

TStatus TGifReader::ReadBytes(int Fd, uint64_t Size) {
  if (Size == 0) return Fail(UnknownImageFormat, "the file is empty");
  uint8_t head[6];
  ssize_t got = ReadFullyAt(Fd, head, sizeof head, 0);
  if (got < 0) return Fail(Win32Error, std::string("read error: ") + std::strerror(errno), errno);
  if (got == 0) return Fail(UnknownImageFormat, "the file is empty");
  if (!IsGifSignature(head, size_t(got))) return Fail(UnknownImageFormat, "not a GIF file");
  if (Size > uint64_t(INT64_MAX) || !FBytesCharge.TrySet(int64_t(Size)))
    return MemoryFail("a file of " + SizeText(Size) + " exceeds ");
  try {
    FBytes.resize(size_t(Size));
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory, "out of memory while reading the file");
  }
  // The file may have shrunk since; what is there is the file.
  ssize_t n = ReadFullyAt(Fd, FBytes.data(), FBytes.size(), 0);
  if (n < 0) return Fail(Win32Error, std::string("read error: ") + std::strerror(errno), errno);
  FBytes.resize(size_t(n));
  return Index();
}

TStatus TGifReader::LoadMemory(const uint8_t* Data, size_t Size) {
  if (Size == 0) return Fail(UnknownImageFormat, "the file is empty");
  if (!IsGifSignature(Data, Size)) return Fail(UnknownImageFormat, "not a GIF file");
  if (!FBytesCharge.TrySet(int64_t(Size)))
    return MemoryFail("a file of " + SizeText(Size) + " exceeds ");
  try {
    FBytes.assign(Data, Data + Size);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory, "out of memory while reading the file");
  }
  return Index();
}

TStatus TGifReader::LoadMemory(std::vector<uint8_t>&& Bytes) {
  if (Bytes.empty()) return Fail(UnknownImageFormat, "the file is empty");
  if (!IsGifSignature(Bytes.data(), Bytes.size()))
    return Fail(UnknownImageFormat, "not a GIF file");
  if (!FBytesCharge.TrySet(int64_t(Bytes.capacity())))
    return MemoryFail("a file of " + SizeText(Bytes.size()) + " exceeds ");
  FBytes = std::move(Bytes);
  return Index();
}

TStatus TGifReader::MemoryFail(const std::string& What) {
  return Fail(OutOfMemory, What + BudgetText(FBudget, Charged()));
}

// ---------------------------------------------------------------------------------------------
// Indexing

TStatus TGifReader::AddFrame(const TFrameRecord& Frame, bool More) {
  if (FFrames.empty()) {
    FCanvasWidth = std::max<uint32_t>(FScreenWidth, Frame.Width);
    FCanvasHeight = std::max<uint32_t>(FScreenHeight, Frame.Height);
  }
  if (FFrames.size() == FFrames.capacity()) {
    const size_t capacity = std::max<size_t>(16, FFrames.capacity() * 2);
    if (!FFramesCharge.TrySet(int64_t(capacity * sizeof(TFrameRecord))))
      return MemoryFail(Format("the index of %u frames exceeds ", unsigned(FFrames.size() + 1)));
    try {
      FFrames.reserve(capacity);
    } catch (const std::bad_alloc&) {
      return Fail(OutOfMemory, "out of memory for the index of the frames");
    }
  }
  FFrames.push_back(Frame);
  // A truncated last frame is decoded whole once, to count its pixels.
  const uint64_t decoded =
      uint64_t(Frame.Width) *
      (Frame.Truncated ? Frame.Height : StoredRowsToDecode(Frame, FCanvasWidth, FCanvasHeight));
  FWork += std::max({kFrameWorkFloor, uint64_t(FCanvasWidth) * FCanvasHeight, decoded});
  if (FWork > FMaxPixels)
    return Fail(
        ValueOverflow,
        Format("its frames of %u × %u pass the work limit of %llu pixels at frame %u%s "
               "(a frame counts the screen's pixels, or its own when more, and at least %llu)",
               unsigned(FCanvasWidth), unsigned(FCanvasHeight),
               static_cast<unsigned long long>(FMaxPixels), unsigned(FFrames.size()),
               More ? ", and more follow" : "", static_cast<unsigned long long>(kFrameWorkFloor)));
  return Ok;
}

// The state of one walk over the file's records.
struct TGifReader::TIndexWalk {
  TSegmentReader Reader;
  TGifHandle Gif;
  TFrameRecord Pending;  // the graphic control values for the next image
};

TStatus TGifReader::Index() {
  TIndexWalk walk;
  walk.Reader.Add(FBytes.data(), FBytes.size());
  int error = 0;
  walk.Gif = OpenGif(walk.Reader, error);
  if (!walk.Gif) {
    if (error == D_GIF_ERR_NOT_ENOUGH_MEM) return Fail(OutOfMemory, "out of memory");
    if (FBytes.size() < 13) return Fail(GenericError, "truncated logical screen descriptor");
    return Fail(GenericError, "truncated global colour table");
  }
  const GifFileType& gif = *walk.Gif;
  FScreenWidth = uint32_t(gif.SWidth);
  FScreenHeight = uint32_t(gif.SHeight);
  if (gif.SColorMap) {
    FGlobalCount = uint32_t(std::min(gif.SColorMap->ColorCount, 256));
    for (uint32_t i = 0; i < FGlobalCount; ++i) {
      const GifColorType& c = gif.SColorMap->Colors[i];
      FGlobalColors[i] = Opaque(c.Red, c.Green, c.Blue);
    }
  }

  for (bool more = true; more;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    // An unknown block or the end of the file ends the animation (JunkAfterLastFrame,
    // MissingTrailer).
    if (DGifGetRecordType(walk.Gif.get(), &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE)
      break;
    if (type == EXTENSION_RECORD_TYPE) {
      more = IndexExtension(walk);
    } else if (TStatus s = IndexImage(walk, more); s != Ok) {
      return s;
    }
  }

  if (FFrames.empty()) return Fail(GenericError, "the file has no frames");
  if (FCanvasWidth == 0 || FCanvasHeight == 0)
    return Fail(GenericError, Format("the image is empty (logical screen %u × %u)",
                                     unsigned(FScreenWidth), unsigned(FScreenHeight)));
  return CheckTruncatedFrame();
}

bool TGifReader::IndexExtension(TIndexWalk& Walk) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(Walk.Gif.get(), &code, &block) == GIF_ERROR) return false;
  bool looping = false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    TFrameRecord& pending = Walk.Pending;
    pending.Disposal = uint8_t((block[1] >> 2) & 7);
    // 4 is "restore to previous", 5 to 7 "keep" (DisposalsPastThree).
    if (pending.Disposal == 4) pending.Disposal = 3;
    if (pending.Disposal > 4) pending.Disposal = 0;
    pending.Delay = Word(block + 2);
    pending.HasTransparent = (block[1] & 1) != 0;
    pending.TransparentIndex = block[4];
  } else if (code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11) {
    looping = std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 ||
              std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0;
  }
  while (block) {
    // The file ends inside an extension: every frame before it is whole (CutAfterLastFrame).
    if (DGifGetExtensionNext(Walk.Gif.get(), &block) == GIF_ERROR) return false;
    if (looping && block && block[0] >= 3 && block[1] == 1 && FLoopCount < 0)
      FLoopCount = Word(block + 2);
  }
  return true;
}

TStatus TGifReader::IndexImage(TIndexWalk& Walk, bool& More) {
  const TSegmentReader& reader = Walk.Reader;
  const size_t size = FBytes.size(), descriptor = reader.Consumed;
  TFrameRecord frame = Walk.Pending;
  Walk.Pending = TFrameRecord{};
  GifFileType* gif = Walk.Gif.get();
  if (DGifGetImageHeader(gif) == GIF_ERROR) {
    More = false;
    if (descriptor + 9 <= size &&
        (Word(&FBytes[descriptor + 4]) == 0 || Word(&FBytes[descriptor + 6]) == 0)) {
      // No pixels: nothing of what follows its descriptor is needed (EmptyImageEndsTheFile).
      frame.Left = Word(&FBytes[descriptor]);
      frame.Top = Word(&FBytes[descriptor + 2]);
      frame.Width = Word(&FBytes[descriptor + 4]);
      frame.Height = Word(&FBytes[descriptor + 6]);
      return AddFrame(frame, false);
    }
    if (gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM) return Fail(OutOfMemory, "out of memory");
    const unsigned frameNo = unsigned(FFrames.size() + 1);
    if (reader.HitEnd)
      return Fail(GenericError, Format("truncated image descriptor in frame %u", frameNo));
    return Fail(GenericError, Format("unsupported LZW minimum code size %u in frame %u",
                                     unsigned(FBytes[reader.Consumed - 1]), frameNo));
  }
  frame.Left = uint16_t(gif->Image.Left);
  frame.Top = uint16_t(gif->Image.Top);
  frame.Width = uint16_t(gif->Image.Width);
  frame.Height = uint16_t(gif->Image.Height);
  frame.Interlaced = gif->Image.Interlace;
  if (gif->Image.ColorMap) {
    frame.ColorTableOffset = descriptor + 9;
    frame.ColorCount = uint16_t(gif->Image.ColorMap->ColorCount);
  }
  frame.DataOffset = reader.Consumed - 1;
  // Skip the data, block by block; giflib copies each block into its own buffer.
  GifByteType* block = nullptr;
  for (;;) {
    const size_t start = reader.Consumed;
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) {
      frame.Truncated = true;  // checked once the walk ends (LastFrameCutAfterItsPixels)
      frame.DataEnd = start;
      break;
    }
    if (!block) {
      frame.DataEnd = reader.Consumed;
      break;
    }
  }
  More = !frame.Truncated;
  return AddFrame(frame, More && reader.Consumed < size && FBytes[reader.Consumed] != 0x3B);
}

TStatus TGifReader::CheckTruncatedFrame() {
  const TFrameRecord& last = FFrames.back();
  if (!last.Truncated || last.Width == 0 || last.Height == 0) return Ok;
  const uint64_t need = uint64_t(last.Width) * last.Height;
  uint64_t count = 0;
  std::string cause;
  TBudgetReservation scratch =
      TBudgetReservation::Take(FBudget, int64_t(last.Width) + kDecoderScratch);
  if (!scratch) return MemoryFail("decoding exceeds ");
  std::vector<uint8_t> row(last.Width);
  TDecodeEnd end = Decode(uint32_t(FFrames.size() - 1), nullptr, row.data(), &count, cause);
  if (end == TDecodeEnd::Corrupt)
    return Fail(GenericError,
                Format("truncated image data in frame %u, damaged before the cut (%s)",
                       unsigned(FFrames.size()), cause.c_str()));
  if (count < need)
    return Fail(
        GenericError,
        Format("truncated image data in frame %u (%llu of %llu pixels)", unsigned(FFrames.size()),
               static_cast<unsigned long long>(count), static_cast<unsigned long long>(need)));
  // Every pixel is there; only the end of the file is missing (LastFrameCutAfterItsPixels).
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Decoding

uint32_t TGifReader::FrameColors(const TFrameRecord& Frame, uint32_t* Colors) const {
  if (Frame.ColorCount) {
    const uint8_t* p = FBytes.data() + Frame.ColorTableOffset;
    for (uint32_t i = 0; i < Frame.ColorCount; ++i)
      Colors[i] = Opaque(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    return Frame.ColorCount;
  }
  if (FGlobalCount) {
    std::memcpy(Colors, FGlobalColors, FGlobalCount * 4);
    return FGlobalCount;
  }
  Colors[0] = Opaque(0, 0, 0);  // no table at all: black and white
  Colors[1] = Opaque(255, 255, 255);
  return 2;
}

namespace {

// Draws a frame's rows of indices onto the canvas as they come. No branch per pixel: a
// transparent pixel keeps what is under it by a mask, and a pixel outside the table is looked for
// once the row is drawn (the caller drops the canvas on that failure).
class TRowPainter {
 public:
  TRowPainter(const TFrameRecord& F, const uint32_t* Colors, uint32_t ColorCount, uint32_t* Canvas,
              uint32_t CanvasW, uint32_t CanvasH, uint32_t FrameNo, TRowWatch* Watch)
      : FFrame(F),
        FColors(Colors),
        FColorCount(ColorCount),
        FCanvas(Canvas),
        FCanvasW(CanvasW),
        FCanvasH(CanvasH),
        FFrameNo(FrameNo),
        FWatch(Watch),
        FVisibleWidth(F.Left < CanvasW ? std::min<uint32_t>(F.Width, CanvasW - F.Left) : 0) {
    // 0x80 marks an index outside the table, 1 an opaque colour, 2 the transparent index; an index
    // past the table may be the transparent one (TransparentIndexPastTable).
    std::memset(FKind, 0x80, sizeof FKind);
    std::memset(FKind, 1, ColorCount);
    if (F.HasTransparent) {
      FKind[F.TransparentIndex] = 2;
      FKeep[F.TransparentIndex] = ~0u;
    }
  }

  // Draws the first N pixels of Row, the data row that lands on display row Y; false (with the
  // cause) on a pixel value outside the colour table.
  bool Draw(uint32_t Y, const uint8_t* Row, uint32_t N, std::string& Cause) {
    if (!FCanvas || FFrame.Top + Y >= FCanvasH) return true;
    const uint64_t at = uint64_t(FFrame.Top + Y) * FCanvasW + FFrame.Left;
    uint32_t* dst = FCanvas + at;
    const uint32_t n = std::min(N, FVisibleWidth);
    if (FWatch) FWatch->Before(at, dst, n);
    const uint32_t *colors = FColors, *keep = FKeep;
    const uint8_t* kind = FKind;
    uint8_t bad = 0;
    if (!FFrame.HasTransparent) {
      for (uint32_t x = 0; x < n; ++x) {
        const uint8_t v = Row[x];
        dst[x] = colors[v];
        bad |= kind[v];
      }
    } else {
      for (uint32_t x = 0; x < n; ++x) {
        const uint8_t v = Row[x];
        dst[x] = (colors[v] & ~keep[v]) | (dst[x] & keep[v]);
        bad |= kind[v];
      }
      if (bad & 2) FUsedTransparent = true;
    }
    if (FWatch) FWatch->After(at, dst, n);
    if (!(bad & 0x80)) return true;
    for (uint32_t x = 0; x < n; ++x) {
      if (FKind[Row[x]] == 0x80) {
        Cause = Format("pixel value %u outside the %u-colour table in frame %u", unsigned(Row[x]),
                       unsigned(FColorCount), FFrameNo);
        return false;
      }
    }
    return true;
  }

  bool UsedTransparent() const { return FUsedTransparent; }

 private:
  const TFrameRecord& FFrame;
  const uint32_t* FColors;
  const uint32_t FColorCount;
  uint32_t* const FCanvas;
  const uint32_t FCanvasW, FCanvasH, FFrameNo;
  TRowWatch* const FWatch;
  const uint32_t FVisibleWidth;
  uint8_t FKind[256];
  uint32_t FKeep[256] = {};
  bool FUsedTransparent = false;
};

// A frame's data as a one-image GIF for giflib: a synthetic header and descriptor, the frame's
// data in the file bytes (no copy) and, for a frame the file cuts, the cut sub-block with its
// length reduced to what the file holds, and an end.
class TOneImageGif {
 public:
  TOneImageGif(const std::vector<uint8_t>& Bytes, const TFrameRecord& F)
      : FBytes(Bytes), FFrame(F) {
    const uint32_t w = F.Width, h = F.Height;
    const uint8_t head[23] = {'G',        'I',
                              'F',        '8',
                              '9',        'a',
                              uint8_t(w), uint8_t(w >> 8),
                              uint8_t(h), uint8_t(h >> 8),
                              0,          0,
                              0,          ',',
                              0,          0,
                              0,          0,
                              uint8_t(w), uint8_t(w >> 8),
                              uint8_t(h), uint8_t(h >> 8),
                              0};
    std::memcpy(FHead, head, sizeof head);
    if (!F.Truncated) return;
    const size_t left = Bytes.size() - F.DataEnd;
    if (left > 1) {
      FTail[0] = uint8_t(std::min<size_t>(left - 1, 255));
      std::memcpy(FTail + 1, Bytes.data() + F.DataEnd + 1, FTail[0]);
      FTailSize = 1 + FTail[0];
    }
    FTail[FTailSize++] = 0;
  }

  // Opens the image through Reader, ready for its first line; null when giflib refuses it.
  TGifHandle Open(TSegmentReader& Reader) const {
    Reader.Add(FHead, sizeof FHead);
    Reader.Add(FBytes.data() + FFrame.DataOffset, FFrame.DataEnd - FFrame.DataOffset);
    Reader.Add(FTail, FTailSize);
    int error = 0;
    TGifHandle gif = OpenGif(Reader, error);
    GifRecordType type;
    if (!gif || DGifGetRecordType(gif.get(), &type) == GIF_ERROR ||
        DGifGetImageHeader(gif.get()) == GIF_ERROR)
      return nullptr;
    return gif;
  }

 private:
  const std::vector<uint8_t>& FBytes;
  const TFrameRecord& FFrame;
  uint8_t FHead[23];
  uint8_t FTail[257];
  size_t FTailSize = 0;
};

// The first Rows rows of the frame by our row decoder (lzw_decoder.h); false where it gives up.
// Rows drawn before it gives up are drawn again by giflib with the same pixels.
bool DecodeByRowDecoder(const std::vector<uint8_t>& Bytes, const TFrameRecord& F, uint32_t Rows,
                        uint8_t* Row, TRowPainter& Painter, TDecodeEnd& End, std::string& Cause) {
  TLzwRowDecoder decoder(Bytes.data() + F.DataOffset, F.DataEnd - F.DataOffset);
  TStoredRowOrder order(F.Height, F.Interlaced);
  for (uint32_t r = 0; r < Rows; ++r) {
    if (!decoder.Read(Row, F.Width)) return false;
    if (!Painter.Draw(order.Next(), Row, F.Width, Cause)) {
      End = TDecodeEnd::Corrupt;
      return true;
    }
  }
  End = TDecodeEnd::Complete;
  return true;
}

// The first Rows rows of the frame by giflib's line decoder: the decoder of record for data that
// leaves the format, and for a frame the file cuts. Data that ends early gives ShortData
// (ImageDataEndsEarly), with the pixels it held drawn and counted.
TDecodeEnd DecodeByGiflib(const TOneImageGif& Source, const TFrameRecord& F, uint32_t FrameNo,
                          uint32_t Rows, uint8_t* Row, TRowPainter& Painter, uint64_t& Decoded,
                          std::string& Cause) {
  const uint32_t w = F.Width;
  TSegmentReader reader;
  TGifHandle gif = Source.Open(reader);
  if (!gif) {
    Cause = Format("cannot decode frame %u", FrameNo);
    return TDecodeEnd::Corrupt;
  }
  TStoredRowOrder order(F.Height, F.Interlaced);
  for (uint32_t r = 0; r < Rows; ++r) {
    if (DGifGetLine(gif.get(), Row, int(w)) == GIF_OK) {
      if (!Painter.Draw(order.Next(), Row, w, Cause)) return TDecodeEnd::Corrupt;
      Decoded += w;
      continue;
    }
    // The data ended early (an end code, or no blocks left) or held an impossible code.
    const int error = gif->Error;
    if (error != D_GIF_ERR_EOF_TOO_SOON &&
        !(error == D_GIF_ERR_IMAGE_DEFECT && reader.Consumed == reader.Total)) {
      Cause = Format("invalid LZW code in frame %u", FrameNo);
      return TDecodeEnd::Corrupt;
    }
    // The failed call left the pixels it decoded at the start of the row, but giflib does not
    // say how many: decode again into scratch, that row pixel by pixel, only to count them.
    TSegmentReader again;
    TGifHandle gif2 = Source.Open(again);
    if (!gif2) {
      Cause = Format("cannot decode frame %u", FrameNo);
      return TDecodeEnd::Corrupt;
    }
    std::vector<uint8_t> scratch(w);
    for (uint32_t s = 0; s < r; ++s)
      if (DGifGetLine(gif2.get(), scratch.data(), int(w)) == GIF_ERROR) return TDecodeEnd::Corrupt;
    uint32_t n = 0;
    while (n < w && DGifGetPixel(gif2.get(), 0) == GIF_OK) ++n;  // the pixel is not passed back
    if (!Painter.Draw(order.Next(), Row, n, Cause)) return TDecodeEnd::Corrupt;
    Decoded += n;
    return TDecodeEnd::ShortData;
  }
  return TDecodeEnd::Complete;
}

}  // namespace

TDecodeEnd TGifReader::Decode(uint32_t F, uint32_t* Canvas, uint8_t* Row, uint64_t* Count,
                              std::string& Cause, bool* UsedTransparent, TRowWatch* Watch) const {
  const TFrameRecord& f = FFrames[F];
  if (UsedTransparent) *UsedTransparent = false;
  if (f.Width == 0 || f.Height == 0) return TDecodeEnd::Complete;
  // When drawing, no row past the last one that lands on the canvas.
  const uint32_t rows = Canvas ? StoredRowsToDecode(f, FCanvasWidth, FCanvasHeight) : f.Height;
  if (rows == 0) return TDecodeEnd::Complete;

  uint32_t colors[256] = {};
  const uint32_t colorCount = FrameColors(f, colors);
  TRowPainter painter(f, colors, colorCount, Canvas, FCanvasWidth, FCanvasHeight, F + 1, Watch);
  auto finish = [&](TDecodeEnd End, uint64_t Decoded) {
    if (UsedTransparent) *UsedTransparent = painter.UsedTransparent();
    if (Count && End != TDecodeEnd::Corrupt) *Count = Decoded;
    return End;
  };

  // Our row decoder first; where it gives up, giflib decodes the frame from its start.
  TDecodeEnd end = TDecodeEnd::Complete;
  if (!f.Truncated && DecodeByRowDecoder(FBytes, f, rows, Row, painter, end, Cause))
    return finish(end, uint64_t(rows) * f.Width);
  uint64_t decoded = 0;
  end = DecodeByGiflib(TOneImageGif(FBytes, f), f, F + 1, rows, Row, painter, decoded, Cause);
  return finish(end, decoded);
}

std::vector<uint32_t> TGifReader::TableColors(size_t Limit, bool& MayBeTransparent) const {
  MayBeTransparent = false;
  std::vector<uint32_t> colors;
  bool global = false;
  for (size_t i = 0; i < FFrames.size(); ++i) {
    const TFrameRecord& f = FFrames[i];
    if (f.HasTransparent || f.Disposal == 2 || f.Disposal == 3) MayBeTransparent = true;
    if (i == 0 && (f.Left > 0 || f.Top > 0 || uint32_t(f.Left) + f.Width < FCanvasWidth ||
                   uint32_t(f.Top) + f.Height < FCanvasHeight))
      MayBeTransparent = true;
    if (f.ColorCount || !global) {
      global = global || !f.ColorCount;
      uint32_t table[256];
      const uint32_t n = FrameColors(f, table);
      colors.insert(colors.end(), table, table + n);
    }
    // Keep the list short while walking thousands of frames.
    if (colors.size() > 4 * Limit + 1024) {
      std::sort(colors.begin(), colors.end());
      colors.erase(std::unique(colors.begin(), colors.end()), colors.end());
      if (colors.size() > Limit) return {};
    }
  }
  std::sort(colors.begin(), colors.end());
  colors.erase(std::unique(colors.begin(), colors.end()), colors.end());
  if (colors.size() > Limit) return {};
  return colors;
}

uint32_t TGifReader::WidestFrame() const {
  uint32_t widest = 0;
  for (const TFrameRecord& f : FFrames) widest = std::max<uint32_t>(widest, f.Width);
  return widest;
}
