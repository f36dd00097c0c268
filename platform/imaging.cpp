#include "platform/imaging.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "platform/graphics.h"
#include "platform/png.h"
#include "platform/streams.h"

// ---------------------------------------------------------------------------------------------
// Encoders

std::vector<TImageCodecInfo> GetImageEncoders() {
  return {TImageCodecInfo{KestrinePngEncoderClsid, ImageFormatPNG, "Kestrine PNG Codec", "PNG",
                          "*.PNG", "image/png"}};
}

bool LookupEncoderClsid(const std::string& MimeType, TGUID& EncoderClsid) {
  bool found = false;
  for (const TImageCodecInfo& codec : GetImageEncoders()) {
    if (codec.MimeType == MimeType) {
      EncoderClsid = codec.Clsid;  // a later match wins
      found = true;
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

constexpr int kSaveCompressionLevel = 1;
// What one frame decode holds besides its row of indices: giflib's decoder state.
constexpr int64_t kDecoderScratch = 64 * 1024;
// The canvas is refused beyond this side, whatever the budget: bitmaps stop there.
constexpr uint32_t kMaxSide = 1u << 20;

std::string Size(uint64_t Bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (Bytes < 1024) return Format("%llu bytes", static_cast<unsigned long long>(Bytes));
  double v = double(Bytes);
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  return Format("%.1f %s", v, units[u]);
}

uint16_t Word(const uint8_t* P) {
  return uint16_t(P[0] | (P[1] << 8));
}

uint32_t Opaque(uint8_t R, uint8_t G, uint8_t B) {
  return 0xFF000000u | (uint32_t(R) << 16) | (uint32_t(G) << 8) | B;
}

// giflib reads through this: the file bytes during indexing, and a frame's virtual one-image GIF
// when decoding. Short reads are reported to giflib, which turns them into its read errors.
struct TReader {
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
  auto* r = static_cast<TReader*>(Gif->UserData);
  int done = 0;
  while (done < Length && r->Current < r->Count) {
    const TReader::TSegment& s = r->Segments[r->Current];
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

TGifHandle OpenGif(TReader& Reader, int& Error) {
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

}  // namespace

struct TGPImage::TFrameRecord {
  uint64_t DataOffset = 0;  // the LZW minimum code size byte
  uint64_t DataEnd = 0;     // past the block terminator, or where the cut sub-block starts
  uint64_t ColorTableOffset = 0;
  uint16_t ColorCount = 0;  // local colours; 0: the global table (or the default one)
  uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
  uint16_t Delay = 0;
  uint8_t Disposal = 0;
  bool HasTransparent = false;
  uint8_t TransparentIndex = 0;
  bool Interlaced = false;
  bool Truncated = false;  // the file ends inside this frame's data
};

// Memory reserved once and touched only as it is used, advised for huge pages: on many machines
// faulting fresh pages in costs more than composing a frame again.
struct TGPImage::TArena {
  static constexpr size_t kHuge = size_t(2) << 20;
  void* Map = nullptr;
  size_t MapSize = 0;
  uint8_t* Base = nullptr;
  size_t Capacity = 0;  // bytes
  size_t Touched = 0;   // the highest byte written so far

  explicit TArena(size_t Bytes) {
    if (Bytes == 0) return;
    const size_t rounded = (Bytes + kHuge - 1) & ~(kHuge - 1);
    MapSize = rounded + kHuge;  // room to start on a huge page boundary
    void* map = ::mmap(nullptr, MapSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return;
    Map = map;
    Base =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(map) + kHuge - 1) & ~(kHuge - 1));
    Capacity = Bytes;
    ::madvise(Base, rounded, MADV_HUGEPAGE);
  }
  ~TArena() {
    if (Map) ::munmap(Map, MapSize);
  }
  TArena(const TArena&) = delete;
  TArena& operator=(const TArena&) = delete;
  bool Usable() const { return Base != nullptr; }
  uint32_t* Pixels(uint64_t Offset) { return reinterpret_cast<uint32_t*>(Base) + Offset; }
  void Use(uint64_t Pixels) { Touched = std::max<size_t>(Touched, size_t(Pixels) * 4); }
};

// A clipped rectangle of the canvas.
struct TBox {
  uint32_t Left = 0, Top = 0, Width = 0, Height = 0;
  uint64_t Area() const { return uint64_t(Width) * Height; }
};

// Restores frame Frame - 1 as displayed from frame Frame: its pixels in the rectangle the
// disposal of Frame - 1 changed (A) and in the rectangle Frame drew (B), at Offset in the arena.
struct TGPImage::TUndo {
  uint32_t Frame;
  TBox A, B;
  uint64_t Offset;
  uint64_t Size() const { return A.Area() + B.Area(); }
};

// ---------------------------------------------------------------------------------------------
// TGPImage: life and status

TGPImage::TGPImage() = default;

TGPImage::TGPImage(const std::string& FileName, int64_t MemoryBudget)
    : FMemoryBudget(MemoryBudget) {
  LoadFromFile(FileName);
}

TGPImage::~TGPImage() = default;

TStatus TGPImage::Fail(TStatus Status, const std::string& Cause) {
  FLastStatus = Status;
  FLastError = Cause;
  return Status;
}

TStatus TGPImage::Succeed() {
  FLastStatus = Ok;
  FLastError.clear();
  return Ok;
}

TStatus TGPImage::NoImage() {
  return Fail(FLoadStatus, FLoadError);
}

void TGPImage::Clear() {
  FBytes = {};
  FFrames = {};
  FGlobalCount = 0;
  FLoopCount = -1;
  FScreenWidth = FScreenHeight = FWidth = FHeight = 0;
  FLoaded = false;
  FWork = {};
  FWorkFrame = -1;
  FWorkBase = true;
  FWorkSteppable = true;
  FHasFrame = false;
  FRestore = {};
  FRestoreCapacity = 0;
  FRow = {};
  FCheckpointInterval = 1;
  FCheckpointLimit = 0;
  FCheckpointArena.reset();
  FCheckpoints.clear();
  FUndoArena.reset();
  FUndo.clear();
  FUndoTop = 0;
  FUndoEntryLimit = 0;
  FSelectedIndex = 0;
  FBrokenFrame = -1;
  FBrokenCause.clear();
  FCompositions = 0;
}

int64_t TGPImage::MemoryInUse() const {
  int64_t held = int64_t(FBytes.capacity()) + int64_t(FFrames.capacity() * sizeof(TFrameRecord)) +
                 int64_t(FWork.capacity() * 4) + FRestoreCapacity * 4 + int64_t(FRow.capacity()) +
                 int64_t(FUndo.capacity() * sizeof(TUndo));
  if (FCheckpointArena) held += int64_t(FCheckpointArena->Touched);
  if (FUndoArena) held += int64_t(FUndoArena->Touched);
  if (FLoaded) held += kDecoderScratch;
  return held;
}

void TGPImage::SetMemoryBudget(int64_t Bytes) {
  FMemoryBudget = std::max<int64_t>(Bytes, 0);
  if (FLoaded) PlanMemory();  // the current frame stays in the canvas
}

// ---------------------------------------------------------------------------------------------
// Loading

TStatus TGPImage::LoadFromFile(const std::string& FileName) {
  Clear();
  auto failLoad = [this](TStatus S, const std::string& Cause) {
    FLoadStatus = S;
    FLoadError = Cause;
    return Fail(S, Cause);
  };
  int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return failLoad(FileNotFound, "file not found");
    if (e == EACCES || e == EPERM) return failLoad(AccessDenied, "permission denied");
    return failLoad(Win32Error, std::strerror(e));
  }
  struct TFd {
    int Fd;
    ~TFd() { ::close(Fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failLoad(Win32Error, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return failLoad(AccessDenied, "is a folder, not a file");
  std::vector<uint8_t> bytes;
  int64_t expected = S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
  if (expected > FMemoryBudget)
    return failLoad(OutOfMemory, "a file of " + Size(uint64_t(expected)) +
                                     " exceeds the memory budget of " +
                                     Size(uint64_t(FMemoryBudget)));
  try {
    bytes.reserve(size_t(expected));
    uint8_t buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failLoad(Win32Error, std::string("read error: ") + std::strerror(errno));
      if (n == 0) break;
      if (int64_t(bytes.size()) + n > FMemoryBudget)
        return failLoad(OutOfMemory,
                        "the file exceeds the memory budget of " + Size(uint64_t(FMemoryBudget)));
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
  } catch (const std::bad_alloc&) {
    return failLoad(OutOfMemory, "out of memory while reading the file");
  }
  return Load(std::move(bytes));
}

TStatus TGPImage::LoadFromMemory(const uint8_t* Data, size_t Size_) {
  Clear();
  if (int64_t(Size_) > FMemoryBudget) {
    FLoadStatus = OutOfMemory;
    FLoadError = "a file of " + Size(Size_) + " exceeds the memory budget of " +
                 Size(uint64_t(FMemoryBudget));
    return NoImage();
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.assign(Data, Data + Size_);
  } catch (const std::bad_alloc&) {
    FLoadStatus = OutOfMemory;
    FLoadError = "out of memory while reading the file";
    return NoImage();
  }
  return Load(std::move(bytes));
}

TStatus TGPImage::Load(std::vector<uint8_t> Bytes) {
  FBytes = std::move(Bytes);
  TStatus s = Index();
  if (s == Ok) s = SetUpCanvas();  // its limits also bound the work of the next check
  if (s == Ok) s = CheckTruncatedFrame();
  if (s == Ok) {
    FLoaded = true;
    PlanMemory();
    s = Compose(0);
  }
  if (s != Ok) {
    std::string cause = FLastError;
    Clear();
    FLoadStatus = s;
    FLoadError = cause;
    return Fail(s, cause);
  }
  FLoadStatus = Ok;
  FLoadError.clear();
  return Succeed();
}

TStatus TGPImage::Index() {
  const size_t size = FBytes.size();
  if (size == 0) return Fail(UnknownImageFormat, "the file is empty");
  if (size < 6 || std::memcmp(FBytes.data(), "GIF8", 4) != 0 ||
      (FBytes[4] != '7' && FBytes[4] != '9') || FBytes[5] != 'a')
    return Fail(UnknownImageFormat, "not a GIF file");

  TReader reader;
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

  TFrameRecord pending;  // the graphic control values for the next image
  auto frameNo = [this]() { return unsigned(FFrames.size() + 1); };
  auto addFrame = [&](const TFrameRecord& R) -> bool {
    if (FFrames.size() == FFrames.capacity()) {
      size_t capacity = std::max<size_t>(16, FFrames.capacity() * 2);
      if (int64_t(size) + int64_t(capacity * sizeof(TFrameRecord)) > FMemoryBudget) return false;
      FFrames.reserve(capacity);
    }
    FFrames.push_back(R);
    return true;
  };
  auto tooMany = [&]() {
    return Fail(OutOfMemory, Format("%u frames exceed the memory budget of %s", frameNo(),
                                    Size(uint64_t(FMemoryBudget)).c_str()));
  };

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
        pending.Disposal = uint8_t((block[1] >> 2) & 7);
        if (pending.Disposal > 3) pending.Disposal = 0;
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
    TFrameRecord frame = pending;
    pending = TFrameRecord{};
    if (DGifGetImageHeader(gif.get()) == GIF_ERROR) {
      if (descriptor + 9 <= size &&
          (Word(&FBytes[descriptor + 4]) == 0 || Word(&FBytes[descriptor + 6]) == 0)) {
        // No pixels: nothing of what follows its descriptor is needed. The file ends here.
        frame.Left = Word(&FBytes[descriptor]);
        frame.Top = Word(&FBytes[descriptor + 2]);
        frame.Width = Word(&FBytes[descriptor + 4]);
        frame.Height = Word(&FBytes[descriptor + 6]);
        if (!addFrame(frame)) return tooMany();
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
    if (!addFrame(frame)) return tooMany();
    if (frame.Truncated) break;
  }

  if (FFrames.empty()) return Fail(GenericError, "the file has no frames");
  return Ok;
}

TStatus TGPImage::CheckTruncatedFrame() {
  TFrameRecord& last = FFrames.back();
  if (!last.Truncated || last.Width == 0 || last.Height == 0) return Ok;
  const uint64_t need = uint64_t(last.Width) * last.Height;
  uint64_t count = 0;
  std::string cause;
  TDecodeEnd end = DecodeFrame(uint32_t(FFrames.size() - 1), false, &count, cause);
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

TStatus TGPImage::SetUpCanvas() {
  const TFrameRecord& first = FFrames.front();
  FWidth = std::max<uint32_t>(FScreenWidth, first.Width);
  FHeight = std::max<uint32_t>(FScreenHeight, first.Height);
  if (FWidth == 0 || FHeight == 0)
    return Fail(GenericError, Format("the image is empty (logical screen %u × %u)",
                                     unsigned(FScreenWidth), unsigned(FScreenHeight)));
  uint64_t canvasPixels = uint64_t(FWidth) * FHeight;
  uint64_t canvasBytes = canvasPixels * 4;
  int64_t restore = 0;
  uint32_t widest = 0;
  uint64_t decoded = 0;
  for (const TFrameRecord& f : FFrames) {
    widest = std::max<uint32_t>(widest, f.Width);
    decoded += canvasPixels + uint64_t(f.Width) * f.Height;
    if (f.Disposal == 3 && f.Left < FWidth && f.Top < FHeight)
      restore = std::max<int64_t>(restore, int64_t(std::min<uint32_t>(f.Width, FWidth - f.Left)) *
                                               std::min<uint32_t>(f.Height, FHeight - f.Top));
  }
  uint64_t working = FBytes.size() + FFrames.capacity() * sizeof(TFrameRecord) + canvasBytes +
                     uint64_t(restore) * 4 + widest + kDecoderScratch;
  if (FWidth > kMaxSide || FHeight > kMaxSide || working > uint64_t(FMemoryBudget))
    return Fail(OutOfMemory, Format("logical screen %u × %u needs %s, more than the memory budget "
                                    "of %s",
                                    unsigned(FWidth), unsigned(FHeight), Size(working).c_str(),
                                    Size(uint64_t(FMemoryBudget)).c_str()));
  if (decoded > uint64_t(FMemoryBudget))
    return Fail(OutOfMemory,
                Format("the decoded size of %u frames (%s) exceeds the memory budget of %s",
                       unsigned(FFrames.size()), Size(decoded).c_str(),
                       Size(uint64_t(FMemoryBudget)).c_str()));
  try {
    FWork.assign(size_t(canvasPixels), 0);
    FRestore.assign(size_t(restore), 0);
    FRow.assign(widest, 0);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory, "out of memory for the canvas");
  }
  FRestoreCapacity = restore;
  return Ok;
}
namespace {
// The part of a rectangle that lies on the canvas.
TBox Clip(uint32_t Left, uint32_t Top, uint32_t Width, uint32_t Height, uint32_t CanvasW,
          uint32_t CanvasH) {
  TBox b;
  if (Left >= CanvasW || Top >= CanvasH) return b;
  b.Left = Left, b.Top = Top;
  b.Width = std::min(Width, CanvasW - Left);
  b.Height = std::min(Height, CanvasH - Top);
  return b;
}
}  // namespace

void TGPImage::PlanMemory() {
  FCheckpointArena.reset();
  FCheckpoints.clear();
  FUndoArena.reset();
  FUndo.clear();
  FUndo.shrink_to_fit();
  FUndoTop = 0;
  const uint64_t n = FFrames.size();
  const uint64_t canvas = uint64_t(FWidth) * FHeight;  // pixels
  // The undo log of a whole walk: one entry per step, and the pixels of its two rectangles.
  const uint64_t entries = n - 1;
  uint64_t pixels = 0;
  for (uint64_t t = 1; t < n; ++t) pixels += UndoSize(uint32_t(t));
  const int64_t spare = FMemoryBudget - MemoryInUse();
  const uint64_t avail = spare > 0 ? uint64_t(spare) : 0;  // bytes
  const uint64_t whole = pixels * 4 + entries * sizeof(TUndo);
  uint64_t checkpoints = 0, logBytes = whole;
  if (whole > avail) {
    // sqrt(N) checkpoints, or what half of the room allows; the log takes the rest, its entries
    // and pixels in the proportion of the whole log.
    checkpoints =
        std::min<uint64_t>(uint64_t(std::ceil(std::sqrt(double(n)))), avail / 2 / (canvas * 4));
    logBytes = avail - checkpoints * canvas * 4;
  }
  FCheckpointLimit = uint32_t(checkpoints);
  FCheckpointInterval = uint32_t(std::max<uint64_t>(1, (n + checkpoints) / (checkpoints + 1)));
  if (checkpoints) FCheckpointArena = std::make_unique<TArena>(size_t(checkpoints * canvas * 4));
  double share = whole ? double(logBytes) / double(whole) : 0;
  FUndoEntryLimit = size_t(std::min<double>(double(entries), std::floor(double(entries) * share)));
  uint64_t room = logBytes - std::min<uint64_t>(logBytes, FUndoEntryLimit * sizeof(TUndo));
  if (room >= 4) FUndoArena = std::make_unique<TArena>(size_t(room / 4 * 4));
  FUndo.reserve(FUndoEntryLimit);
}

// ---------------------------------------------------------------------------------------------
// Decoding and composition

TGPImage::TDecodeEnd TGPImage::DecodeFrame(uint32_t F, bool Draw, uint64_t* Count,
                                           std::string& Cause) {
  const TFrameRecord& f = FFrames[F];
  const uint32_t w = f.Width, h = f.Height;
  if (w == 0 || h == 0) return TDecodeEnd::Complete;

  // Rows of data to decode: when drawing, none past the last one that lands on the canvas.
  uint32_t rows = h;
  if (Draw) {
    uint32_t visible =
        f.Left < FWidth && f.Top < FHeight ? std::min<uint32_t>(h, FHeight - f.Top) : 0;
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

  // Colours: 0 marks an index outside the table, 1 an opaque colour, 2 the transparent index.
  uint32_t colors[256];
  uint8_t kind[256] = {};
  uint32_t count;
  if (f.ColorCount) {
    count = f.ColorCount;
    const uint8_t* p = FBytes.data() + f.ColorTableOffset;
    for (uint32_t i = 0; i < count; ++i) colors[i] = Opaque(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
  } else if (FGlobalCount) {
    count = FGlobalCount;
    std::memcpy(colors, FGlobalColors, count * 4);
  } else {
    count = 2;
    colors[0] = Opaque(0, 0, 0);
    colors[1] = Opaque(255, 255, 255);
  }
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
  auto open = [&](TReader& R, std::string& Why) -> TGifHandle {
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

  uint8_t* row = FRow.data();
  uint32_t* canvas = FWork.data();
  const uint32_t visibleWidth = f.Left < FWidth ? std::min<uint32_t>(w, FWidth - f.Left) : 0;
  // Draws the first N pixels of the data row that lands on display row Y; false on a pixel value
  // outside the colour table.
  auto draw = [&](uint32_t Y, uint32_t N) -> bool {
    if (!Draw || f.Top + Y >= FHeight) return true;
    uint32_t* dst = canvas + size_t(f.Top + Y) * FWidth + f.Left;
    uint32_t n = std::min(N, visibleWidth);
    for (uint32_t x = 0; x < n; ++x) {
      uint8_t v = row[x];
      uint8_t k = kind[v];
      if (k == 1) {
        dst[x] = colors[v];
      } else if (k == 0) {
        Cause = Format("pixel value %u outside the %u-colour table in frame %u", unsigned(v),
                       unsigned(count), F + 1);
        return false;
      }
    }
    return true;
  };

  TReader reader;
  TGifHandle gif = open(reader, Cause);
  if (!gif) return TDecodeEnd::Corrupt;
  TRowOrder order(h, f.Interlaced);
  uint64_t decoded = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    if (DGifGetLine(gif.get(), row, int(w)) == GIF_OK) {
      if (!draw(order.Next(), w)) return TDecodeEnd::Corrupt;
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
    TReader again;
    TGifHandle gif2 = open(again, Cause);
    if (!gif2) return TDecodeEnd::Corrupt;
    std::vector<uint8_t> scratch(w);
    for (uint32_t s = 0; s < r; ++s)
      if (DGifGetLine(gif2.get(), scratch.data(), int(w)) == GIF_ERROR) return TDecodeEnd::Corrupt;
    uint32_t n = 0;
    while (n < w && DGifGetPixel(gif2.get(), 0) == GIF_OK) ++n;  // the pixel is not passed back
    if (!draw(order.Next(), n)) return TDecodeEnd::Corrupt;
    decoded += n;
    if (Count) *Count = decoded;
    return TDecodeEnd::ShortData;
  }
  if (Count) *Count = decoded;
  return TDecodeEnd::Complete;
}
void TGPImage::ResetWork() {
  std::fill(FWork.begin(), FWork.end(), 0u);
  FWorkFrame = -1;
  FWorkBase = true;
  FWorkSteppable = true;
  FHasFrame = false;
  ClearUndo();
}

void TGPImage::StoreCheckpoint(uint32_t J) {
  if (J == 0 || FCheckpoints.count(J) || FCheckpoints.size() >= FCheckpointLimit ||
      !FCheckpointArena || !FCheckpointArena->Usable())
    return;
  uint64_t slot = FCheckpoints.size();
  uint64_t at = slot * FWork.size();
  std::copy(FWork.begin(), FWork.end(), FCheckpointArena->Pixels(at));
  FCheckpointArena->Use(at + FWork.size());
  FCheckpoints.emplace(J, uint32_t(slot));
}

void TGPImage::RestoreCheckpoint(uint32_t J) {
  if (J == 0) {
    std::fill(FWork.begin(), FWork.end(), 0u);
  } else {
    const uint32_t* c = FCheckpointArena->Pixels(uint64_t(FCheckpoints.at(J)) * FWork.size());
    std::copy(c, c + FWork.size(), FWork.begin());
  }
  FWorkFrame = int64_t(J) - 1;
  FWorkBase = true;
  FWorkSteppable = true;
  ClearUndo();
}

void TGPImage::ClearUndo() {
  FUndo.clear();
  FUndoTop = 0;
}

TGPImage::TUndo TGPImage::UndoEntry(uint32_t T) const {
  const TFrameRecord& p = FFrames[T - 1];
  const TFrameRecord& f = FFrames[T];
  TUndo u{T, {}, Clip(f.Left, f.Top, f.Width, f.Height, FWidth, FHeight), 0};
  if (p.Disposal == 2 || p.Disposal == 3)
    u.A = Clip(p.Left, p.Top, p.Width, p.Height, FWidth, FHeight);
  return u;
}

uint64_t TGPImage::UndoSize(uint32_t T) const {
  return UndoEntry(T).Size();
}

// Records, before the step from frame T - 1 (in FWork) to frame T, what that step will change.
void TGPImage::PushUndo(uint32_t T) {
  TUndo u = UndoEntry(T);
  const uint64_t size = u.Size();
  const uint64_t capacity = FUndoArena && FUndoArena->Usable() ? FUndoArena->Capacity / 4 : 0;
  if (size > capacity || FUndoEntryLimit == 0) {
    ClearUndo();  // the log restarts after this step
    return;
  }
  if (FUndoTop + size > capacity || FUndo.size() >= FUndoEntryLimit) {
    // Keep the newest entries, at most half the room, and move them to the start: each entry is
    // moved at most once for every half of the room that is written after it.
    uint64_t keep = 0;
    size_t first = FUndo.size();
    while (first > 0 && keep + FUndo[first - 1].Size() <= std::min(capacity / 2, capacity - size) &&
           FUndo.size() - first < FUndoEntryLimit / 2) {
      keep += FUndo[first - 1].Size();
      --first;
    }
    uint64_t from = first < FUndo.size() ? FUndo[first].Offset : FUndoTop;
    if (keep) std::memmove(FUndoArena->Pixels(0), FUndoArena->Pixels(from), size_t(keep) * 4);
    FUndo.erase(FUndo.begin(), FUndo.begin() + ptrdiff_t(first));
    for (TUndo& e : FUndo) e.Offset -= from;
    FUndoTop = keep;
  }
  u.Offset = FUndoTop;
  if (size) {  // an entry without pixels needs no arena, and there may be none
    uint32_t* out = FUndoArena->Pixels(u.Offset);
    for (const TBox* b : {&u.A, &u.B})
      for (uint32_t y = 0; y < b->Height; ++y, out += b->Width) {
        const uint32_t* row = FWork.data() + size_t(b->Top + y) * FWidth + b->Left;
        std::copy_n(row, b->Width, out);
      }
    FUndoTop += size;
    FUndoArena->Use(FUndoTop);
  }
  FUndo.push_back(u);
}

// Turns FWork from frame FWorkFrame into frame FWorkFrame - 1.
void TGPImage::PopUndo() {
  const TUndo& u = FUndo.back();
  if (u.Size()) {
    const uint32_t* in = FUndoArena->Pixels(u.Offset);
    for (const TBox* b : {&u.A, &u.B})
      for (uint32_t y = 0; y < b->Height; ++y, in += b->Width)
        std::copy_n(in, b->Width, FWork.data() + size_t(b->Top + y) * FWidth + b->Left);
  }
  FUndoTop = u.Offset;
  FUndo.pop_back();
  --FWorkFrame;
  FWorkSteppable = false;
}

TStatus TGPImage::Step(bool Jump, uint32_t RecordFrom) {
  const uint32_t t = uint32_t(FWorkFrame + 1);
  if (!FWorkBase) {
    if (Jump && t >= RecordFrom) PushUndo(t);
    const TFrameRecord& done = FFrames[size_t(FWorkFrame)];
    if (done.Disposal == 2 || done.Disposal == 3) {
      TBox r = Clip(done.Left, done.Top, done.Width, done.Height, FWidth, FHeight);
      for (uint32_t y = 0; y < r.Height; ++y) {
        uint32_t* dst = FWork.data() + size_t(r.Top + y) * FWidth + r.Left;
        if (done.Disposal == 2)
          std::fill(dst, dst + r.Width, 0u);
        else
          std::copy_n(FRestore.data() + size_t(y) * r.Width, r.Width, dst);
      }
    }
  }
  FWorkBase = true;  // FWork is now the canvas before frame t
  if (Jump && t % FCheckpointInterval == 0) StoreCheckpoint(t);
  const TFrameRecord& f = FFrames[t];
  if (f.Disposal == 3) {
    TBox r = Clip(f.Left, f.Top, f.Width, f.Height, FWidth, FHeight);
    for (uint32_t y = 0; y < r.Height; ++y) {
      const uint32_t* src = FWork.data() + size_t(r.Top + y) * FWidth + r.Left;
      std::copy_n(src, r.Width, FRestore.data() + size_t(y) * r.Width);
    }
  }
  std::string cause;
  if (DecodeFrame(t, true, nullptr, cause) == TDecodeEnd::Corrupt) {
    FBrokenFrame = t;
    FBrokenCause = cause;
    ResetWork();
    return Fail(GenericError, cause);
  }
  ++FCompositions;
  FWorkFrame = t;
  FWorkBase = false;
  return Ok;
}

TStatus TGPImage::Compose(uint32_t Index) {
  if (FBrokenFrame >= 0 && Index >= FBrokenFrame) {
    FHasFrame = false;
    return Fail(GenericError, FBrokenCause);
  }
  const int64_t k = Index;
  if (FWorkBase || FWorkFrame != k) {
    FHasFrame = false;
    if (!FWorkBase && k < FWorkFrame && !FUndo.empty() && FUndo.back().Frame == FWorkFrame &&
        FUndo.front().Frame <= k + 1) {
      // Back through the undo log.
      while (FWorkFrame > k) PopUndo();
    } else {
      // Forward from where the canvas stands, or from the nearest checkpoint, whichever is nearer.
      int64_t fromWork =
          FWorkSteppable && FWorkFrame < k ? k - FWorkFrame : std::numeric_limits<int64_t>::max();
      uint32_t j = 0;
      if (auto it = FCheckpoints.upper_bound(Index); it != FCheckpoints.begin())
        j = std::prev(it)->first;
      int64_t fromCheckpoint = k - j + 1;
      if (fromCheckpoint < fromWork) RestoreCheckpoint(j);
      // A jump records the way back, for a backward walk asks for those frames next: checkpoints
      // all along, and the undo entries of the last steps, as many as the log holds.
      bool jump = std::min(fromWork, fromCheckpoint) > 1;
      uint32_t recordFrom = uint32_t(k) + 1;
      if (jump) {
        const int64_t first = FWorkFrame + (FWorkBase ? 2 : 1);  // the first step with an entry
        const uint64_t room = FUndoArena && FUndoArena->Usable() ? FUndoArena->Capacity / 4 : 0;
        uint64_t used = 0;
        int64_t t = k;
        for (; t >= first && size_t(k - t) < FUndoEntryLimit; --t) {
          uint64_t size = UndoSize(uint32_t(t));
          if (used + size > room) break;
          used += size;
        }
        recordFrom = uint32_t(t + 1);
        if (t >= first) ClearUndo();  // the older entries would not join the new ones
      }
      if (!jump || (!FUndo.empty() && FUndo.back().Frame != FWorkFrame)) ClearUndo();
      while (FWorkFrame < k)
        if (TStatus s = Step(jump, recordFrom); s != Ok) return s;
    }
  }
  FHasFrame = true;
  FSelectedIndex = Index;
  return Succeed();
}

// ---------------------------------------------------------------------------------------------
// Queries

uint32_t TGPImage::GetFrameDimensionsCount() {
  if (!FLoaded) return NoImage(), 0;
  Succeed();
  return 1;
}

TStatus TGPImage::GetFrameDimensionsList(TGUID* DimensionIDs, uint32_t Count) {
  if (!FLoaded) return NoImage();
  if (!DimensionIDs || Count != 1)
    return Fail(InvalidParameter, "the image has one frame dimension");
  DimensionIDs[0] = FrameDimensionTime;
  return Succeed();
}

uint32_t TGPImage::GetFrameCount(const TGUID& Dimension) {
  if (!FLoaded) return NoImage(), 0;
  if (!(Dimension == FrameDimensionTime))
    return Fail(InvalidParameter, "unknown frame dimension"), 0;
  Succeed();
  return uint32_t(FFrames.size());
}

TStatus TGPImage::SelectActiveFrame(const TGUID& Dimension, uint32_t Index) {
  if (!FLoaded) return NoImage();
  if (!(Dimension == FrameDimensionTime)) return Fail(InvalidParameter, "unknown frame dimension");
  if (Index >= FFrames.size())
    return Fail(InvalidParameter, Format("frame %u does not exist (the image has %u frames)",
                                         Index + 1, unsigned(FFrames.size())));
  return Compose(Index);
}

uint32_t TGPImage::GetWidth() {
  if (!FLoaded) return NoImage(), 0;
  Succeed();
  return FWidth;
}

uint32_t TGPImage::GetHeight() {
  if (!FLoaded) return NoImage(), 0;
  Succeed();
  return FHeight;
}

const uint8_t* TGPImage::FrameBits() const {
  return FHasFrame ? reinterpret_cast<const uint8_t*>(FWork.data()) : nullptr;
}

std::vector<uint32_t> TGPImage::TableColors(size_t Limit, bool& MayBeTransparent) const {
  MayBeTransparent = false;
  std::vector<uint32_t> colors;
  bool global = false;
  for (size_t i = 0; i < FFrames.size(); ++i) {
    const TFrameRecord& f = FFrames[i];
    if (f.HasTransparent || f.Disposal == 2 || f.Disposal == 3) MayBeTransparent = true;
    if (i == 0 && (f.Left > 0 || f.Top > 0 || uint32_t(f.Left) + f.Width < FWidth ||
                   uint32_t(f.Top) + f.Height < FHeight))
      MayBeTransparent = true;
    if (f.ColorCount) {
      const uint8_t* p = FBytes.data() + f.ColorTableOffset;
      for (uint32_t c = 0; c < f.ColorCount; ++c)
        colors.push_back(Opaque(p[3 * c], p[3 * c + 1], p[3 * c + 2]));
    } else if (!global) {
      global = true;
      if (FGlobalCount) {
        colors.insert(colors.end(), FGlobalColors, FGlobalColors + FGlobalCount);
      } else {
        colors.push_back(Opaque(0, 0, 0));
        colors.push_back(Opaque(255, 255, 255));
      }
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

std::vector<uint32_t> TGPImage::FrameDelays() const {
  std::vector<uint32_t> delays;
  delays.reserve(FFrames.size());
  for (const TFrameRecord& f : FFrames) delays.push_back(f.Delay);
  return delays;
}

TStatus TGPImage::Save(const std::string& FileName, const TGUID& EncoderClsid) {
  if (!FLoaded) return NoImage();
  if (!(EncoderClsid == KestrinePngEncoderClsid))
    return Fail(InvalidParameter, "no image encoder has that class identifier");
  if (!FHasFrame) return Fail(WrongState, "no frame is selected");
  try {
    TFileStream stream(FileName, fmCreate);
    try {
      SavePngBGRA32(stream, FWidth, FHeight, FrameBits(), kSaveCompressionLevel);
    } catch (...) {
      // Remove what was written, but never a device or anything else that is not a plain file.
      struct stat st {};
      if (::fstat(stream.Handle(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(FileName.c_str());
      throw;
    }
  } catch (const EOutOfMemory& e) {
    return Fail(OutOfMemory, e.what());
  } catch (const std::exception& e) {
    return Fail(Win32Error, e.what());
  }
  return Succeed();
}

TStatus TGPImage::ToBitmap(TBitmap& Bitmap) {
  if (!FLoaded) return NoImage();
  if (!FHasFrame) return Fail(WrongState, "no frame is selected");
  try {
    Bitmap.SetSize(0, 0);
    Bitmap.SetPixelFormat(pf32bit);
    Bitmap.SetSize(int(FWidth), int(FHeight));
    const uint8_t* bits = FrameBits();
    for (uint32_t y = 0; y < FHeight; ++y)
      std::memcpy(Bitmap.ScanLine(int(y)), bits + size_t(y) * FWidth * 4, size_t(FWidth) * 4);
    Bitmap.SetTransparentColor(clNone);
    Bitmap.SetTransparent(false);
  } catch (const EOutOfMemory& e) {
    return Fail(OutOfMemory, e.what());
  } catch (const std::exception& e) {
    return Fail(GenericError, e.what());
  }
  return Succeed();
}
