/*
 * Turns a sequence of composed BGRA frames into an APNG file. PlanApngColors reads every distinct
 * source frame once to pick a colour type (source palette, own palette, grey, grey with alpha, RGB
 * or RGBA) and to mark output frames that repeat the one before. TApngEncoder is driven in order:
 * Begin and Header, then Plan for each output index in turn, then Encode for each job, then
 * Trailer. Plan compares each frame with the canvas kept in TState, crops it and only then fixes
 * the disposal of the frame before, so each job carries the previous frame's record; Trailer
 * writes the last one. Encode and Trailer filter, deflate and split a record into fcTL and IDAT or
 * fdAT chunks, numbered from the sequence counter that Plan advances.
 */
#include "app/core/apng_encoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "platform/frame_source.h"
#include "platform/system.h"

namespace {

// The values written into an fcTL's dispose byte.
enum : uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
// The values written into an fcTL's blend byte.
enum : uint8_t { kBlendSource = 0, kBlendOver = 1 };

// A chunk's data is at most 2^31 - 1 bytes; an fdAT's begins with its sequence number.
constexpr uint64_t kMaxChunkData = 0x7FFFFFFFu - 4;

// Declared here because ApngDelay, outside the anonymous namespace, calls it before its
// definition.
void ApngDelay64(uint64_t N, uint64_t D, uint16_t& Num, uint16_t& Den);

// Copied rather than cast, so P need not be 4-byte aligned.
uint32_t PixelAt(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;  // 0xAARRGGBB on a little-endian machine; only compared and stored
}

// Big-endian, as PNG stores every integer: 13 becomes 00 00 00 0D.
void Put32(std::vector<uint8_t>& Out, uint32_t V) {
  const uint8_t B[4] = {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)};
  Out.insert(Out.end(), B, B + 4);
}

void Put16(std::vector<uint8_t>& Out, uint16_t V) {
  Out.push_back(uint8_t(V >> 8));
  Out.push_back(uint8_t(V));
}

// Appends a chunk of Type whose data is Prefix (up to 4 bytes: an fdAT's sequence number) and
// then Size bytes of Data.
void PutChunk(std::vector<uint8_t>& Out, const char* Type, const uint8_t* Data, size_t Size,
              const std::vector<uint8_t>& Prefix = {}) {
  // The length counts the prefix and the data, never the type or the CRC.
  Put32(Out, uint32_t(Prefix.size() + Size));
  const size_t start = Out.size();
  Out.insert(Out.end(), Type, Type + 4);
  Out.insert(Out.end(), Prefix.begin(), Prefix.end());
  if (Size) Out.insert(Out.end(), Data, Data + Size);
  // The CRC covers type, prefix and data, from start onward, but not the length.
  Put32(Out, libdeflate_crc32(0, Out.data() + start, Out.size() - start));
}

void PutChunk(std::vector<uint8_t>& Out, const char* Type, const std::vector<uint8_t>& Data) {
  PutChunk(Out, Type, Data.data(), Data.size());
}

// Bits per pixel of the plan's colour type: 0 grey, 2 RGB, 3 palette at its bit depth, 4 grey with
// alpha, and anything else (6, RGBA) 32.
uint8_t BitsPerPixel(const TApngColorPlan& Plan) {
  switch (Plan.ColorType) {
    case 0:
      return 8;
    case 2:
      return 24;
    case 3:
      return Plan.BitDepth;
    case 4:
      return 16;
    default:
      return 32;
  }
}

// The smallest PNG palette depth that indexes Entries colours: 3 entries need 2 bits, 17 need 8.
uint8_t PaletteDepth(size_t Entries) {
  return Entries <= 2 ? 1 : Entries <= 4 ? 2 : Entries <= 16 ? 4 : 8;
}

// Colour -> palette index for up to 256 entries; a transparent pixel (0) finds the first entry
// of alpha 0.
class TPaletteIndex {
 public:
  explicit TPaletteIndex(const std::vector<uint32_t>& Palette) {
    for (size_t i = 0; i < Palette.size(); ++i) {
      // Every fully transparent entry shares key 0, and emplace keeps the first, so the lowest
      // such index wins.
      const uint32_t key = (Palette[i] >> 24) == 0 ? 0 : Palette[i];
      FMap.emplace(key, uint8_t(i));
    }
  }
  // False when Color has no entry.
  bool Find(uint32_t Color, uint8_t& Index) const {
    const auto it = FMap.find(Color);
    if (it == FMap.end()) return false;
    Index = it->second;
    return true;
  }
  bool Has(uint32_t Color) const { return FMap.count(Color) != 0; }

 private:
  std::unordered_map<uint32_t, uint8_t> FMap;
};

// The first palette entry of alpha 0, or -1 when the plan is not a palette or has none.
int TransparentIndex(const TApngColorPlan& Plan) {
  if (Plan.ColorType != 3) return -1;
  for (size_t i = 0; i < Plan.Palette.size(); ++i)
    if ((Plan.Palette[i] >> 24) == 0) return int(i);
  return -1;
}

