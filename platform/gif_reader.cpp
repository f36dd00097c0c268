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

#include "platform/lzw_decoder.h"
#include "platform/system.h"

std::string SizeText(uint64_t Bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (Bytes < 1024) return Format("%llu bytes", static_cast<unsigned long long>(Bytes));
  double v = double(Bytes);
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  return Format("%.1f %s", v, units[u]);
}

std::string BudgetText(const TMemoryBudget& Budget, int64_t Ours) {
  const int64_t others = Budget.InUse() - Ours;
  if (others <= 0) return "the memory budget of " + SizeText(uint64_t(Budget.Limit()));
  return "the " + SizeText(uint64_t(std::max<int64_t>(0, Budget.Limit() - others))) +
         " left of the memory budget of " + SizeText(uint64_t(Budget.Limit()));
}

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

// Walks the display rows of an image in the order its data gives them.
class TRowOrder {
 public:
  TRowOrder(uint32_t Height, bool Interlaced) : FHeight(Height), FInterlaced(Interlaced) {}
  // The display row of the next row of data.
  uint32_t Next() {
    if (!FInterlaced) return FRow++;
    static constexpr uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    while (FRow >= FHeight && FPass < 3) FRow = start[++FPass];
    uint32_t r = FRow;
    FRow += step[FPass];
    return r;
  }

 private:
  uint32_t FHeight;
  bool FInterlaced;
  uint32_t FPass = 0;
  uint32_t FRow = 0;
};

// Rows of data within which every row that lands on the canvas comes: at most the rows above the
// canvas's bottom, but an interlaced image sends its second row in the last pass.
uint32_t RowsBound(const TGifFrame& F, uint32_t CanvasW, uint32_t CanvasH) {
  if (F.Left >= CanvasW || F.Top >= CanvasH) return 0;
  const uint32_t visible = std::min<uint32_t>(F.Height, CanvasH - F.Top);
  return F.Interlaced && visible >= 2 ? F.Height : visible;
}

// pread until Size bytes or the end of the file; the count read, or -1.
ssize_t ReadAt(int Fd, uint8_t* Buffer, size_t Size, off_t Offset) {
  size_t done = 0;
  while (done < Size) {
    ssize_t n = ::pread(Fd, Buffer + done, Size - done, Offset + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

}  // namespace

TGifReader::TGifReader(TMemoryBudget& Budget, uint64_t MaxPixels)
    : FBudget(Budget), FMaxPixels(MaxPixels), FBytesCharge(Budget), FFramesCharge(Budget) {}

TStatus TGifReader::Fail(TStatus Status, const std::string& Cause) {
  FCause = Cause;
  return Status;
}

int64_t TGifReader::MemoryInUse() const {
  return int64_t(FBytes.capacity()) + int64_t(FFrames.capacity() * sizeof(TGifFrame));
}

// ---------------------------------------------------------------------------------------------
// Reading

TStatus TGifReader::LoadFile(const std::string& FileName) {
  // Not blocking: opening a pipe would otherwise wait for a writer.
  int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Fail(FileNotFound, "file not found");
    if (e == EACCES || e == EPERM) return Fail(AccessDenied, "permission denied");
    return Fail(Win32Error, std::strerror(e));
  }
  struct TFd {
    int Fd;
    ~TFd() { ::close(Fd); }
  } guard{fd};
  // What was opened, whatever name led to it (a link, /proc/self/fd/N).
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Win32Error, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Fail(AccessDenied, "is a folder, not a file");
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISCHR(st.st_mode)    ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISFIFO(st.st_mode) ? "a pipe"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    return Fail(AccessDenied, std::string("is ") + kind + ", not a regular file");
  }
  return ReadBytes(fd, uint64_t(st.st_size));
}

