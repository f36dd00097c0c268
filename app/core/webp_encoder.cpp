#include "app/core/webp_encoder.h"

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/system.h"
#include "platform/webp_reader.h"

namespace {

constexpr uint32_t kMaxFrameMs = (uint32_t(1) << 24) - 1;
constexpr uint32_t kMaxPlays = 65535;
constexpr float kHigherQuality = 97;
// The animation encoder then leaves pixels that changed little as they were, which costs up to
// about 1.2 dB more on real files (measured by bench/other_formats.sh).
constexpr double kPsnrMargin = 2.5;
// Per screen pixel: the three canvases (the frame, the one before, that one disposed), and what
// one frame's encoding holds at most (the lossless encoder's copies, hash chain and references;
// measured with heaptrack on screens and photographs).
constexpr int64_t kCanvasBytesPerPixel = 12 + 8;  // and the lossy check's copy and decoding
constexpr int64_t kEncodingBytesPerPixel = 32;
constexpr int64_t kFixedBytes = int64_t(4) << 20;

[[noreturn]] void Fail(TFailureKind Kind, const std::string& Cause) {
  throw Exception(TFailure{Kind, Kind == TFailureKind::Memory ? ENOMEM : 0, {}, {}, {}, Cause});
}

[[noreturn]] void FailEncoding(WebPAnimEncoder* Encoder, int ErrorCode) {
  if (ErrorCode == VP8_ENC_ERROR_OUT_OF_MEMORY ||
      ErrorCode == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
    Fail(TFailureKind::Memory, "out of memory while encoding the WebP animation");
  const char* words = Encoder ? WebPAnimEncoderGetError(Encoder) : nullptr;
  Fail(TFailureKind::Damaged, std::string("libwebp cannot encode the animation") +
                                  (words && *words ? std::string(": ") + words : std::string()));
}

void PutLe(std::vector<uint8_t>& Out, uint32_t Value, int Bytes) {
  for (int i = 0; i < Bytes; ++i) Out.push_back(uint8_t(Value >> (8 * i)));
}

void PutChunk(std::vector<uint8_t>& Out, const char* Tag, const std::vector<uint8_t>& Payload) {
  Out.insert(Out.end(), Tag, Tag + 4);
  PutLe(Out, uint32_t(Payload.size()), 4);
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  if (Payload.size() & 1) Out.push_back(0);
}

// The file as an animation: libwebp writes an animation of one frame covering the canvas as a
// still image, which would no longer be one. Its image chunks become the one frame of an
// animation with the canvas, loop count and background of the output.
std::vector<uint8_t> KeepAnimated(const WebPData& Data, uint32_t Width, uint32_t Height,
                                  uint32_t DurationMs, uint32_t Plays, uint32_t Background) {
  if (IsAnimatedWebP(Data.bytes, Data.size)) return {Data.bytes, Data.bytes + Data.size};
  std::vector<uint8_t> image;
  bool alpha = false;
  for (size_t pos = 12; pos + 8 <= Data.size;) {
    const uint8_t* chunk = Data.bytes + pos;
    const uint32_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | uint32_t(chunk[7]) << 24;
    const size_t whole = 8 + size_t(size) + (size & 1);
    if (whole > Data.size - pos) break;
    if (std::memcmp(chunk, "VP8X", 4) == 0 && size > 0) alpha = (chunk[8] & 0x10) != 0;
    if (std::memcmp(chunk, "VP8L", 4) == 0 && size >= 5) alpha = alpha || (chunk[12] & 0x10);
    if (std::memcmp(chunk, "ALPH", 4) == 0 || std::memcmp(chunk, "VP8 ", 4) == 0 ||
        std::memcmp(chunk, "VP8L", 4) == 0)
      image.insert(image.end(), chunk, chunk + whole);
    pos += whole;
  }
  if (image.empty()) Fail(TFailureKind::Damaged, "libwebp wrote a WebP file without an image");
  std::vector<uint8_t> header, anim, frame;
  header.push_back(uint8_t(0x02 | (alpha ? 0x10 : 0)));  // animation, alpha
  PutLe(header, 0, 3);
  PutLe(header, Width - 1, 3);
  PutLe(header, Height - 1, 3);
  PutLe(anim, Background, 4);
  PutLe(anim, Plays, 2);
  PutLe(frame, 0, 3);  // at 0, 0
  PutLe(frame, 0, 3);
  PutLe(frame, Width - 1, 3);
  PutLe(frame, Height - 1, 3);
  PutLe(frame, std::min(DurationMs, kMaxFrameMs), 3);
  frame.push_back(0x02);  // no blending, no disposal
  frame.insert(frame.end(), image.begin(), image.end());
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  PutChunk(out, "VP8X", header);
  PutChunk(out, "ANIM", anim);
  PutChunk(out, "ANMF", frame);
  const uint32_t riff = uint32_t(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(riff >> (8 * i));
  return out;
}

// How close the frame encoded alone by Config plays to it: the PSNR over every sample, a pixel of
// alpha 0 counted as 0 throughout (0 when libwebp cannot encode it).
double PsnrAlone(const TComposedFrame& Frame, const WebPConfig& Config) {
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return 0;
  picture.use_argb = 1;
  picture.width = int(Frame.Width);
  picture.height = int(Frame.Height);
  WebPMemoryWriter written;
  WebPMemoryWriterInit(&written);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &written;
  const size_t bytes = size_t(Frame.Width) * Frame.Height * 4;
  double psnr = 0;
  std::vector<uint8_t> shown(bytes);
  if (WebPPictureImportBGRA(&picture, Frame.Bgra, int(Frame.Width) * 4) &&
      WebPEncode(&Config, &picture) &&
      WebPDecodeBGRAInto(written.mem, written.size, shown.data(), bytes, int(Frame.Width) * 4)) {
    double sum = 0;
    for (size_t i = 0; i < bytes; i += 4) {
      const bool clear = shown[i + 3] == 0;
      for (size_t c = 0; c < 4; ++c) {
        const double d = double(clear ? 0 : shown[i + c]) - Frame.Bgra[i + c];
        sum += d * d;
      }
    }
    psnr = sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * double(bytes) / sum);
  }
  WebPMemoryWriterClear(&written);
  WebPPictureFree(&picture);
  return psnr;
}

}  // namespace

std::vector<uint32_t> WebPTimestamps(const std::vector<TFrameDuration>& Durations) {
  std::vector<uint32_t> stamps(1, 0);
  stamps.reserve(Durations.size() + 1);
  double seconds = 0;  // the running sum, so that rounding never adds up
  uint64_t previous = 0;
  for (const TFrameDuration& d : Durations) {
    seconds += d.Seconds();
    const uint64_t end = uint64_t(std::llround(seconds * 1000));
    const uint32_t ms =
        uint32_t(std::min<uint64_t>(end > previous ? end - previous : 0, kMaxFrameMs));
    previous = end;
    // libwebp takes the difference of timestamps modulo 2^32.
    stamps.push_back(stamps.back() + ms);
  }
  return stamps;
}

uint32_t WebPLoopCount(int32_t GifLoopCount) {
  if (GifLoopCount < 0) return 1;
  if (GifLoopCount == 0) return 0;
  return uint32_t(std::min<int64_t>(int64_t(GifLoopCount) + 1, kMaxPlays));
}

TWebPEncoder::TWebPEncoder(TWebPSettings Settings) : FSettings(std::move(Settings)) {}

TWebPEncoder::~TWebPEncoder() {
  WebPAnimEncoderDelete(FEncoder);
}

int64_t TWebPEncoder::StateBytes(uint32_t Width, uint32_t Height) {
  return int64_t(Width) * Height * (kCanvasBytesPerPixel + kEncodingBytesPerPixel) + kFixedBytes;
}

void TWebPEncoder::Begin(const TEncodeSetup& Setup) {
  FSetup = Setup;
  FTimestamps = WebPTimestamps(FSettings.Durations);
  FPlanned = 0;
  WebPAnimEncoderDelete(FEncoder);
  FEncoder = nullptr;
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options))
    Fail(TFailureKind::Damaged, "libwebp's encoder does not match its headers");
  options.anim_params.loop_count = int(WebPLoopCount(Setup.LoopCount));
  options.anim_params.bgcolor = FSettings.Background;
  // No key frames: a player walks the frames in order, and each key frame costs bytes and a
  // second encoding of its frame.
  options.kmin = 0;
  options.kmax = 0x7fffffff;
  // Each frame's choice of lossy or lossless is ours (LossyKeeps), not libwebp's, whose lossy
  // candidate could not be held to the minimum PSNR.
  options.allow_mixed = 0;
  FEncoder = WebPAnimEncoderNew(int(Setup.ScreenWidth), int(Setup.ScreenHeight), &options);
  if (!FEncoder) Fail(TFailureKind::Memory, "out of memory for the WebP encoder");
}