// The PNG Paeth predictor: whichever of left, above and upper-left lies nearest p = A + B - C,
// ties going to A, then B. A=10, B=20, C=15 gives p=15, distances 5, 5 and 0, so C.
uint8_t Paeth(int A, int B, int C) {
  const int p = A + B - C;
  const int pa = std::abs(p - A), pb = std::abs(p - B), pc = std::abs(p - C);
  if (pa <= pb && pa <= pc) return uint8_t(A);
  return pb <= pc ? uint8_t(B) : uint8_t(C);
}

// Writes Row filtered into Out (filter byte first): the filter of the smallest sum of absolute
// differences when Adaptive, else none. Prior is the row above (zeros for the first).
void FilterRow(const uint8_t* Row, const uint8_t* Prior, size_t Bytes, size_t Bpp, bool Adaptive,
               uint8_t* Out) {
  if (!Adaptive) {
    Out[0] = 0;
    std::memcpy(Out + 1, Row, Bytes);
    return;
  }
  // One sum each for None, Sub, Up, Average and Paeth, in PNG's filter numbering.
  uint64_t sum[5] = {0, 0, 0, 0, 0};
  // A filtered byte counts as a signed magnitude: 3 costs 3, 250 costs 6.
  auto cost = [](uint8_t V) { return V < 128 ? V : 256 - V; };
  for (size_t x = 0; x < Bytes; ++x) {
    // a is the byte one pixel left, b the byte above, c the one above-left; before the first pixel
    // they are 0.
    const int a = x >= Bpp ? Row[x - Bpp] : 0, b = Prior[x], c = x >= Bpp ? Prior[x - Bpp] : 0;
    const uint8_t v = Row[x];
    sum[0] += cost(v);
    sum[1] += cost(uint8_t(v - a));
    sum[2] += cost(uint8_t(v - b));
    sum[3] += cost(uint8_t(v - ((a + b) >> 1)));
    sum[4] += cost(uint8_t(v - Paeth(a, b, c)));
  }
  // min_element takes the first lowest sum, so a tie goes to the lower filter number.
  const int best = int(std::min_element(sum, sum + 5) - sum);
  Out[0] = uint8_t(best);
  // The chosen filter is applied in a second pass rather than keeping all five results.
  for (size_t x = 0; x < Bytes; ++x) {
    const int a = x >= Bpp ? Row[x - Bpp] : 0, b = Prior[x], c = x >= Bpp ? Prior[x - Bpp] : 0;
    const uint8_t v = Row[x];
    uint8_t f = v;
    switch (best) {
      case 1:
        f = uint8_t(v - a);
        break;
      case 2:
        f = uint8_t(v - b);
        break;
      case 3:
        f = uint8_t(v - ((a + b) >> 1));
        break;
      case 4:
        f = uint8_t(v - Paeth(a, b, c));
        break;
    }
    Out[1 + x] = f;
  }
}

// Whether a crop holds at most 256 colours: such colours, drawn from a palette, compress better
// unfiltered (measured: up to a half smaller), where photographs and gradients gain from
// filtering.
bool FewColors(const uint8_t* Pixels, uint32_t W, uint32_t H) {
  std::unordered_set<uint32_t> seen;
  uint32_t last = 0;
  bool haveLast = false;
  const size_t n = size_t(W) * H;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = PixelAt(Pixels + i * 4);
    // Runs of one colour are skipped, so a flat area costs no hashing.
    if (haveLast && c == last) continue;
    last = c, haveLast = true;
    // Stops as soon as a 257th distinct colour is seen.
    if (seen.insert(c).second && seen.size() > 256) return false;
  }
  return true;
}

// Owns a libdeflate compressor and frees it on leaving scope, even when an exception passes;
// copying is deleted so it is never freed twice.
struct TCompressor {
  libdeflate_compressor* C;
  explicit TCompressor(int Level) : C(libdeflate_alloc_compressor(Level)) {
    if (!C) throw EOutOfMemory("Out of memory");
  }
  ~TCompressor() { libdeflate_free_compressor(C); }
  TCompressor(const TCompressor&) = delete;
  TCompressor& operator=(const TCompressor&) = delete;
};

// Rounded up to whole bytes: width 5 at a 2-bit palette is 10 bits, so 2 bytes.
uint64_t RowBytes(const TApngColorPlan& Plan, uint32_t Width) {
  return (uint64_t(Width) * BitsPerPixel(Plan) + 7) / 8;
}

// How many data chunks a Width x Height crop takes at most: its zlib bound in chunks.
uint32_t DataChunks(const TApngColorPlan& Plan, uint32_t Width, uint32_t Height) {
  // Each row is preceded by its filter byte.
  const uint64_t raw = uint64_t(Height) * (1 + RowBytes(Plan, Width));
  const uint64_t bound = libdeflate_zlib_compress_bound(nullptr, size_t(raw));
  // Ceiling division of the compress bound by the largest chunk data, with at least one chunk.
  return uint32_t(std::max<uint64_t>(1, (bound + kMaxChunkData - 1) / kMaxChunkData));
}

}  // namespace

// APNG plays: 0 (loop forever) stays 0, a negative count plays once, and n repeats play n + 1
// times, capped at 2^31 - 1; 3 gives 4.
uint32_t ApngPlays(int32_t LoopCount) {
  if (LoopCount == 0) return 0;
  if (LoopCount < 0) return 1;
  return uint32_t(std::min<int64_t>(int64_t(LoopCount) + 1, 0x7FFFFFFF));
}

