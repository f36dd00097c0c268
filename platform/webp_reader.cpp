#include "platform/webp_reader.h"

#include "platform/animation_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include "platform/file_handle.h"
#include "platform/size_text.h"
#include "platform/system.h"

namespace {

constexpr uint8_t kAnimationFlag = 0x02;  // in the extended header's flags
// What one frame costs in the two demuxers (ours, which reads the facts, and the decoder's).
constexpr int64_t kFrameRecordBytes = 256;
// Per canvas pixel: the decoder's canvas and its disposed copy, one frame's decoding (a lossless
// frame is decoded whole into 4 bytes a pixel; alpha planes and row caches are less) and the
// frame handed out.
constexpr int64_t kBytesPerPixel = 16;
constexpr int64_t kFixedBytes = int64_t(64) << 10;

uint32_t Le24(const uint8_t* P) {
  return P[0] | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16;
}
uint32_t Le32(const uint8_t* P) {
  return Le24(P) | uint32_t(P[3]) << 24;
}
bool Tag(const uint8_t* P, const char* Name) {
  return std::memcmp(P, Name, 4) == 0;
}

// What the chunk headers say, read without libwebp so that the limits are checked before it
// allocates anything.
struct THeaderScan {
  enum { Still, Animated, Damaged } Kind = Damaged;
  uint32_t Width = 0, Height = 0, Frames = 0;
  bool Cut = false;  // fewer bytes than the header says
};

THeaderScan ScanHeader(const uint8_t* Data, size_t Size) {
  THeaderScan scan;
  // The RIFF header names the file's size: less is there when the file was cut.
  scan.Cut = uint64_t(Le32(Data + 4)) + 8 > Size;
  if (Size < 12 + 8 + 10) return scan;
  const uint8_t* first = Data + 12;
  if (Tag(first, "VP8 ") || Tag(first, "VP8L")) {
    scan.Kind = THeaderScan::Still;
    return scan;
  }
  if (!Tag(first, "VP8X") || Le32(first + 4) < 10) return scan;
  const uint8_t* payload = first + 8;
  scan.Kind = (payload[0] & kAnimationFlag) ? THeaderScan::Animated : THeaderScan::Still;
  scan.Width = 1 + Le24(payload + 4);
  scan.Height = 1 + Le24(payload + 7);
  for (uint64_t pos = 12; pos + 8 <= Size;) {
    const uint32_t size = Le32(Data + pos + 4);
    if (Tag(Data + pos, "ANMF")) ++scan.Frames;
    pos += 8 + uint64_t(size) + (size & 1);
  }
  return scan;
}

// The whole of a regular file, its size checked by Admit before a byte is held.
TFailure ReadRegularFile(const std::string& FileName, std::vector<uint8_t>& Bytes,
                         const std::function<TFailure(uint64_t)>& Admit) {
  auto fail = [](TFailureKind Kind, int Errno, std::string Cause) {
    return TFailure{Kind, Errno, {}, {}, {}, std::move(Cause)};
  };
  // Not blocking: opening a pipe would otherwise wait for a writer.
  const TFileHandle file(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.Valid()) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return fail(TFailureKind::Unreadable, e, "file not found");
    if (e == EACCES || e == EPERM) return fail(TFailureKind::Unreadable, e, "permission denied");
    return fail(TFailureKind::Unreadable, e, std::strerror(e));
  }
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0)
    return fail(TFailureKind::Unreadable, errno, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(TFailureKind::Unreadable, 0, "is a folder, not a file");
  if (!S_ISREG(st.st_mode)) return fail(TFailureKind::Unreadable, 0, "is not a regular file");
  if (TFailure refused = Admit(uint64_t(st.st_size))) return refused;
  try {
    Bytes.resize(size_t(st.st_size));
  } catch (const std::bad_alloc&) {
    return fail(TFailureKind::Memory, ENOMEM, "out of memory while reading the file");
  }
  size_t done = 0;
  while (done < Bytes.size()) {
    const ssize_t n = ::pread(file.Get(), Bytes.data() + done, Bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(TFailureKind::Unreadable, errno,
                  std::string("read error: ") + std::strerror(errno));
    if (n == 0) break;
    done += size_t(n);
  }
  // The file may have shrunk since; what is there is the file.
  Bytes.resize(done);
  return {};
}

TFailure Failure(TFailureKind Kind, std::string Cause) {
  return TFailure{Kind, 0, {}, {}, {}, std::move(Cause)};
}

}  // namespace

bool LooksLikeWebP(const uint8_t* Data, size_t Size) {
  return Size >= 12 && Tag(Data, "RIFF") && Tag(Data + 8, "WEBP");
}

bool IsAnimatedWebP(const uint8_t* Data, size_t Size) {
  // The one rule a folder's expansion and the dispatch follow too.
  return KindOfBytes(Data, Size) == TFileKind::AnimatedWebP;
}

