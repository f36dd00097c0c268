#include "app/core/whole_frame_encoder.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gif/diffusion.h"
#include "gif/gif_model.h"
#include "gif/lzw.h"
#include "gif/octree.h"
#include "gif/palettes.h"
#include "gif/row_access.h"
#include "platform/graphics.h"

namespace {

// As the model's reduction of a true-colour frame: 2^8 colours, leaves on level 6.
constexpr int kColors = 256;
constexpr int kQuantizeColorBits = 6;
// Memoised colour -> index of the exact road, per frame.
constexpr uint32_t kCacheSlots = 4096;
// Frames kept at first: a file whose frames never come again holds few of them; the first frame
// found again doubles the number.
constexpr size_t kFirstKept = 8;

// Memoised nearest colours of the dithering road, per frame.
constexpr uint32_t kNearestSlots = 16384;

// RunLength one pixel at a time: for short runs and the tail of a long one.
size_t RunLengthOneByOne(const uint8_t* Pixel, const uint8_t* End) {
  uint32_t first;
  std::memcpy(&first, Pixel, 4);
  const uint8_t* p = Pixel + 4;
  for (; p != End; p += 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if ((v ^ first) & 0xFFFFFF) break;
  }
  return size_t(p - Pixel) / 4;
}

}  // namespace

size_t RunLength(const uint8_t* Pixel, const uint8_t* End) {
#if defined(__SSE2__)
  // Four pixels a comparison: flat areas are most of many frames, and this scan feeds both the
  // octree and the exact mapping.
  uint32_t first, next;
  std::memcpy(&first, Pixel, 4);
  // Noisy frames are mostly runs of one: answered before any vector work.
  if (End - Pixel < 8) return RunLengthOneByOne(Pixel, End);
  std::memcpy(&next, Pixel + 4, 4);
  if ((next ^ first) & 0xFFFFFF) return 1;
  const __m128i want = _mm_set1_epi32(int(first & 0xFFFFFF));
  const __m128i color = _mm_set1_epi32(0xFFFFFF);
  const uint8_t* p = Pixel + 4;
  for (; End - p >= 16; p += 16) {
    const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), color);
    const int same = _mm_movemask_epi8(_mm_cmpeq_epi32(v, want));
    if (same != 0xFFFF) return size_t(p - Pixel) / 4 + size_t(__builtin_ctz(~same & 0xFFFF)) / 4;
  }
  return size_t(p - Pixel) / 4 + RunLengthOneByOne(p - 4, End) - 1;
#else
  return RunLengthOneByOne(Pixel, End);
#endif
}

namespace {

// The octree fed straight from a frame's 4-byte pixels, in the order the model's quantizer reads
// a bitmap's rows.
class TFrameQuantizer : public TColorQuantizer {
 public:
  using TColorQuantizer::TColorQuantizer;
  void AddPixels(const uint8_t* Bgra, size_t Count) { AddBgraPixels(Bgra, Count); }
};

struct TPaletteDeleter {
  void operator()(TPaletteObject* Palette) const { DeleteObject(Palette); }
};

// A buffer that keeps its storage when a smaller or equal size is asked again: no fresh pages,
// no zeroing, from frame to frame.
struct TRawBuffer {
  std::unique_ptr<uint8_t[]> Data;
  size_t Capacity = 0;
  uint8_t* Get(size_t Size) {
    if (Size > Capacity) {
      Data.reset();
      Data.reset(new uint8_t[Size]);
      Capacity = Size;
    }
    return Data.get();
  }
};

}  // namespace

// What one encoding works in; kept for the next frame.
struct TWholeFrameEncoder::TScratch {
  TRawBuffer Indices;
  uint32_t CacheColor[kCacheSlots];
  uint8_t CacheIndex[kCacheSlots];
  // The nearest-colour answers of the dithering road: per slot the colour with the frame's
  // generation above it, and the index with the entry's colour above it. A new generation
  // empties the memo without touching it.
  uint32_t NearestKey[kNearestSlots] = {};
  uint32_t NearestValue[kNearestSlots];
  uint32_t Generation = 0;
};