void ApngDelay(const TFrameDuration& Duration, uint16_t& Num, uint16_t& Den) {
  ApngDelay64(Duration.Num, Duration.Den, Num, Den);
}

namespace {

// Fits the delay into 16-bit numerator and denominator: as given when both fit, else reduced, else
// clamped or approximated.
void ApngDelay64(uint64_t n, uint64_t d, uint16_t& Num, uint16_t& Den) {
  if (n <= 0xFFFF && d <= 0xFFFF) {
    Num = uint16_t(n);
    Den = uint16_t(d);
    return;
  }
  // APNG reads a zero denominator as 100, so the same is used before reducing.
  if (d == 0) d = 100;
  // Reducing keeps the value exactly where possible: 1000/100000 becomes 1/100.
  const uint64_t g = std::gcd(n, d);
  n /= g;
  d /= g;
  if (n <= 0xFFFF && d <= 0xFFFF) {
    Num = uint16_t(n);
    Den = uint16_t(d);
    return;
  }
  // At or above 65535 seconds nothing better fits than the longest delay, 65535/1.
  if (__int128(n) >= __int128(0xFFFF) * d) {
    Num = 0xFFFF;
    Den = 1;
    return;
  }
  // The nearest fraction P/Q <= 1 of Q <= 65535 to A/B <= 1 (continued fractions).
  auto nearest = [](uint64_t A, uint64_t B, uint64_t& P, uint64_t& Q) {
    const uint64_t max = 0xFFFF;
    // p0/q0 and p1/q1 start as the two seed convergents of the continued fraction of A/B.
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0, a = A, b = B;
    while (b != 0) {
      const uint64_t t = a / b, q2 = q0 + t * q1;
      // Stops before a convergent's denominator would exceed 65535.
      if (q2 > max) break;
      const uint64_t p2 = p0 + t * p1;
      p0 = p1, q0 = q1, p1 = p2, q1 = q2;
      const uint64_t r = a - t * b;
      a = b, b = r;
    }
    // The semiconvergent with the largest k that keeps the denominator within 65535, weighed
    // against the last convergent.
    const uint64_t k = (max - q0) / q1;
    const uint64_t pa = p0 + k * p1, qa = q0 + k * q1;
    // |pa/qa - A/B| against |p1/q1 - A/B|, cross-multiplied.
    auto dist = [&](uint64_t p, uint64_t q) {
      const __int128 v = __int128(p) * B - __int128(A) * q;
      return v < 0 ? -v : v;
    };
    if (dist(pa, qa) * __int128(q1) < dist(p1, q1) * __int128(qa))
      P = pa, Q = qa;
    else
      P = p1, Q = q1;
  };
  uint64_t p, q;
  if (n <= d) {
    nearest(n, d, p, q);
  } else {
    // When n > d, d/n <= 1 is approximated instead, so the 65535 limit falls on the numerator.
    nearest(d, n, q, p);  // the inverse, whose denominator is the numerator here
  }
  // A zero denominator becomes the longest delay, 65535/1.
  if (q == 0) q = 1, p = 0xFFFF;
  Num = uint16_t(std::min<uint64_t>(p, 0xFFFF));
  Den = uint16_t(std::min<uint64_t>(q, 0xFFFF));
}

}  // namespace