struct TWebPReader::TDecoder {
  WebPAnimDecoder* Anim = nullptr;
  ~TDecoder() { WebPAnimDecoderDelete(Anim); }
};

TWebPReader::TWebPReader(const TLimits& Limits)
    : FOwnBudget(Limits.MemoryBudget),
      FBudget(Limits.SharedBudget ? Limits.SharedBudget : &FOwnBudget),
      FMaxPixels(Limits.MaxPixels),
      FCharge(*FBudget) {}

TWebPReader::TWebPReader() : TWebPReader(TLimits{}) {}

TWebPReader::~TWebPReader() = default;

int64_t TWebPReader::MemoryFor(uint32_t Width, uint32_t Height, uint32_t Frames) {
  // At most 2^24 x 2^24 pixels, which fits.
  return int64_t(Width) * Height * kBytesPerPixel + int64_t(Frames) * kFrameRecordBytes +
         kFixedBytes;
}

int64_t TWebPReader::MemoryInUse() const {
  return FCharge.Bytes();
}

void TWebPReader::Clear() {
  FDecoder.reset();
  FBytes = {};
  FFrame = {};
  FDurations.clear();
  FFacts = {};
  FWidth = FHeight = 0;
  FLoopCount = 0;
  FHasFrame = false;
  FCurrent = FNext = 0;
  FDecodedFrames = 0;
  FChanged = {};
  FCharge.Clear();
}

TFailure TWebPReader::LoadFile(const std::string& FileName) {
  Clear();
  std::vector<uint8_t> bytes;
  // The file's size is charged once it is known, so that a huge file is never read.
  TFailure read = ReadRegularFile(FileName, bytes, [this](uint64_t Size) -> TFailure {
    if (Size > uint64_t(INT64_MAX) || !FCharge.TrySet(int64_t(Size)))
      return Failure(TFailureKind::Memory,
                     "a file of " + SizeText(Size) + " exceeds " + BudgetText(*FBudget, 0));
    return {};
  });
  if (read) {
    Clear();
    return read;
  }
  return LoadBytes(std::move(bytes));
}

TFailure TWebPReader::LoadMemory(const uint8_t* Data, size_t Size) {
  return Load(Data, Size, nullptr);
}

TFailure TWebPReader::LoadBytes(std::vector<uint8_t>&& Bytes) {
  std::vector<uint8_t> owned = std::move(Bytes);
  return Load(owned.data(), owned.size(), &owned);
}

TFailure TWebPReader::Load(const uint8_t* Data, size_t Size, std::vector<uint8_t>* Owned) {
  Clear();
  if (Size == 0) return Failure(TFailureKind::NotGif, "the file is empty");
  if (!LooksLikeWebP(Data, Size)) return Failure(TFailureKind::NotGif, "not a WebP file");
  const THeaderScan scan = ScanHeader(Data, Size);
  if (scan.Kind == THeaderScan::Still)
    return Failure(TFailureKind::StillImage, "a still WebP image, not an animation");
  if (scan.Kind == THeaderScan::Damaged)
    return Failure(TFailureKind::Damaged,
                   scan.Cut ? "the file is cut short in its header" : "the WebP header is damaged");
  if (scan.Frames == 0)
    return Failure(TFailureKind::Damaged, scan.Cut ? "the file is cut short before its first frame"
                                                   : "the animation has no frames");
  const uint64_t canvas = uint64_t(scan.Width) * scan.Height;
  if (canvas > FMaxPixels / scan.Frames)
    return Failure(TFailureKind::WorkLimit,
                   Format("its %u frames of %u × %u pass the work limit of %llu pixels",
                          unsigned(scan.Frames), unsigned(scan.Width), unsigned(scan.Height),
                          static_cast<unsigned long long>(FMaxPixels)));
  const int64_t need = int64_t(Size) + MemoryFor(scan.Width, scan.Height, scan.Frames);
  if (!FCharge.TrySet(need)) {
    const TFailure failure = Failure(
        TFailureKind::Memory,
        Format("its %u frames of %u × %u need %s, which exceeds ", unsigned(scan.Frames),
               unsigned(scan.Width), unsigned(scan.Height), SizeText(uint64_t(need)).c_str()) +
            BudgetText(*FBudget, FCharge.Bytes()));
    Clear();
    return failure;
  }
  try {
    if (Owned)
      FBytes = std::move(*Owned);
    else
      FBytes.assign(Data, Data + Size);
    FFrame.assign(size_t(canvas) * 4, 0);
  } catch (const std::bad_alloc&) {
    Clear();
    return TFailure{TFailureKind::Memory, ENOMEM, {}, {}, {}, "out of memory"};
  }
  TFailure opened = Open();
  if (opened) {
    Clear();
    if (scan.Cut && opened.Kind == TFailureKind::Damaged) opened.Cause = "the file is cut short";
  }
  return opened;
}