// One frame's pixels and, once encoded, its bytes after the looping extension. Shared by the job
// that planned it, the encoder while it keeps the frame, and the jobs of identical frames planned
// since: whichever is encoded first encodes it for all.
struct TWholeFrameEncoder::TFrameData {
  std::shared_ptr<TBuffers> Buffers;
  TRawBuffer Pixels;  // Width x Height blue, green, red, alpha
  uint32_t Width = 0, Height = 0;
  std::once_flag Encoded;
  std::vector<uint8_t> Body;
  ~TFrameData();
};

struct TWholeFrameEncoder::TJob : TFrameJob {
  std::shared_ptr<TFrameData> Data;
  // Encoding only reads the pixels; they go back to the pool when the last job of them ends.
  const uint8_t* FramePixels() const override { return Data->Pixels.Data.get(); }
};

// Pixel buffers and scratch handed back by finished jobs and encodings, for the next ones.
class TWholeFrameEncoder::TBuffers {
 public:
  TRawBuffer TakePixels() {
    std::lock_guard lock(FMutex);
    if (FPixels.empty()) return {};
    TRawBuffer b = std::move(FPixels.back());
    FPixels.pop_back();
    return b;
  }
  void GivePixels(TRawBuffer Buffer) {
    std::lock_guard lock(FMutex);
    FPixels.push_back(std::move(Buffer));
  }
  std::unique_ptr<TScratch> TakeScratch() {
    {
      std::lock_guard lock(FMutex);
      if (!FScratch.empty()) {
        std::unique_ptr<TScratch> s = std::move(FScratch.back());
        FScratch.pop_back();
        return s;
      }
    }
    return std::make_unique<TScratch>();
  }
  void GiveScratch(std::unique_ptr<TScratch> Scratch) {
    std::lock_guard lock(FMutex);
    FScratch.push_back(std::move(Scratch));
  }

 private:
  std::mutex FMutex;
  std::vector<TRawBuffer> FPixels;
  std::vector<std::unique_ptr<TScratch>> FScratch;
};

TWholeFrameEncoder::TFrameData::~TFrameData() {
  if (Buffers && Pixels.Data) Buffers->GivePixels(std::move(Pixels));
}

namespace {

// Maps every pixel to the index the lookup gives for its own colour, as long as that entry is the
// colour itself. Error diffusion then never has an error to spread, so its indices are these.
// False (Indices partly written) at the first pixel whose colour is not in the palette.
bool MapExactColors(const uint8_t* Bgra, size_t Count, TSlowColorLookup& Lookup,
                    uint32_t* CacheColor, uint8_t* CacheIndex, uint8_t* Indices) {
  // Keys carry bit 24 so that a zeroed slot matches no colour.
  std::fill(CacheColor, CacheColor + kCacheSlots, 0u);
  const uint8_t* end = Bgra + 4 * Count;
  while (Bgra != end) {
    const size_t n = RunLength(Bgra, end);
    uint32_t key;
    std::memcpy(&key, Bgra, 4);
    key = (key & 0xFFFFFF) | 0x1000000;
    const uint32_t slot = ((key * 0x9E3779B1u) >> 20) & (kCacheSlots - 1);
    uint8_t index;
    if (CacheColor[slot] == key) {
      index = CacheIndex[slot];
    } else {
      // Not the pixel's colour unless the lookup gives it.
      uint8_t R = uint8_t(~Bgra[2]), G = 0, B = 0;
      index = Lookup.LookupColor(Bgra[2], Bgra[1], Bgra[0], R, G, B);
      if (R != Bgra[2] || G != Bgra[1] || B != Bgra[0]) return false;
      CacheColor[slot] = key;
      CacheIndex[slot] = index;
    }
    if (n == 1)
      *Indices = index;
    else
      std::memset(Indices, index, n);
    Indices += n;
    Bgra += 4 * n;
  }
  return true;
}

}  // namespace