// Visits each distinct frame once in ascending index, scanning only the area each selection
// reports as changed, and collects whether every colour is grey, opaque, in the source palette,
// and up to 257 distinct colours.
TApngColorPlan PlanApngColors(IFrameSource& Source, const std::vector<uint32_t>& Order) {
  const TAnimationFacts& facts = Source.Facts();
  TApngColorPlan plan;
  const bool png = facts.Format == TAnimationFormat::Png;
  plan.SourceBitDepth = png ? facts.PngBitDepth : 8;
  const bool sourcePalette = png && facts.PngColorType == 3 && !facts.PngPalette.empty();
  const bool truecolorPng = png && !sourcePalette;

  // Ours first (Pillow clears a palette image to entry 0), the source's after its own.
  auto usePalette = [&](std::vector<uint32_t> Colors, bool Ours) {
    plan.ColorType = 3;
    plan.Palette = std::move(Colors);
    const size_t n = plan.Palette.size();
    const bool hasClear = std::any_of(plan.Palette.begin(), plan.Palette.end(),
                                      [](uint32_t c) { return (c >> 24) == 0; });
    if (!hasClear && n < 256 && PaletteDepth(n + 1) == PaletteDepth(n))
      plan.Palette.insert(Ours ? plan.Palette.begin() : plan.Palette.end(), 0u);
    // The depth follows the final size, after any added entry.
    plan.BitDepth = PaletteDepth(plan.Palette.size());
    return plan;
  };
  auto isGrey = [](uint32_t C) {
    return ((C >> 16) & 0xFF) == ((C >> 8) & 0xFF) && ((C >> 8) & 0xFF) == (C & 0xFF);
  };

  // Sorted and without duplicates, so a frame shown several times is read once.
  std::vector<uint32_t> frames(Order);
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  // Empty, matching nothing, when the source has no palette.
  const TPaletteIndex sourceIndex(sourcePalette ? facts.PngPalette : std::vector<uint32_t>{});
  bool grey = true, opaque = true, partialAlpha = false, inSourcePalette = sourcePalette;
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> found;  // in the order first seen, while at most 256
  bool tooMany = false;
  const uint32_t w = Source.Width(), h = Source.Height();
  // The frame selected before (all of it), and which frames show what the one before them shows.
  std::vector<uint8_t> before(size_t(w) * h * 4);
  // sameAsNext[i] is true when frame i + 1 shows exactly what frame i shows.
  std::vector<bool> sameAsNext(Source.FrameCount(), false);
  uint32_t beforeIndex = 0;
  bool first = true;
  for (uint32_t index : frames) {
    // On failure the plan keeps only SourceBitDepth and the failure.
    if (TFailure f = Source.Select(index)) {
      plan = {};
      plan.SourceBitDepth = png ? facts.PngBitDepth : 8;
      plan.Failure = std::move(f);
      return plan;
    }
    const uint8_t* bits = Source.FrameBits();
    TPixelRect area{0, 0, w, h};
    if (!first) {
      const TPixelRect changed = Source.ChangedArea();
      area = {changed.Left, changed.Top, std::min(changed.Right, w), std::min(changed.Bottom, h)};
    }
    // Only a frame directly following the one scanned before can match it; any differing byte in
    // its changed area clears this.
    bool same = !first && index == beforeIndex + 1;
    for (uint32_t y = area.Top; y < area.Bottom; ++y) {
      const size_t at = (size_t(y) * w + area.Left) * 4, n = size_t(area.Width()) * 4;
      if (same && std::memcmp(before.data() + at, bits + at, n) != 0) same = false;
      std::memcpy(before.data() + at, bits + at, n);
    }
    if (same) sameAsNext[beforeIndex] = true;
    beforeIndex = index;
    first = false;
    bool haveLast = false;
    uint32_t last = 0;
    for (uint32_t y = area.Top; y < area.Bottom; ++y) {
      const uint8_t* p = bits + (size_t(y) * w + area.Left) * 4;
      for (uint32_t x = area.Left; x < area.Right; ++x, p += 4) {
        const uint32_t c = PixelAt(p);
        // Repeated colours in a run are not rechecked.
        if (haveLast && c == last) continue;
        haveLast = true;
        last = c;
        if ((c >> 24) != 0xFF) opaque = false;
        if ((c >> 24) != 0xFF && (c >> 24) != 0) partialAlpha = true;
        if (grey && !isGrey(c)) grey = false;
        if (inSourcePalette && !sourceIndex.Has(c)) inSourcePalette = false;
        // Once more than 256 colours are found, collection stops; found then holds 257.
        if (!tooMany && seen.insert(c).second) {
          found.push_back(c);
          if (found.size() > 256) tooMany = true;
        }
      }
    }
  }
  // Repeats[k] marks output k as showing what output k-1 shows: the same frame, or adjacent frames
  // marked by sameAsNext. Order {4,5,5} gives {false, sameAsNext[4], true}.
  plan.Repeats.assign(Order.size(), false);
  for (size_t k = 1; k < Order.size(); ++k) {
    const uint32_t a = std::min(Order[k - 1], Order[k]), b = std::max(Order[k - 1], Order[k]);
    plan.Repeats[k] = a == b || (b == a + 1 && sameAsNext[a]);
  }
  // The source's palette is kept whenever every colour seen is in it.
  if (inSourcePalette) return usePalette(facts.PngPalette, false);
  if (grey && opaque) {
    plan.ColorType = 0;
    return plan;
  }
  // A truecolour APNG of few colours (as converters write GIFs) shrinks to a palette too, unless
  // its alpha is partial, which grey with alpha or RGBA keeps as plainly.
  if (!tooMany && (!truecolorPng || !partialAlpha)) {
    // Transparent colours first, then partially transparent, then opaque, each in first-seen
    // order, so a transparent colour, if any, becomes entry 0.
    std::stable_sort(found.begin(), found.end(), [](uint32_t a, uint32_t b) {
      auto rank = [](uint32_t c) { return (c >> 24) == 0 ? 0 : (c >> 24) == 0xFF ? 2 : 1; };
      return rank(a) < rank(b);
    });
    return usePalette(std::move(found), true);
  }
  // Grey with alpha (4), RGB (2) or RGBA (6).
  plan.ColorType = grey ? 4 : opaque ? 2 : 6;
  // For GIF sources Compress never filters adaptively.
  plan.PaletteColors = facts.Format == TAnimationFormat::Gif;
  return plan;
}

// One output frame as planned: where it goes, how it blends and is disposed of, its sequence
// numbers and its pixels (the crop, 4 bytes each as composed; under "over", 0 where the canvas
// shows through).
struct TApngEncoder::TFrameRecord {
  // The output index; 0 is written as IDAT, the rest as fdAT.
  uint32_t Index = 0;
  uint64_t DelayNum = 0, DelayDen = 100;  // its duration (0: 100), the repeats after it added
  TPixelRect Box;
  // Set by the next Plan call, once the frame after this one is known.
  uint8_t Dispose = kDisposeNone;
  // Under "over" the pixels that the canvas shows already can be left transparent; which blending
  // compresses better is found by compressing both.
  bool MayOver = false;
  std::vector<uint8_t> Kept;  // with MayOver: 1 for a pixel the canvas shows already
  uint32_t Seq = 0;           // the frame control's; its data chunks follow
  // How many IDAT or fdAT chunks the compressed data is split into.
  uint32_t Chunks = 1;
  std::vector<uint8_t> Pixels;
};