TStatus TGifReader::ReadBytes(int Fd, uint64_t Size) {
  if (Size == 0) return Fail(UnknownImageFormat, "the file is empty");
  uint8_t head[6];
  ssize_t got = ReadAt(Fd, head, sizeof head, 0);
  if (got < 0) return Fail(Win32Error, std::string("read error: ") + std::strerror(errno));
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
  ssize_t n = ReadAt(Fd, FBytes.data(), FBytes.size(), 0);
  if (n < 0) return Fail(Win32Error, std::string("read error: ") + std::strerror(errno));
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

TStatus TGifReader::AddFrame(const TGifFrame& Frame, bool More) {
  if (FFrames.empty()) {
    FCanvasWidth = std::max<uint32_t>(FScreenWidth, Frame.Width);
    FCanvasHeight = std::max<uint32_t>(FScreenHeight, Frame.Height);
  }
  if (FFrames.size() == FFrames.capacity()) {
    const size_t capacity = std::max<size_t>(16, FFrames.capacity() * 2);
    if (!FFramesCharge.TrySet(int64_t(capacity * sizeof(TGifFrame))))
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
      (Frame.Truncated ? Frame.Height : RowsBound(Frame, FCanvasWidth, FCanvasHeight));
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

TStatus TGifReader::Index() {
  const size_t size = FBytes.size();
  TSegmentReader reader;
  reader.Add(FBytes.data(), size);
  int error = 0;
  TGifHandle gif = OpenGif(reader, error);
  if (!gif) {
    if (error == D_GIF_ERR_NOT_ENOUGH_MEM) return Fail(OutOfMemory, "out of memory");
    if (size < 13) return Fail(GenericError, "truncated logical screen descriptor");
    return Fail(GenericError, "truncated global colour table");
  }
  FScreenWidth = uint32_t(gif->SWidth);
  FScreenHeight = uint32_t(gif->SHeight);
  if (gif->SColorMap) {
    FGlobalCount = uint32_t(std::min(gif->SColorMap->ColorCount, 256));
    for (uint32_t i = 0; i < FGlobalCount; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      FGlobalColors[i] = Opaque(c.Red, c.Green, c.Blue);
    }
  }

  TGifFrame pending;  // the graphic control values for the next image
  auto frameNo = [this]() { return unsigned(FFrames.size() + 1); };
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    // An unknown block or the end of the file ends the animation, as in browsers.
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) break;
    if (type == TERMINATE_RECORD_TYPE) break;

    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) break;
      bool looping = false;
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        // As browsers read it: 4 restores what was there before (some writers set that bit for
        // it), and the values no version defines (5 to 7) keep the frame.
        pending.Disposal = uint8_t((block[1] >> 2) & 7);
        if (pending.Disposal == 4) pending.Disposal = 3;
        if (pending.Disposal > 4) pending.Disposal = 0;
        pending.Delay = Word(block + 2);
        pending.HasTransparent = (block[1] & 1) != 0;
        pending.TransparentIndex = block[4];
      } else if (code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11) {
        looping = std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 ||
                  std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0;
      }
      bool cut = false;
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
          cut = true;
          break;
        }
        if (looping && block && block[0] >= 3 && block[1] == 1 && FLoopCount < 0)
          FLoopCount = Word(block + 2);
      }
      if (cut) break;  // the file ends inside an extension: every frame before it is whole
      continue;
    }

    // An image.
    size_t descriptor = reader.Consumed;
    TGifFrame frame = pending;
    pending = TGifFrame{};
    if (DGifGetImageHeader(gif.get()) == GIF_ERROR) {
      if (descriptor + 9 <= size &&
          (Word(&FBytes[descriptor + 4]) == 0 || Word(&FBytes[descriptor + 6]) == 0)) {
        // No pixels: nothing of what follows its descriptor is needed. The file ends here.
        frame.Left = Word(&FBytes[descriptor]);
        frame.Top = Word(&FBytes[descriptor + 2]);
        frame.Width = Word(&FBytes[descriptor + 4]);
        frame.Height = Word(&FBytes[descriptor + 6]);
        if (TStatus s = AddFrame(frame, false); s != Ok) return s;
        break;
      }
      if (gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM) return Fail(OutOfMemory, "out of memory");
      if (reader.HitEnd)
        return Fail(GenericError, Format("truncated image descriptor in frame %u", frameNo()));
      return Fail(GenericError, Format("unsupported LZW minimum code size %u in frame %u",
                                       unsigned(FBytes[reader.Consumed - 1]), frameNo()));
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
      size_t start = reader.Consumed;
      if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) {
        frame.Truncated = true;
        frame.DataEnd = start;
        break;
      }
      if (!block) {
        frame.DataEnd = reader.Consumed;
        break;
      }
    }
    if (TStatus s = AddFrame(
            frame, !frame.Truncated && reader.Consumed < size && FBytes[reader.Consumed] != 0x3B);
        s != Ok)
      return s;
    if (frame.Truncated) break;
  }

  if (FFrames.empty()) return Fail(GenericError, "the file has no frames");
  if (FCanvasWidth == 0 || FCanvasHeight == 0)
    return Fail(GenericError, Format("the image is empty (logical screen %u × %u)",
                                     unsigned(FScreenWidth), unsigned(FScreenHeight)));
  return CheckTruncatedFrame();
}