TWholeFrameEncoder::TWholeFrameEncoder()
    : FBuffers(std::make_shared<TBuffers>()), FKeepFrames(1), FKeepLimit(1) {}

TWholeFrameEncoder::~TWholeFrameEncoder() = default;

int64_t TWholeFrameEncoder::EncodeBytes(uint32_t Width, uint32_t Height) {
  const int64_t pixels = int64_t(Width) * Height;
  // Indices, and the compressed frame (at most 12 bits a pixel plus the sub-block lengths).
  return pixels + pixels * 3 / 2 + pixels / 128 + int64_t(sizeof(TScratch)) + (1 << 20);
}

void TWholeFrameEncoder::Begin(const TEncodeSetup& Setup) {
  FSetup = Setup;
  // The header and the looping extension as the model writes them for such an image: the
  // version depends on the frames' extensions, which here are the looping extension alone.
  TGIFImage image;
  image.SetWidth(int(Setup.ScreenWidth));
  image.SetHeight(int(Setup.ScreenHeight));
  auto* frame = new TGIFFrame(&image);
  FLoopExtension.clear();
  if (Setup.LoopCount >= 0) {
    auto* loop = new TGIFAppExtNSLoop(frame);
    loop->SetLoops(uint16_t(Setup.LoopCount));
    TAppendStream sink(FLoopExtension);
    loop->SaveToStream(sink);
  }
  FHeader.clear();
  TAppendStream sink(FHeader);
  image.Header()->SaveToStream(sink);
}

std::vector<uint8_t> TWholeFrameEncoder::Header() const {
  return FHeader;
}

std::vector<uint8_t> TWholeFrameEncoder::Trailer() const {
  return {0x3B};
}

void TWholeFrameEncoder::KeepFrames(size_t Count) {
  FKeepLimit = Count;
  FKeepFrames = std::min(FKeepLimit, kFirstKept);
  while (FKept.size() > FKeepFrames) FKept.pop_back();
}