namespace {

// A frame's disposal is chosen only when the next frame is planned, so each job carries the record
// before its own.
struct TApngJob : TFrameJob {
  std::unique_ptr<TApngEncoder::TFrameRecord> Record;  // the frame before this one; none at 0
};

}  // namespace

struct TApngEncoder::TState {
  std::vector<uint8_t> Shown;             // the frame shown last, whole
  TPixelRect ShownBox;                    // where it was drawn
  std::vector<uint8_t> Under;             // the canvas in ShownBox before it was drawn
  bool UnderClear = true;                 // ... all transparent (before the first frame)
  std::vector<uint8_t> NewUnder;          // the next frame's, being made
  std::unique_ptr<TFrameRecord> Pending;  // the frame shown last, until its disposal is chosen
  // The next fcTL's number; a frame's fdATs take the numbers after it.
  uint32_t NextSeq = 0;
  // Set only for palette plans; Compress looks colours up in it.
  std::unique_ptr<TPaletteIndex> Palette;
  bool CanOver = false;  // the plan can leave a pixel transparent under "over"
  // Clearing to the background: Pillow clears a palette image to entry 0, whatever it is.
  bool CanClear = true;
};

// A palette must hold 1 to 256 colours, and its depth is raised to what its size needs; other
// colour types use 8 bits. The level is clamped to libdeflate's 1 to 12.
TApngEncoder::TApngEncoder(TApngSettings Settings) : FSettings(std::move(Settings)) {
  TApngColorPlan& colors = FSettings.Colors;
  if (colors.ColorType == 3) {
    if (colors.Palette.empty() || colors.Palette.size() > 256)
      throw Exception("The APNG palette must hold 1 to 256 colours");
    colors.BitDepth = std::max(colors.BitDepth, PaletteDepth(colors.Palette.size()));
  } else {
    colors.BitDepth = 8;
  }
  FSettings.CompressionLevel = std::clamp(FSettings.CompressionLevel, 1, 12);
  Reset();
}

// Starts a fresh canvas and sequence; clearing is allowed for palettes only when entry 0 is
// transparent, and "over" needs an alpha channel or a transparent entry.
void TApngEncoder::Reset() {
  const TApngColorPlan& colors = FSettings.Colors;
  FState = std::make_unique<TState>();
  if (colors.ColorType == 3) FState->Palette = std::make_unique<TPaletteIndex>(colors.Palette);
  const int transparent = TransparentIndex(colors);
  FState->CanClear = colors.ColorType != 3 || transparent == 0;
  FState->CanOver =
      FSettings.UseOver && (colors.ColorType == 4 || colors.ColorType == 6 || transparent >= 0);
}

TApngEncoder::~TApngEncoder() = default;

// The setup must match the size and frame count given at construction; the state is reset so the
// writer can be used again.
void TApngEncoder::Begin(const TEncodeSetup& Setup) {
  if (Setup.ScreenWidth != FSettings.Width || Setup.ScreenHeight != FSettings.Height ||
      Setup.FrameCount != FSettings.Durations.size())
    throw Exception("The APNG writer's setup does not match its frames");
  Reset();
}

// An estimate linear in the pixel count, the same for every colour plan.
int64_t TApngEncoder::StateBytes(uint32_t Width, uint32_t Height) {
  return 17 * int64_t(Width) * Height + 4096;
}

// The terms match one Encode at 4 bytes per pixel: the "over" copy, the filtered rows, two
// compressed buffers, the two row buffers, and 2 MiB besides.
int64_t TApngEncoder::EncodeBytes(uint32_t Width, uint32_t Height) {
  const int64_t filtered = int64_t(Height) * (1 + int64_t(Width) * 4);
  return int64_t(Width) * Height * 4 + filtered +
         2 * int64_t(libdeflate_zlib_compress_bound(nullptr, size_t(filtered))) +
         8 * (int64_t(Width) + 1) + (2 << 20);
}

// Compression, filter and interlace methods are all written as 0.
std::vector<uint8_t> TApngEncoder::Header() const {
  const TApngColorPlan& c = FSettings.Colors;
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Put32(ihdr, FSettings.Width);
  Put32(ihdr, FSettings.Height);
  ihdr.insert(ihdr.end(), {c.BitDepth, c.ColorType, 0, 0, 0});
  PutChunk(out, "IHDR", ihdr);
  std::vector<uint8_t> actl;
  uint32_t frames = uint32_t(FSettings.Durations.size());
  // Repeats are merged into the frame before, so they are not counted: 5 durations with Repeats
  // {0,0,1,1,0} give 3 frames.
  for (size_t k = 1; k < FSettings.Colors.Repeats.size() && k < FSettings.Durations.size(); ++k)
    frames -= FSettings.Colors.Repeats[k];
  Put32(actl, frames);
  Put32(actl, ApngPlays(FSettings.LoopCount));
  PutChunk(out, "acTL", actl);
  // PLTE holds RGB and tRNS the alphas; trailing opaque entries are trimmed, since PNG reads
  // missing tRNS entries as 255.
  if (c.ColorType == 3) {
    std::vector<uint8_t> plte, trns;
    for (uint32_t e : c.Palette)
      plte.insert(plte.end(), {uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)});
    for (uint32_t e : c.Palette) trns.push_back(uint8_t(e >> 24));
    while (!trns.empty() && trns.back() == 0xFF) trns.pop_back();
    PutChunk(out, "PLTE", plte);
    // Omitted when every entry is opaque.
    if (!trns.empty()) PutChunk(out, "tRNS", trns);
  }
  return out;
}