TStatus TGifReader::CheckTruncatedFrame() {
  const TGifFrame& last = FFrames.back();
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
  return Ok;  // every pixel is there; only the end of the file is missing
}

// ---------------------------------------------------------------------------------------------
// Decoding

uint32_t TGifReader::FrameColors(const TGifFrame& Frame, uint32_t* Colors) const {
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

TDecodeEnd TGifReader::Decode(uint32_t F, uint32_t* Canvas, uint8_t* Row, uint64_t* Count,
                              std::string& Cause, bool* UsedTransparent) const {
  const TGifFrame& f = FFrames[F];
  if (UsedTransparent) *UsedTransparent = false;
  const uint32_t w = f.Width, h = f.Height;
  if (w == 0 || h == 0) return TDecodeEnd::Complete;
  const bool draw = Canvas != nullptr;
  const uint32_t canvasW = FCanvasWidth, canvasH = FCanvasHeight;

  // Rows of data to decode: when drawing, none past the last one that lands on the canvas.
  uint32_t rows = h;
  if (draw) {
    uint32_t visible =
        f.Left < canvasW && f.Top < canvasH ? std::min<uint32_t>(h, canvasH - f.Top) : 0;
    if (!f.Interlaced) {
      rows = visible;
    } else {
      TRowOrder order(h, true);
      rows = 0;
      for (uint32_t r = 0; r < h; ++r)
        if (order.Next() < visible) rows = r + 1;
    }
    if (rows == 0) return TDecodeEnd::Complete;
  }

  // Colours: 0x80 marks an index outside the table, 1 an opaque colour, 2 the transparent index.
  uint32_t colors[256] = {};
  uint8_t kind[256];
  const uint32_t count = FrameColors(f, colors);
  std::memset(kind, 0x80, sizeof kind);
  std::memset(kind, 1, count);
  if (f.HasTransparent) kind[f.TransparentIndex] = 2;

  // A one-image GIF: a synthetic header and descriptor, then the frame's data from the file.
  uint8_t head[23] = {
      'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0, 0,
      0,   ',', 0,   0,   0,   0,   uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0};
  uint8_t tail[257];
  size_t tailSize = 0;
  if (f.Truncated) {
    // The cut sub-block, with its length reduced to what the file holds, and an end.
    size_t left = FBytes.size() - f.DataEnd;
    if (left > 1) {
      tail[0] = uint8_t(std::min<size_t>(left - 1, 255));
      std::memcpy(tail + 1, FBytes.data() + f.DataEnd + 1, tail[0]);
      tailSize = 1 + tail[0];
    }
    tail[tailSize++] = 0;
  }
  auto open = [&](TSegmentReader& R, std::string& Why) -> TGifHandle {
    R.Add(head, sizeof head);
    R.Add(FBytes.data() + f.DataOffset, f.DataEnd - f.DataOffset);
    R.Add(tail, tailSize);
    int error = 0;
    TGifHandle gif = OpenGif(R, error);
    GifRecordType type;
    if (!gif || DGifGetRecordType(gif.get(), &type) == GIF_ERROR ||
        DGifGetImageHeader(gif.get()) == GIF_ERROR) {
      Why = Format("cannot decode frame %u", F + 1);
      return nullptr;
    }
    return gif;
  };

  uint8_t* row = Row;
  const uint32_t visibleWidth = f.Left < canvasW ? std::min<uint32_t>(w, canvasW - f.Left) : 0;
  // Draws the first N pixels of the data row that lands on display row Y; false on a pixel value
  // outside the colour table. No branch per pixel: a transparent pixel keeps what is under it by a
  // mask, and a pixel outside the table is looked for once the row is drawn (the caller drops the
  // canvas on that failure).
  uint32_t keep[256] = {};
  if (f.HasTransparent) keep[f.TransparentIndex] = ~0u;
  auto drawRow = [&](uint32_t Y, uint32_t N) -> bool {
    if (!draw || f.Top + Y >= canvasH) return true;
    uint32_t* dst = Canvas + size_t(f.Top + Y) * canvasW + f.Left;
    const uint32_t n = std::min(N, visibleWidth);
    uint8_t bad = 0;
    if (!f.HasTransparent) {
      for (uint32_t x = 0; x < n; ++x) {
        const uint8_t v = row[x];
        dst[x] = colors[v];
        bad |= kind[v];
      }
    } else {
      for (uint32_t x = 0; x < n; ++x) {
        const uint8_t v = row[x];
        dst[x] = (colors[v] & ~keep[v]) | (dst[x] & keep[v]);
        bad |= kind[v];
      }
      if ((bad & 2) && UsedTransparent) *UsedTransparent = true;
    }
    if (!(bad & 0x80)) return true;
    for (uint32_t x = 0; x < n; ++x) {
      if (kind[row[x]] == 0x80) {
        Cause = Format("pixel value %u outside the %u-colour table in frame %u", unsigned(row[x]),
                       unsigned(count), F + 1);
        return false;
      }
    }
    return true;
  };

  // The fast road first (lzw_decoder.h). Where it gives up, giflib decodes the frame from its
  // start: the rows drawn so far are drawn again with the same pixels.
  if (!f.Truncated) {
    TLzwRowDecoder fast(FBytes.data() + f.DataOffset, f.DataEnd - f.DataOffset);
    TRowOrder order(h, f.Interlaced);
    uint32_t r = 0;
    for (; r < rows && fast.Read(row, w); ++r)
      if (!drawRow(order.Next(), w)) return TDecodeEnd::Corrupt;
    if (r == rows) {
      if (Count) *Count = uint64_t(rows) * w;
      return TDecodeEnd::Complete;
    }
  }

  TSegmentReader reader;
  TGifHandle gif = open(reader, Cause);
  if (!gif) return TDecodeEnd::Corrupt;
  TRowOrder order(h, f.Interlaced);
  uint64_t decoded = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    if (DGifGetLine(gif.get(), row, int(w)) == GIF_OK) {
      if (!drawRow(order.Next(), w)) return TDecodeEnd::Corrupt;
      decoded += w;
      continue;
    }
    // The data ended early (an end code, or no blocks left) or held an impossible code.
    int error = gif->Error;
    bool shortData = error == D_GIF_ERR_EOF_TOO_SOON ||
                     (error == D_GIF_ERR_IMAGE_DEFECT && reader.Consumed == reader.Total);
    if (!shortData) {
      Cause = Format("invalid LZW code in frame %u", F + 1);
      return TDecodeEnd::Corrupt;
    }
    // The failed call left the pixels it decoded at the start of the row, but giflib does not
    // say how many: decode again into scratch, that row pixel by pixel, only to count them.
    TSegmentReader again;
    TGifHandle gif2 = open(again, Cause);
    if (!gif2) return TDecodeEnd::Corrupt;
    std::vector<uint8_t> scratch(w);
    for (uint32_t s = 0; s < r; ++s)
      if (DGifGetLine(gif2.get(), scratch.data(), int(w)) == GIF_ERROR) return TDecodeEnd::Corrupt;
    uint32_t n = 0;
    while (n < w && DGifGetPixel(gif2.get(), 0) == GIF_OK) ++n;  // the pixel is not passed back
    if (!drawRow(order.Next(), n)) return TDecodeEnd::Corrupt;
    decoded += n;
    if (Count) *Count = decoded;
    return TDecodeEnd::ShortData;
  }
  if (Count) *Count = decoded;
  return TDecodeEnd::Complete;
}

std::vector<uint32_t> TGifReader::TableColors(size_t Limit, bool& MayBeTransparent) const {
  MayBeTransparent = false;
  std::vector<uint32_t> colors;
  bool global = false;
  for (size_t i = 0; i < FFrames.size(); ++i) {
    const TGifFrame& f = FFrames[i];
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
  for (const TGifFrame& f : FFrames) widest = std::max<uint32_t>(widest, f.Width);
  return widest;
}