std::unique_ptr<TFrameJob> TWebPEncoder::Plan(const TComposedFrame& Frame, uint32_t OutputIndex) {
  if (!FEncoder) Fail(TFailureKind::Damaged, "the WebP encoder has not begun");
  if (OutputIndex != FPlanned || OutputIndex + 1 >= FTimestamps.size() ||
      Frame.Width != FSetup.ScreenWidth || Frame.Height != FSetup.ScreenHeight)
    Fail(TFailureKind::Damaged, "a frame that does not fit the WebP animation's setup");
  WebPConfig config;
  if (!WebPConfigInit(&config))
    Fail(TFailureKind::Damaged, "libwebp's encoder does not match its headers");
  config.lossless = 1;
  if (!FSettings.Lossless) {
    WebPConfig lossy = config;
    lossy.lossless = 0;
    // The first of these that keeps the frame close enough, with a margin for what libwebp's
    // animation encoder adds (it leaves pixels that differ slightly from the frame before as they
    // were); none: lossless. Sharp colour conversion keeps coloured edges of drawings, but takes
    // twice the time and bytes on screens, which keep without it.
    const struct {
      float Quality;
      int Sharp;
    } ladder[] = {{FSettings.Quality, 0},
                  {FSettings.Quality, 1},
                  {std::max(FSettings.Quality, kHigherQuality), 1}};
    bool kept = false;
    for (const auto& step : ladder) {
      lossy.quality = step.Quality;
      lossy.use_sharp_yuv = step.Sharp;
      if (PsnrAlone(Frame, lossy) >= kWebPMinimumPsnr + kPsnrMargin) {
        kept = true;
        break;
      }
    }
    if (kept) config = lossy;
  }
  WebPPicture picture;
  if (!WebPPictureInit(&picture))
    Fail(TFailureKind::Damaged, "libwebp's encoder does not match its headers");
  picture.use_argb = 1;
  picture.width = int(Frame.Width);
  picture.height = int(Frame.Height);
  bool imported = false;
  if constexpr (std::endian::native == std::endian::little) {
    // Blue, green, red, alpha in memory is libwebp's 0xAARRGGBB; it copies and never writes it.
    picture.argb = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(Frame.Bgra));
    picture.argb_stride = int(Frame.Width);
  } else {
    if (!WebPPictureImportBGRA(&picture, Frame.Bgra, int(Frame.Width) * 4))
      Fail(TFailureKind::Memory, "out of memory while encoding the WebP animation");
    imported = true;
  }
  const int added = WebPAnimEncoderAdd(FEncoder, &picture, int(FTimestamps[OutputIndex]), &config);
  const int error = picture.error_code;
  if (imported) WebPPictureFree(&picture);
  if (!added) FailEncoding(FEncoder, error);
  ++FPlanned;
  auto job = std::make_unique<TFrameJob>();
  job->OutputIndex = OutputIndex;
  return job;
}

std::vector<uint8_t> TWebPEncoder::Encode(TFrameJob& Job) const {
  (void)Job;
  return {};
}

std::vector<uint8_t> TWebPEncoder::Header() const {
  return {};
}

std::vector<uint8_t> TWebPEncoder::Trailer() const {
  if (!FEncoder || FPlanned == 0) Fail(TFailureKind::Damaged, "the WebP animation has no frames");
  const uint32_t end = FTimestamps[FPlanned];
  WebPData data{};
  if (!WebPAnimEncoderAdd(FEncoder, nullptr, int(end), nullptr) ||
      !WebPAnimEncoderAssemble(FEncoder, &data)) {
    WebPDataClear(&data);
    FailEncoding(FEncoder, VP8_ENC_OK);
  }
  // The frames held are in the assembled file now.
  WebPAnimEncoderDelete(FEncoder);
  FEncoder = nullptr;
  try {
    std::vector<uint8_t> bytes =
        KeepAnimated(data, FSetup.ScreenWidth, FSetup.ScreenHeight, end - FTimestamps[0],
                     WebPLoopCount(FSetup.LoopCount), FSettings.Background);
    WebPDataClear(&data);
    return bytes;
  } catch (...) {
    WebPDataClear(&data);
    throw;
  }
}