// Must be called for each output index in ascending order, since each call changes the shared
// canvas, the pending record and the sequence counter.
std::unique_ptr<TFrameJob> TApngEncoder::Plan(const TComposedFrame& Frame, uint32_t OutputIndex) {
  TState& s = *FState;
  const uint32_t w = FSettings.Width, h = FSettings.Height;
  if (Frame.Width != w || Frame.Height != h || OutputIndex >= FSettings.Durations.size())
    throw Exception("A frame does not fit the APNG writer's setup");
  const uint8_t* bits = Frame.Bgra;
  auto job = std::make_unique<TApngJob>();
  job->OutputIndex = OutputIndex;
  const TFrameDuration& duration = FSettings.Durations[OutputIndex];
  // A repeat writes nothing; the changed area is checked against the canvas, and the pending
  // frame's delay grows.
  if (OutputIndex > 0 && OutputIndex < FSettings.Colors.Repeats.size() &&
      FSettings.Colors.Repeats[OutputIndex] && s.Pending) {
    // Shown for longer instead of written again.
    const TPixelRect changed{std::min(Frame.Changed.Left, w), std::min(Frame.Changed.Top, h),
                             std::min(Frame.Changed.Right, w), std::min(Frame.Changed.Bottom, h)};
    for (uint32_t y = changed.Top; y < changed.Bottom; ++y) {
      const size_t at = (size_t(y) * w + changed.Left) * 4;
      if (std::memcmp(s.Shown.data() + at, bits + at, size_t(changed.Width()) * 4) != 0)
        throw Exception("A frame planned as a repeat differs from the frame before it");
    }
    TFrameRecord& r = *s.Pending;
    // Fractions are added over a common denominator: 1/10 plus 3/100 gives 130/1000.
    const uint64_t den = duration.Den ? duration.Den : 100, was = r.DelayDen ? r.DelayDen : 100;
    if (den == was) {
      r.DelayNum += duration.Num;
    } else {
      r.DelayNum = r.DelayNum * den + uint64_t(duration.Num) * was;
      r.DelayDen = was * den;
    }
    const uint64_t g = std::gcd(r.DelayNum, r.DelayDen);
    // Reduced only once the denominator exceeds 32 bits.
    if (r.DelayDen > 0xFFFFFFFFu && g > 1) r.DelayNum /= g, r.DelayDen /= g;
    while (r.DelayDen > 0xFFFFFFFFu) r.DelayNum >>= 1, r.DelayDen >>= 1;  // far below a frame
    return job;
  }
  auto record = std::make_unique<TFrameRecord>();
  record->Index = OutputIndex;
  record->DelayNum = duration.Num;
  record->DelayDen = duration.Den;

  // The first frame covers the whole canvas, with nothing beneath it.
  if (OutputIndex == 0 || s.Shown.empty()) {
    record->Box = {0, 0, w, h};
    record->Pixels.assign(bits, bits + size_t(w) * h * 4);
    s.Shown = record->Pixels;
    s.ShownBox = record->Box;
    s.UnderClear = true;
    s.Under.clear();
  } else {
    const TPixelRect changed{std::min(Frame.Changed.Left, w), std::min(Frame.Changed.Top, h),
                             std::min(Frame.Changed.Right, w), std::min(Frame.Changed.Bottom, h)};
    const TPixelRect shownBox = s.ShownBox;
    const uint8_t* shown = s.Shown.data();
    // The canvas after the frame shown last is disposed of by Op.
    auto canvas = [&](uint8_t Op, uint32_t X, uint32_t Y) -> uint32_t {
      if (Op != kDisposeNone && X >= shownBox.Left && X < shownBox.Right && Y >= shownBox.Top &&
          Y < shownBox.Bottom) {
        // Cleared to the background, or restored over nothing, the shown box is transparent.
        if (Op == kDisposeBackground || s.UnderClear) return 0;
        return PixelAt(s.Under.data() +
                       ((size_t(Y) - shownBox.Top) * shownBox.Width() + (X - shownBox.Left)) * 4);
      }
      return PixelAt(shown + (size_t(Y) * w + X) * 4);
    };
    struct TChoice {
      uint8_t Op = kDisposeNone;
      TPixelRect Box;
      uint64_t Differ = 0;
      bool Over = false;  // possible
      uint64_t Cost = 0;
    };
    // With disposal the shown box changes too, so it is scanned along with the changed area; the
    // crop is the bounding box of pixels that differ.
    auto measure = [&](uint8_t Op) {
      TChoice c;
      c.Op = Op;
      TPixelRect scope = changed;
      if (Op != kDisposeNone) scope.Join(shownBox);
      uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
      bool translucent = false;
      for (uint32_t y = scope.Top; y < scope.Bottom; ++y) {
        const uint8_t* p = bits + (size_t(y) * w + scope.Left) * 4;
        for (uint32_t x = scope.Left; x < scope.Right; ++x, p += 4) {
          if (PixelAt(p) == canvas(Op, x, y)) continue;
          ++c.Differ;
          if (p[3] != 0xFF) translucent = true;
          left = std::min(left, x), right = std::max(right, x + 1);
          top = std::min(top, y), bottom = std::max(bottom, y + 1);
        }
      }
      if (c.Differ) c.Box = {left, top, right, bottom};
      const uint64_t area = c.Box.Area();
      c.Cost = area;
      // Under "over", what stays is written as transparent runs, which cost little.
      if (s.CanOver && !translucent && c.Differ < area) {
        c.Over = true;
        c.Cost = std::min(c.Cost, c.Differ + (area - c.Differ) / 4);
      }
      return c;
    };
    // Other disposals replace none only when strictly cheaper.
    TChoice best = measure(kDisposeNone);
    if (FSettings.UseBackground && s.CanClear) {
      const TChoice c = measure(kDisposeBackground);
      if (c.Cost < best.Cost) best = c;
    }
    // Restoring what was under the first frame is clearing it, which some players do not know.
    if (FSettings.UsePrevious && !s.UnderClear) {
      const TChoice c = measure(kDisposePrevious);
      if (c.Cost < best.Cost) best = c;
    }
    // Nothing differs: the frame is still written as one pixel.
    if (best.Box.Empty()) best.Box = {0, 0, 1, 1};  // a frame holds a pixel at least
    s.Pending->Dispose = best.Op;
    record->Box = best.Box;
    record->MayOver = best.Over;
    const TPixelRect box = best.Box;
    // NewUnder is the canvas beneath the new box after disposal, kept for a later "previous"
    // disposal.
    s.NewUnder.resize(size_t(box.Area()) * 4);
    record->Pixels.resize(size_t(box.Area()) * 4);
    if (best.Over) record->Kept.resize(size_t(box.Area()));
    uint8_t* under = s.NewUnder.data();
    uint8_t* out = record->Pixels.data();
    uint8_t* kept = record->Kept.data();
    for (uint32_t y = box.Top; y < box.Bottom; ++y) {
      const uint8_t* p = bits + (size_t(y) * w + box.Left) * 4;
      for (uint32_t x = box.Left; x < box.Right; ++x, p += 4, under += 4, out += 4) {
        const uint32_t c = canvas(best.Op, x, y);
        std::memcpy(under, &c, 4);
        std::memcpy(out, p, 4);
        if (best.Over) *kept++ = PixelAt(p) == c;
      }
    }
    // Outside the changed area the canvas matches already.
    for (uint32_t y = changed.Top; y < changed.Bottom; ++y) {
      const size_t at = (size_t(y) * w + changed.Left) * 4;
      std::memcpy(s.Shown.data() + at, bits + at, size_t(changed.Width()) * 4);
    }
    std::swap(s.Under, s.NewUnder);
    s.UnderClear = false;
    s.ShownBox = box;
    // Counts the record handed to the job, whose disposal is now known.
    job->MemoryBytes =
        int64_t(s.Pending->Pixels.size() + s.Pending->Kept.size()) + int64_t(sizeof(TFrameRecord));
    job->Record = std::move(s.Pending);
  }
  record->Seq = s.NextSeq;
  record->Chunks = DataChunks(FSettings.Colors, record->Box.Width(), record->Box.Height());
  // Frame 0 uses IDAT, so only its fcTL takes a number: frame 0 is 0, frame 1 is 1 with its fdAT
  // 2, and frame 2 starts at 3.
  s.NextSeq += 1 + (OutputIndex == 0 ? 0 : record->Chunks);
  s.Pending = std::move(record);
  return job;
}