TFailure TWebPReader::Open() {
  const WebPData data{FBytes.data(), FBytes.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) return Failure(TFailureKind::Damaged, "the WebP chunks are damaged");
  FWidth = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  FHeight = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  const uint32_t loops = WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT);
  FFacts.Format = TAnimationFormat::WebP;
  FFacts.WebPBackground = WebPDemuxGetI(demux, WEBP_FF_BACKGROUND_COLOR);
  FFacts.WebPLossless = true;
  const bool animated = (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & kAnimationFlag) != 0;
  const uint32_t frames = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
  WebPIterator it;
  if (animated && frames > 0 && WebPDemuxGetFrame(demux, 1, &it)) {
    do {
      WebPBitstreamFeatures features;
      if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features) != VP8_STATUS_OK ||
          features.format != 2)
        FFacts.WebPLossless = false;
      FDurations.push_back({uint32_t(std::max(it.duration, 0)), 1000});
    } while (WebPDemuxNextFrame(&it));
    WebPDemuxReleaseIterator(&it);
  }
  WebPDemuxDelete(demux);
  // The scan and the demuxer agree on what they both read; the canvas charged is the scan's.
  if (!animated) return Failure(TFailureKind::StillImage, "a still WebP image, not an animation");
  if (FDurations.empty() || FFrame.size() != size_t(FWidth) * FHeight * 4)
    return Failure(TFailureKind::Damaged, "the WebP chunks are damaged");
  // WebP counts plays, GIF repeats; one play is GIF's "no looping".
  FLoopCount = loops == 0 ? 0 : loops == 1 ? -1 : int32_t(loops - 1);

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options))
    return Failure(TFailureKind::Damaged, "libwebp's decoder does not match its headers");
  options.color_mode = MODE_BGRA;
  options.use_threads = 0;
  FDecoder = std::make_unique<TDecoder>();
  FDecoder->Anim = WebPAnimDecoderNew(&data, &options);
  if (!FDecoder->Anim)
    return TFailure{TFailureKind::Memory, ENOMEM, {}, {}, {}, "out of memory for the decoder"};
  return {};
}

TFailure TWebPReader::Select(uint32_t Index) {
  if (!FDecoder) return Failure(TFailureKind::Damaged, "no animation is loaded");
  if (Index >= FrameCount())
    return Failure(TFailureKind::Damaged, Format("there is no frame %u of %u", unsigned(Index + 1),
                                                 unsigned(FrameCount())));
  if (FHasFrame && Index == FCurrent) {
    FChanged = {};
    return {};
  }
  if (Index < FNext) {
    WebPAnimDecoderReset(FDecoder->Anim);
    FNext = 0;
  }
  uint8_t* pixels = nullptr;
  while (FNext <= Index) {
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(FDecoder->Anim, &pixels, &timestamp)) {
      const TFailure failure =
          Failure(TFailureKind::Damaged, Format("frame %u cannot be decoded", unsigned(FNext + 1)));
      // The decoder's state is unknown now: the next selection starts again.
      WebPAnimDecoderReset(FDecoder->Anim);
      FNext = 0;
      FHasFrame = false;
      return failure;
    }
    ++FNext;
    ++FDecodedFrames;
  }
  TakeFrame(pixels);
  FCurrent = Index;
  return {};
}

// Copies the decoder's canvas, a pixel of alpha 0 made 0 in every byte, and finds the box of what
// changed since the frame handed out before.
void TWebPReader::TakeFrame(const uint8_t* Bgra) {
  uint32_t left = FWidth, right = 0, top = FHeight, bottom = 0;
  for (uint32_t y = 0; y < FHeight; ++y) {
    const uint8_t* src = Bgra + size_t(y) * FWidth * 4;
    uint8_t* dst = FFrame.data() + size_t(y) * FWidth * 4;
    uint32_t first = FWidth, last = 0;
    for (uint32_t x = 0; x < FWidth; ++x) {
      uint32_t v = 0, old;
      if (src[4 * x + 3] != 0) std::memcpy(&v, src + 4 * x, 4);
      std::memcpy(&old, dst + 4 * x, 4);
      if (v != old) {
        std::memcpy(dst + 4 * x, &v, 4);
        first = std::min(first, x);
        last = x;
      }
    }
    if (first < FWidth) {
      left = std::min(left, first);
      right = std::max(right, last + 1);
      top = std::min(top, y);
      bottom = y + 1;
    }
  }
  if (!FHasFrame)
    FChanged = {0, 0, FWidth, FHeight};
  else if (right > left)
    FChanged = {left, top, right, bottom};
  else
    FChanged = {};
  FHasFrame = true;
}

const uint8_t* TWebPReader::FrameBits() const {
  return FHasFrame ? FFrame.data() : nullptr;
}