namespace {

// A key for finding a frame again, from every 31st pixel: cheap beside the encoding, and for
// the small changes of screen recordings mostly different, so that few comparisons of whole
// frames find nothing.
uint64_t SampleKey(const TComposedFrame& Frame) {
  const size_t pixels = size_t(Frame.Width) * Frame.Height;
  uint64_t h = (uint64_t(Frame.Width) << 32 | Frame.Height) * 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < pixels; i += 31) {
    uint32_t v;
    std::memcpy(&v, Frame.Bgra + 4 * i, 4);
    h = (h ^ v) * 0xFF51AFD7ED558CCDu;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

std::unique_ptr<TFrameJob> TWholeFrameEncoder::Plan(const TComposedFrame& Frame,
                                                    uint32_t OutputIndex) {
  auto job = std::make_unique<TJob>();
  job->OutputIndex = OutputIndex;
  const size_t bytes = size_t(Frame.Width) * Frame.Height * 4;
  // A frame identical to one kept (a picture held over several frames, or an animation that
  // comes back to it) has the same bytes: it shares that frame's encoding. Two whole-frame
  // comparisons at most, so that frames alike in every sample cost little.
  uint64_t key = 0;
  if (FKeepFrames > 0) {
    key = SampleKey(Frame);
    int compared = 0;
    for (auto it = FKept.begin(); it != FKept.end() && compared < 2; ++it) {
      const TFrameData& kept = *it->Data;
      if (it->Key != key || kept.Width != Frame.Width || kept.Height != Frame.Height) continue;
      ++compared;
      if (std::memcmp(kept.Pixels.Data.get(), Frame.Bgra, bytes) == 0) {
        job->Data = it->Data;
        // Frames come again here: keep more of them, up to the limit.
        FKeepFrames = std::min(FKeepLimit, 2 * FKeepFrames);
        if (it != FKept.begin()) {
          TKept found = std::move(*it);
          FKept.erase(it);
          FKept.push_front(std::move(found));
        }
        return job;
      }
    }
  }
  auto data = std::make_shared<TFrameData>();
  data->Width = Frame.Width;
  data->Height = Frame.Height;
  data->Pixels = FBuffers->TakePixels();
  std::memcpy(data->Pixels.Get(bytes), Frame.Bgra, bytes);
  data->Buffers = FBuffers;
  job->MemoryBytes = int64_t(data->Pixels.Capacity);
  job->Data = data;
  if (FKeepFrames > 0) {
    FKept.push_front(TKept{key, std::move(data)});
    if (FKept.size() > FKeepFrames) FKept.pop_back();
  }
  return job;
}

std::vector<uint8_t> TWholeFrameEncoder::Encode(TFrameJob& AJob) const {
  auto& job = static_cast<TJob&>(AJob);
  TFrameData& data = *job.Data;
  // A failed encoding leaves the flag unset: the next job of the frame tries again.
  std::call_once(data.Encoded, [&] { data.Body = EncodeBody(data); });
  // Nobody else holds the frame (nor can find it any more): its bytes are this job's alone.
  if (job.OutputIndex != 0 && job.Data.use_count() == 1) return std::move(data.Body);
  std::vector<uint8_t> bytes;
  bytes.reserve(data.Body.size() + FLoopExtension.size());
  if (job.OutputIndex == 0) bytes.insert(bytes.end(), FLoopExtension.begin(), FLoopExtension.end());
  bytes.insert(bytes.end(), data.Body.begin(), data.Body.end());
  return bytes;
}

std::vector<uint8_t> TWholeFrameEncoder::EncodeBody(const TFrameData& Data) const {
  const int width = int(Data.Width), height = int(Data.Height);
  const size_t pixels = size_t(width) * size_t(height);
  const uint8_t* bgra = Data.Pixels.Data.get();
  std::vector<uint8_t> bytes;
  if (width > 65535 || height > 65535)
    throw GIFException(
        Format("Bitmap of %d x %d pixels is too large for a GIF frame (at most 65535 x 65535)",
               width, height));

  std::unique_ptr<TScratch> scratch = FBuffers->TakeScratch();
  struct TGiveBack {
    const std::shared_ptr<TBuffers>& Buffers;
    std::unique_ptr<TScratch>& Scratch;
    ~TGiveBack() { Buffers->GiveScratch(std::move(Scratch)); }
  } giveBack{FBuffers, scratch};

  // The palette: the frame's octree colours, in tree order.
  TRGBQuadArray table{};
  int count;
  {
    TFrameQuantizer quantizer(kColors, kQuantizeColorBits);
    quantizer.AddPixels(bgra, pixels);
    quantizer.GetColorTable(table);
    count = quantizer.ColorCount();
  }
  std::unique_ptr<TPaletteObject, TPaletteDeleter> palette(PaletteFromQuads(table, count, false));
  TSlowColorLookup lookup(palette.get());

  uint8_t* indices = scratch->Indices.Get(pixels);
  if (!MapExactColors(bgra, pixels, lookup, scratch->CacheColor, scratch->CacheIndex, indices)) {
    TFloydSteinbergDitherer ditherer(width, &lookup);
    // Diffused colours repeat; the search answers each the same way every time.
    if (++scratch->Generation == 256) {
      std::fill(std::begin(scratch->NearestKey), std::end(scratch->NearestKey), 0u);
      scratch->Generation = 1;
    }
    uint32_t* keys = scratch->NearestKey;
    uint32_t* values = scratch->NearestValue;
    const uint32_t generation = scratch->Generation << 24;
    auto nearest = [&lookup, keys, values, generation](uint8_t r, uint8_t g, uint8_t b, uint8_t& R,
                                                       uint8_t& G, uint8_t& B) {
      const uint32_t key = generation | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
      const uint32_t slot = ((key * 0x9E3779B1u) >> 18) & (kNearestSlots - 1);
      if (keys[slot] == key) {
        const uint32_t v = values[slot];
        R = uint8_t(v >> 8), G = uint8_t(v >> 16), B = uint8_t(v >> 24);
        return uint8_t(v);
      }
      const uint8_t index = lookup.LookupColor(r, g, b, R, G, B);
      keys[slot] = key;
      values[slot] = index | uint32_t(R) << 8 | uint32_t(G) << 16 | uint32_t(B) << 24;
      return index;
    };
    ditherer.Reset();
    for (int y = 0; y < height; ++y) {
      ditherer.DitherRow<4>(nearest, bgra + size_t(y) * width * 4, indices + size_t(y) * width);
      ditherer.NextLine();
    }
  }

  // The frame as the model writes it after the looping extension: the descriptor, the palette
  // padded with black to 256 entries as its local table, the image data.
  bytes.reserve(pixels / 4 + 1024);
  TImageDescriptor descriptor{0x2C, 0, 0, uint16_t(width), uint16_t(height), 0x87};
  const auto* d = reinterpret_cast<const uint8_t*>(&descriptor);
  bytes.insert(bytes.end(), d, d + sizeof descriptor);
  const size_t tableAt = bytes.size();
  bytes.resize(tableAt + 3 * kColors, 0);
  for (int i = 0; i < count; ++i) {
    bytes[tableAt + 3 * size_t(i)] = table[size_t(i)].rgbRed;
    bytes[tableAt + 3 * size_t(i) + 1] = table[size_t(i)].rgbGreen;
    bytes[tableAt + 3 * size_t(i) + 2] = table[size_t(i)].rgbBlue;
  }
  TAppendStream sink(bytes);
  TLZWEncoder encoder;
  encoder.Compress(sink, 8, width, height, false, indices, kColors);
  return bytes;
}

namespace {

class TWholeFrameMaker : public TEncoderMaker {
 public:
  TWholeFrameMaker(uint32_t Width, uint32_t Height) : FWidth(Width), FHeight(Height) {
    EncodeBytes = TWholeFrameEncoder::EncodeBytes(Width, Height);
  }

  std::unique_ptr<IFrameEncoder> Make(IFrameSource&, TEncodeSetup Setup,
                                      const std::vector<uint32_t>&) override {
    auto encoder = std::make_unique<TWholeFrameEncoder>();
    encoder->Begin(Setup);
    FEncoder = encoder.get();
    return encoder;
  }

  // As many recent frames as a thirty-second of the budget holds (at most 64), and only beside
  // room for the first frame in flight; otherwise every frame is encoded.
  TBudgetReservation TakeSpare(TMemoryBudget& Budget, int64_t FirstFrameBytes) override {
    const int64_t each = TWholeFrameEncoder::RetainedBytes(FWidth, FHeight);
    const int64_t room = Budget.Available() - FirstFrameBytes;
    const int64_t count =
        std::min<int64_t>({64, Budget.Limit() / 32 / each, std::max<int64_t>(room, 0) / each});
    TBudgetReservation retained;
    if (count > 0) retained = TBudgetReservation::Take(Budget, count * each);
    FEncoder->KeepFrames(retained ? size_t(count) : 0);
    return retained;
  }

 private:
  uint32_t FWidth, FHeight;
  TWholeFrameEncoder* FEncoder = nullptr;
};

}  // namespace

std::unique_ptr<TEncoderMaker> MakeWholeFrameEncoderMaker(uint32_t Width, uint32_t Height) {
  return std::make_unique<TWholeFrameMaker>(Width, Height);
}