std::vector<uint8_t> TApngEncoder::Encode(TFrameJob& Job) const {
  auto& job = static_cast<TApngJob&>(Job);
  // No record for the first frame's job or a repeat, so nothing is written.
  if (!job.Record) return {};
  return FrameChunks(*job.Record);
}

std::vector<uint8_t> TApngEncoder::Trailer() const {
  std::vector<uint8_t> out;
  // The last frame stays pending, as no later Plan takes it; its disposal stays none.
  if (FState->Pending) out = FrameChunks(*FState->Pending);
  PutChunk(out, "IEND", nullptr, 0);
  return out;
}

// Compresses as given and, when "over" is possible, with kept pixels zeroed, writing the smaller;
// a tie keeps "source".
std::vector<uint8_t> TApngEncoder::FrameChunks(const TFrameRecord& R) const {
  std::vector<uint8_t> data = Compress(R.Box.Width(), R.Box.Height(), R.Pixels.data());
  uint8_t blend = kBlendSource;
  if (R.MayOver) {
    std::vector<uint8_t> over(R.Pixels);
    for (size_t i = 0; i < R.Kept.size(); ++i)
      if (R.Kept[i]) std::memset(&over[i * 4], 0, 4);
    std::vector<uint8_t> overData = Compress(R.Box.Width(), R.Box.Height(), over.data());
    if (overData.size() < data.size()) data.swap(overData), blend = kBlendOver;
  }
  std::vector<uint8_t> out;
  std::vector<uint8_t> fctl;
  Put32(fctl, R.Seq);
  Put32(fctl, R.Box.Width());
  Put32(fctl, R.Box.Height());
  Put32(fctl, R.Box.Left);
  Put32(fctl, R.Box.Top);
  uint16_t num, den;
  ApngDelay64(R.DelayNum, R.DelayDen, num, den);
  Put16(fctl, num);
  Put16(fctl, den);
  fctl.push_back(R.Dispose);
  fctl.push_back(blend);
  PutChunk(out, "fcTL", fctl);
  const size_t total = data.size();
  for (uint32_t i = 0; i < R.Chunks; ++i) {
    // Cut points proportional to the index: 10 bytes in 3 chunks give 0-3, 3-6 and 6-10.
    const size_t from = total * i / R.Chunks, to = total * (i + 1) / R.Chunks;
    if (R.Index == 0) {
      // Frame 0's data goes in IDAT, so it is also the default image.
      PutChunk(out, "IDAT", data.data() + from, to - from);
    } else {
      std::vector<uint8_t> seq;
      Put32(seq, R.Seq + 1 + i);
      PutChunk(out, "fdAT", data.data() + from, to - from, seq);
    }
  }
  return out;
}

// Converts BGRA rows to the plan's layout, filters them and deflates the result.
std::vector<uint8_t> TApngEncoder::Compress(uint32_t W, uint32_t H, const uint8_t* Pixels) const {
  const TApngColorPlan& plan = FSettings.Colors;
  const uint32_t w = W, h = H;
  const size_t rowBytes = size_t(RowBytes(plan, w));
  const size_t bpp = std::max<size_t>(1, BitsPerPixel(plan) / 8);
  const bool truecolor = plan.ColorType == 2 || plan.ColorType == 6;
  // Palettes, GIF sources and truecolour crops of few colours are left unfiltered.
  const bool adaptive = FSettings.AdaptiveFilters && plan.ColorType != 3 &&
                        !(truecolor && (plan.PaletteColors || FewColors(Pixels, w, h)));
  std::vector<uint8_t> filtered(size_t(h) * (1 + rowBytes));
  // row and prior trade places after each row, so no row is copied.
  std::vector<uint8_t> rows(2 * rowBytes, 0);  // this row and the one above, unfiltered
  uint8_t* row = rows.data();
  uint8_t* prior = rows.data() + rowBytes;
  std::memset(prior, 0, rowBytes);
  auto unforeseen = [] {
    return Exception("A frame holds a colour that the APNG colour plan did not foresee");
  };
  const TPaletteIndex* palette = FState->Palette.get();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* p = Pixels + size_t(y) * w * 4;
    switch (plan.ColorType) {
      case 0:
        for (uint32_t x = 0; x < w; ++x, p += 4) {
          if (p[3] != 0xFF || p[0] != p[1] || p[1] != p[2]) throw unforeseen();
          // After checking that all three channels match, green stands for the grey.
          row[x] = p[1];
        }
        break;
      case 2:
        for (uint32_t x = 0; x < w; ++x, p += 4) {
          if (p[3] != 0xFF) throw unforeseen();
          // Input bytes are B, G, R, A; PNG wants R, G, B.
          row[3 * x] = p[2], row[3 * x + 1] = p[1], row[3 * x + 2] = p[0];
        }
        break;
      case 4:
        for (uint32_t x = 0; x < w; ++x, p += 4) {
          if (p[0] != p[1] || p[1] != p[2]) throw unforeseen();
          row[2 * x] = p[1], row[2 * x + 1] = p[3];
        }
        break;
      case 6:
        for (uint32_t x = 0; x < w; ++x, p += 4)
          row[4 * x] = p[2], row[4 * x + 1] = p[1], row[4 * x + 2] = p[0], row[4 * x + 3] = p[3];
        break;
      default: {
        // Cleared because indices are ORed in.
        std::memset(row, 0, rowBytes);
        const unsigned depth = plan.BitDepth, perByte = 8 / depth;
        uint32_t last = 0;
        uint8_t lastIndex = 0;
        bool haveLast = false;
        for (uint32_t x = 0; x < w; ++x, p += 4) {
          const uint32_t c = PixelAt(p);
          if (!haveLast || c != last) {
            if (!palette->Find(c, lastIndex)) throw unforeseen();
            last = c, haveLast = true;
          }
          // The first pixel takes the high bits: depth 2 at x = 5 goes to byte 1, shifted by 4.
          row[x / perByte] |= uint8_t(lastIndex << (8 - depth * (1 + x % perByte)));
        }
      }
    }
    FilterRow(row, prior, rowBytes, bpp, adaptive, filtered.data() + size_t(y) * (1 + rowBytes));
    std::swap(row, prior);
  }
  rows.clear();
  rows.shrink_to_fit();

  // Sized to the bound; libdeflate returns 0 when the output does not fit.
  std::vector<uint8_t> data(libdeflate_zlib_compress_bound(nullptr, filtered.size()));
  {
    TCompressor compressor(FSettings.CompressionLevel);
    const size_t n = libdeflate_zlib_compress(compressor.C, filtered.data(), filtered.size(),
                                              data.data(), data.size());
    if (n == 0) throw Exception("The APNG frame could not be compressed");
    data.resize(n);
  }
  return data;
}
