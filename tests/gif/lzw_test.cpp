#include "gif/lzw.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

int BitsFor(int colors) {
  int b = 1;
  while ((1 << b) < colors) ++b;
  return b;
}

Bytes Encode(int bpp, int w, int h, bool interlace, const uint8_t* data, int maxColor) {
  TMemoryStream out;
  TLZWEncoder encoder;
  encoder.Compress(out, uint8_t(bpp), w, h, interlace, data, maxColor);
  return out.Bytes();
}

Bytes Encode(int bpp, int w, int h, bool interlace, const Bytes& data, int maxColor) {
  return Encode(bpp, w, h, interlace, data.data(), maxColor);
}

// The code stream inside an image-data section; fails the test when the sub-block framing is wrong
// (a sub-block other than the last not full, an empty one, a missing terminator, trailing bytes).
Bytes CodeBytes(const Bytes& section) {
  Bytes codes;
  EXPECT_GE(section.size(), 2u);
  size_t i = 1;
  bool shortSeen = false;
  while (i < section.size() && section[i] != 0) {
    EXPECT_FALSE(shortSeen) << "a sub-block follows a partial one at offset " << i;
    size_t n = section[i];
    if (n < 255) shortSeen = true;
    EXPECT_LE(i + 1 + n, section.size());
    codes.insert(codes.end(), section.begin() + long(i) + 1,
                 section.begin() + long(std::min(section.size(), i + 1 + n)));
    i += 1 + n;
  }
  EXPECT_EQ(i + 1, section.size()) << "terminator missing or bytes after it";
  return codes;
}

struct Code {
  int Value, Width;
};

// Reads the codes of a GIF LZW stream the way a decoder sizes them: after a clear the width is
// min size + 1; every code after the first adds a table entry, and the width grows when the next
// entry no longer fits (never past 12 bits).
std::vector<Code> ReadCodes(int minSize, const Bytes& stream) {
  std::vector<Code> codes;
  const int clear = 1 << minSize, eoi = clear + 1;
  int width = minSize + 1, next = clear + 2;
  bool first = true;
  uint64_t bucket = 0;
  int bits = 0;
  size_t pos = 0;
  for (;;) {
    while (bits < width && pos < stream.size())
      bucket |= uint64_t(stream[pos++]) << bits, bits += 8;
    if (bits < width) break;
    int code = int(bucket & ((1u << width) - 1));
    bucket >>= width;
    bits -= width;
    codes.push_back({code, width});
    if (code == eoi) break;
    if (code == clear) {
      width = minSize + 1, next = clear + 2, first = true;
      continue;
    }
    if (!first && next < 4096) {
      ++next;
      if (next == (1 << width) && width < 12) ++width;
    }
    first = false;
  }
  return codes;
}

// A plain model of the encoder's output (a map for the string table), for byte comparisons.
// With StopAt, stops where the pixel at that walk position would be read and keeps only the whole
// bytes written so far.
struct ModelOutput {
  Bytes Section;         // whole image-data section
  Bytes FullBytesSoFar;  // when stopped early: the bytes of the codes emitted so far
};

ModelOutput Model(int bpp, int w, int h, bool interlace, const Bytes& data,
                  size_t stopAt = SIZE_MAX) {
  int minSize = std::max(bpp, 2);
  const int clear = 1 << minSize, eoi = clear + 1;
  std::vector<int> order;
  if (interlace) {
    const int first[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = first[pass]; y < h; y += step[pass])
        for (int x = 0; x < w; ++x) order.push_back(y * w + x);
  } else {
    for (int i = 0; i < w * h; ++i) order.push_back(i);
  }
  Bytes out;
  uint64_t bucket = 0;
  int bits = 0, width = minSize + 1, freeEntry = 0;
  auto put = [&](int code) {
    bucket |= uint64_t(code) << bits;
    bits += width;
    while (bits >= 8) out.push_back(uint8_t(bucket)), bucket >>= 8, bits -= 8;
  };
  auto grow = [&] {
    if (freeEntry > (width == 12 ? 4096 : (1 << width) - 1)) ++width;
  };
  std::map<std::pair<int, int>, int> table;
  ModelOutput result;
  if (!order.empty()) {
    put(clear);
    width = minSize + 1, freeEntry = clear + 2;
    if (stopAt == 0) {
      result.FullBytesSoFar = out;
      return result;
    }
    int prefix = data[size_t(order[0])];
    size_t n = std::min(stopAt, order.size());
    for (size_t i = 1; i < n; ++i) {
      int p = data[size_t(order[i])];
      auto it = table.find({prefix, p});
      if (it != table.end()) {
        prefix = it->second;
        continue;
      }
      put(prefix);
      grow();
      if (freeEntry >= 4095) {
        put(clear);
        table.clear();
        width = minSize + 1, freeEntry = clear + 2;
      } else {
        table[{prefix, p}] = freeEntry++;
      }
      prefix = p;
    }
    if (stopAt != SIZE_MAX) {
      result.FullBytesSoFar = out;
      return result;
    }
    put(prefix);
    grow();
  }
  put(eoi);
  if (bits > 0) out.push_back(uint8_t(bucket));
  result.Section.push_back(uint8_t(minSize));
  for (size_t i = 0; i < out.size(); i += 255) {
    size_t n = std::min<size_t>(255, out.size() - i);
    result.Section.push_back(uint8_t(n));
    result.Section.insert(result.Section.end(), out.begin() + long(i), out.begin() + long(i + n));
  }
  result.Section.push_back(0);
  return result;
}

// Decodes an image-data section with giflib, inside a minimal GIF whose global table has 2^bpp
// entries. Returns the raster in row order.
Bytes DecodeWithGiflib(int bpp, int w, int h, bool interlace, const Bytes& section) {
  Bytes gif = {'G',
               'I',
               'F',
               '8',
               '9',
               'a',
               uint8_t(w),
               uint8_t(w >> 8),
               uint8_t(h),
               uint8_t(h >> 8),
               uint8_t(0x80 | (bpp - 1)),
               0,
               0};
  for (int i = 0; i < (1 << bpp); ++i) gif.insert(gif.end(), {uint8_t(i), uint8_t(i), 0});
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                         uint8_t(interlace ? 0x40 : 0)});
  gif.insert(gif.end(), section.begin(), section.end());
  gif.push_back(0x3B);

  struct Source {
    const Bytes* Data;
    size_t Pos;
  } src{&gif, 0};
  auto read = [](GifFileType* f, GifByteType* buf, int n) -> int {
    auto* s = static_cast<Source*>(f->UserData);
    size_t k = std::min(size_t(n), s->Data->size() - s->Pos);
    std::memcpy(buf, s->Data->data() + s->Pos, k);
    s->Pos += k;
    return int(k);
  };
  int err = 0;
  GifFileType* f = DGifOpen(&src, read, &err);
  EXPECT_NE(f, nullptr) << "giflib open error " << err;
  if (!f) return {};
  Bytes raster;
  if (DGifSlurp(f) != GIF_OK) {
    ADD_FAILURE() << "giflib decode error " << f->Error;
  } else if (f->ImageCount != 1) {
    ADD_FAILURE() << "giflib found " << f->ImageCount << " images";
  } else {
    const SavedImage& img = f->SavedImages[0];
    raster.assign(img.RasterBits, img.RasterBits + size_t(w) * size_t(h));
  }
  DGifCloseFile(f, &err);
  return raster;
}

Bytes RandomPixels(size_t n, int colors, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, colors - 1);
  Bytes px(n);
  for (auto& p : px) p = uint8_t(d(rng));
  return px;
}

// Runs of repeated, slowly drifting values with some noise: long strings, like real images.
Bytes VariedPixels(size_t n, int colors, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes px(n);
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 7 == 0) v = int(rng() % unsigned(colors));
    px[i] = uint8_t((v + (rng() % 3 == 0 ? int(rng() % 3) : 0)) % colors);
  }
  return px;
}

// A random pattern repeated: strings grow long and most pixels extend one, yet new strings keep
// coming, enough to fill the table again and again.
Bytes PeriodicPixels(size_t n, int colors, size_t period, uint32_t seed) {
  Bytes pattern = RandomPixels(period, colors, seed), px(n);
  for (size_t i = 0; i < n; ++i) px[i] = pattern[i % period];
  return px;
}

void ExpectRoundTrip(int colors, int w, int h, bool interlace, const Bytes& px) {
  int bpp = BitsFor(colors);
  Bytes section = Encode(bpp, w, h, interlace, px, colors);
  ASSERT_EQ(section[0], std::max(bpp, 2));
  CodeBytes(section);
  EXPECT_EQ(DecodeWithGiflib(bpp, w, h, interlace, section), px);
  EXPECT_EQ(section, Model(bpp, w, h, interlace, px).Section);
  EXPECT_EQ(section, Encode(bpp, w, h, interlace, px, colors)) << "not deterministic";
}

// ---------------------------------------------------------------------------------------------

TEST(LZWEncoder, WorkedBytes) {
  const uint8_t zero = 0;
  EXPECT_EQ(Encode(1, 1, 1, false, &zero, 2), (Bytes{0x02, 0x02, 0x44, 0x01, 0x00}));

  // No pixels to code: only the end code, at the initial width.
  const Bytes empty8 = {0x08, 0x02, 0x01, 0x01, 0x00};
  EXPECT_EQ(Encode(8, 4, 4, false, nullptr, 256), empty8);
  EXPECT_EQ(Encode(8, 0, 4, false, &zero, 256), empty8);
  EXPECT_EQ(Encode(8, 4, 0, true, &zero, 256), empty8);
  EXPECT_EQ(Encode(8, -3, 4, false, &zero, 256), empty8);
  EXPECT_EQ(Encode(0, 4, -1, false, &zero, 1), (Bytes{0x02, 0x01, 0x05, 0x00}));

  // 256 colours: the clear code 256 at 9 bits leads every stream.
  Bytes px = RandomPixels(64, 256, 1);
  Bytes s = Encode(8, 8, 8, false, px, 256);
  EXPECT_EQ(s[0], 0x08);
  EXPECT_EQ(s[2], 0x00);
  EXPECT_EQ(s[3] & 1, 1);
  EXPECT_EQ(s[3] >> 1, px[0] & 0x7F);  // the first pixel follows at bit 9
}

TEST(LZWEncoder, CodeStreamOfWholeSubBlocksEndsWithTerminatorOnly) {
  // Find single-row images whose code stream is exactly 255 x m bytes, for m = 1, 2, 3.
  Bytes px = RandomPixels(2000, 256, 7);
  std::set<size_t> found;
  for (int w = 1; w <= 2000 && found.size() < 3; ++w) {
    Bytes s = Encode(8, w, 1, false, px, 256);
    size_t codeLen = CodeBytes(s).size();
    if (codeLen % 255 != 0 || found.count(codeLen / 255)) continue;
    size_t m = codeLen / 255;
    found.insert(m);
    ASSERT_EQ(s.size(), 1 + m * 256 + 1) << "w=" << w;
    for (size_t k = 0; k < m; ++k) EXPECT_EQ(s[1 + k * 256], 0xFF);
    EXPECT_EQ(s.back(), 0x00);
  }
  EXPECT_EQ(found.size(), 3u);
}

TEST(LZWEncoder, EveryColourCountRoundTripsThroughGiflib) {
  for (int colors = 1; colors <= 256; ++colors) {
    SCOPED_TRACE(colors);
    const int w = 37, h = 23;
    ExpectRoundTrip(colors, w, h, false, RandomPixels(w * h, colors, uint32_t(colors)));
    ExpectRoundTrip(colors, w, h, colors % 2 == 0, VariedPixels(w * h, colors, uint32_t(colors)));
  }
}

TEST(LZWEncoder, InterlacedFramesVisitEveryRowInPassOrder) {
  for (int h = 1; h <= 9; ++h) {
    for (int w : {1, 3, 16}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h);
      // Each row holds its own number, so the decoded raster shows any misplaced row.
      Bytes px(size_t(w * h));
      for (int y = 0; y < h; ++y) std::fill_n(px.begin() + y * w, w, uint8_t(y));
      ExpectRoundTrip(16, w, h, true, px);
      ExpectRoundTrip(16, w, h, true, RandomPixels(size_t(w * h), 16, uint32_t(h * w)));
    }
  }
  // Height 3 visits rows 0, 2, 1; height 4 visits 0, 2, 1, 3: single-pixel rows make it visible.
  const uint8_t rows3[] = {0, 1, 2}, rows4[] = {0, 1, 2, 3};
  auto c3 = ReadCodes(2, CodeBytes(Encode(2, 1, 3, true, rows3, 4)));
  ASSERT_EQ(c3.size(), 5u);  // clear, 0, 2, 1, end
  EXPECT_EQ(c3[1].Value, 0);
  EXPECT_EQ(c3[2].Value, 2);
  EXPECT_EQ(c3[3].Value, 1);
  auto c4 = ReadCodes(2, CodeBytes(Encode(2, 1, 4, true, rows4, 4)));
  ASSERT_EQ(c4.size(), 6u);
  EXPECT_EQ((std::vector<int>{c4[1].Value, c4[2].Value, c4[3].Value, c4[4].Value}),
            (std::vector<int>{0, 2, 1, 3}));
}

TEST(LZWEncoder, LongImagesClearAfterCode4094AndRoundTrip) {
  enum Kind { Random, Varied, Periodic };
  struct Case {
    int Colors, W, H;
    bool Interlace;
    Kind Pixels;
  } cases[] = {
      {256, 1024, 512, false, Random},    {256, 641, 479, true, Varied},
      {2, 1201, 799, false, Random},      {4, 333, 777, true, Random},
      {64, 500, 301, false, Varied},      {129, 257, 255, false, Random},
      {256, 1000, 1000, false, Periodic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Colors << " colours " << c.W << "x" << c.H);
    size_t n = size_t(c.W) * size_t(c.H);
    Bytes px = c.Pixels == Random   ? RandomPixels(n, c.Colors, uint32_t(n))
               : c.Pixels == Varied ? VariedPixels(n, c.Colors, 3)
                                    : PeriodicPixels(n, c.Colors, 97, 3);
    ExpectRoundTrip(c.Colors, c.W, c.H, c.Interlace, px);

    int minSize = std::max(BitsFor(c.Colors), 2), clear = 1 << minSize;
    auto codes = ReadCodes(
        minSize, CodeBytes(Encode(BitsFor(c.Colors), c.W, c.H, c.Interlace, px, c.Colors)));
    ASSERT_EQ(codes.front().Value, clear);
    ASSERT_EQ(codes.back().Value, clear + 1);
    // Between clears: one code for every assignable string code (clear + 2 ... 4094), plus the
    // one written while 4095 would have been next; that clear goes out at 12 bits.
    std::vector<size_t> clears;
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i].Value == clear) clears.push_back(i);
    EXPECT_GE(clears.size(), 3u);
    for (size_t k = 1; k < clears.size(); ++k) {
      EXPECT_EQ(clears[k] - clears[k - 1] - 1, size_t(4096 - (clear + 2)));
      EXPECT_EQ(codes[clears[k]].Width, 12);
      EXPECT_EQ(codes[clears[k] + 1].Width, minSize + 1);
    }
  }
}

TEST(LZWEncoder, WidthGrowsAfterTheCodeWrittenAtEachPowerOfTwo) {
  Bytes px = RandomPixels(4000, 256, 11);
  auto codes = ReadCodes(8, CodeBytes(Encode(8, 4000, 1, false, px, 256)));
  // Code j after the clear is written while 258 + j is the next free code.
  ASSERT_GT(codes.size(), 1 + 1 + 1280u);
  EXPECT_EQ(codes[1 + 254].Width, 9);  // next free 512
  EXPECT_EQ(codes[1 + 255].Width, 10);
  EXPECT_EQ(codes[1 + 766].Width, 10);  // next free 1024
  EXPECT_EQ(codes[1 + 767].Width, 11);
  // The decoder-side reading only parses if the widths agree; giflib confirms the pixels.
  EXPECT_EQ(DecodeWithGiflib(8, 4000, 1, false, Encode(8, 4000, 1, false, px, 256)), px);
}

TEST(LZWEncoder, ColourOutsideTheTableRaisesWithStreamCutAfterTheCodesSoFar) {
  struct Case {
    int Bpp, MaxColor, W, H;
    bool Interlace;
    size_t BadAt;  // index in walk order
    int BadValue;
  } cases[] = {
      {8, 200, 10, 10, false, 0, 200},        // first pixel
      {8, 200, 10, 10, false, 57, 200},       // pixel equal to the colour count
      {8, 200, 300, 200, false, 30001, 255},  // after many sub-blocks
      {2, 3, 64, 64, true, 2500, 3},          // in a later interlace pass
      {2, 256, 4, 4, false, 5, 4},  // beyond what 2 bits can code, whatever the count says
      {3, 0, 4, 4, false, 0, 0},    // no valid colour at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bad pixel at " << c.BadAt);
    int validColors = std::min(c.MaxColor, 1 << std::max(c.Bpp, 2));
    Bytes px = VariedPixels(size_t(c.W * c.H), std::max(validColors, 1), 5);
    // Place the bad value at position BadAt of the walk.
    std::vector<int> order;
    const int first[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    if (c.Interlace) {
      for (int pass = 0; pass < 4; ++pass)
        for (int y = first[pass]; y < c.H; y += step[pass])
          for (int x = 0; x < c.W; ++x) order.push_back(y * c.W + x);
    } else {
      for (int i = 0; i < c.W * c.H; ++i) order.push_back(i);
    }
    px[size_t(order[c.BadAt])] = uint8_t(c.BadValue);

    TMemoryStream out;
    TLZWEncoder encoder;
    try {
      encoder.Compress(out, uint8_t(c.Bpp), c.W, c.H, c.Interlace, px.data(), c.MaxColor);
      ADD_FAILURE() << "no exception";
    } catch (const GIFException& e) {
      EXPECT_STREQ(e.what(), "Color not in color table");
    }
    // The minimum code size, then the whole bytes of every code written so far, in sub-blocks,
    // and no terminator.
    // (The clear code that opens the stream is written before the first pixel is read.)
    Bytes expect = {uint8_t(std::max(c.Bpp, 2))};
    {
      Bytes codes = Model(c.Bpp, c.W, c.H, c.Interlace, px, c.BadAt).FullBytesSoFar;
      for (size_t i = 0; i < codes.size(); i += 255) {
        size_t n = std::min<size_t>(255, codes.size() - i);
        expect.push_back(uint8_t(n));
        expect.insert(expect.end(), codes.begin() + long(i), codes.begin() + long(i + n));
      }
    }
    EXPECT_EQ(out.Bytes(), expect);
  }
}

// Accepts Limit bytes, then takes nothing more.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t Limit) : FLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    int64_t n = std::clamp<int64_t>(FLimit - Size(), 0, Count);
    return n ? TMemoryStream::Write(Buffer, n) : 0;
  }

 private:
  int64_t FLimit;
};

TEST(LZWEncoder, ShortWritesRaiseTheStreamWriteError) {
  Bytes px = RandomPixels(100 * 100, 256, 3);
  const size_t full = Encode(8, 100, 100, false, px, 256).size();
  // Refused: the minimum code size, a sub-block in the middle, the last sub-block, the terminator.
  for (int64_t limit : {int64_t(0), int64_t(300), int64_t(full - 3), int64_t(full - 1)}) {
    SCOPED_TRACE(limit);
    TShortStream out(limit);
    TLZWEncoder encoder;
    EXPECT_THROW(encoder.Compress(out, 8, 100, 100, false, px.data(), 256), EWriteError);
  }
}

TEST(LZWEncoder, BaseEncoderHasNoCompressionLoop) {
  const uint8_t px[4] = {};
  TMemoryStream out;
  TGIFEncoder encoder;
  EXPECT_THROW(encoder.Compress(out, 8, 2, 2, false, px, 256), EAbstractError);
  EXPECT_EQ(out.Bytes(), Bytes{0x08});
}

// Keys whose primary slot lies on the probe cycle of slot 1 (the powers of two modulo 8009).
std::vector<uint32_t> KeysOnOneCycle(size_t count) {
  std::vector<bool> onCycle(THashTable::HashSize);
  for (uint32_t s = 1; !onCycle[s]; s = THashTable::NextSlot(s)) onCycle[s] = true;
  std::vector<uint32_t> keys;
  for (uint32_t k = 0; keys.size() < count; ++k)
    if (onCycle[THashTable::PrimarySlot(k)]) keys.push_back(k);
  return keys;
}

TEST(HashTable, StoresLooksUpAndClears) {
  THashTable t;
  EXPECT_EQ(t.Lookup(0), -1);
  // Colliding keys: the same primary slot, found along the probe walk.
  std::vector<int32_t> same;
  for (int32_t k = 0; same.size() < 4; ++k)
    if (THashTable::PrimarySlot(uint32_t(k)) == THashTable::PrimarySlot(0x12345)) same.push_back(k);
  for (size_t i = 0; i < same.size(); ++i) t.Insert(same[i], int16_t(300 + i));
  t.Insert(0xFFFFE, 4094);  // the largest key the encoder makes
  t.Insert(0, 0);
  for (size_t i = 0; i < same.size(); ++i) EXPECT_EQ(t.Lookup(same[i]), int32_t(300 + i));
  EXPECT_EQ(t.Lookup(0xFFFFE), 4094);
  EXPECT_EQ(t.Lookup(0), 0);
  EXPECT_EQ(t.Lookup(1), -1);
  t.Clear();
  for (int32_t k : same) EXPECT_EQ(t.Lookup(k), -1);
  EXPECT_EQ(t.Lookup(0xFFFFE), -1);

  // Slot 0 walks on to 8008; other slots double modulo 8009.
  EXPECT_EQ(THashTable::NextSlot(0), 8008u);
  EXPECT_EQ(THashTable::NextSlot(1), 2u);
  EXPECT_EQ(THashTable::NextSlot(5000), 1991u);
  EXPECT_EQ(THashTable::PrimarySlot(0x12345), ((0x12345u >> 4) ^ 0x12345u) % 8009);
  int differ = 0;
  for (uint32_t prefix = 0; prefix < 4096; ++prefix)
    for (uint32_t pixel = 0; pixel < 256; ++pixel)
      differ +=
          THashTable::PrimarySlot(prefix, pixel) != THashTable::PrimarySlot(prefix << 8 | pixel);
  EXPECT_EQ(differ, 0);
}

TEST(HashTable, AFullProbeCycleEndsTheWalk) {
  // 4004 slots form the cycle through slot 1; fill it, then probe it once more.
  std::vector<uint32_t> keys = KeysOnOneCycle(4006);
  THashTable t;
  for (size_t i = 0; i < 4004; ++i) t.Insert(int32_t(keys[i]), int16_t(i & 0xFFF));
  for (size_t i = 0; i < 4004; ++i) ASSERT_EQ(t.Lookup(int32_t(keys[i])), int32_t(i & 0xFFF));
  EXPECT_EQ(t.Lookup(int32_t(keys[4004])), -1);
  t.Insert(int32_t(keys[4004]), 1);  // dropped: nowhere to go
  EXPECT_EQ(t.Lookup(int32_t(keys[4004])), -1);
  EXPECT_EQ(t.Lookup(int32_t(keys[5])), 5);
}

// Pixels (6 bits) chosen so that every new string's key falls on one probe cycle of the table,
// more strings than that cycle has slots.
Bytes PixelsFillingOneCycle(int* count) {
  std::vector<bool> onCycle(THashTable::HashSize);
  for (uint32_t s = 1; !onCycle[s]; s = THashTable::NextSlot(s)) onCycle[s] = true;
  std::map<std::pair<int, int>, int> table;
  int freeEntry = 66, prefix = 0;
  Bytes px = {0};
  std::mt19937 rng(1);
  while (freeEntry < 4095) {
    int choice = -1;
    for (int t = 0, p0 = int(rng() % 64); t < 64 && choice < 0; ++t) {
      int p = (p0 + t) % 64;
      if (!table.count({prefix, p}) && onCycle[THashTable::PrimarySlot(uint32_t(prefix << 8 | p))])
        choice = p;
    }
    if (choice < 0) {  // every unmatched continuation is off the cycle: extend a match instead
      auto it = table.lower_bound({prefix, 0});
      if (it == table.end() || it->first.first != prefix) return px;
      px.push_back(uint8_t(it->first.second));
      prefix = it->second;
      continue;
    }
    px.push_back(uint8_t(choice));
    table[{prefix, choice}] = freeEntry++;
    prefix = choice;
  }
  *count = freeEntry;
  return px;
}

TEST(LZWEncoder, StringsCrowdingOneProbeCycleStillEncode) {
  int assigned = 0;
  Bytes px = PixelsFillingOneCycle(&assigned);
  ASSERT_EQ(assigned, 4095) << "could not build the crowding input";
  // Pad to a rectangle with more of the same kind.
  size_t w = 64, h = (px.size() + w - 1) / w;
  px.resize(w * h, 0);
  ExpectRoundTrip(64, int(w), int(h), false, px);
}

TEST(GIFStream, OnlyTheEnabledDirectionWorks) {
  TMemoryStream under;
  TGIFStream plain(&under);
  uint8_t b = 0;
  for (auto op : {std::function<void()>([&] { plain.Read(&b, 1); }),
                  std::function<void()>([&] { plain.Write(&b, 1); }),
                  std::function<void()>([&] { plain.Seek(0, soBeginning); })}) {
    try {
      op();
      ADD_FAILURE() << "no exception";
    } catch (const GIFException& e) {
      EXPECT_STREQ(e.what(), "Invalid stream operation");
    }
  }
  TGIFWriter writer(&under);
  EXPECT_EQ(writer.Stream(), &under);
  EXPECT_THROW(writer.Read(&b, 1), GIFException);
  EXPECT_THROW(writer.Seek(0, soCurrent), GIFException);
  EXPECT_EQ(writer.Write(&b, 1), 1);

  std::vector<std::string> seen;
  writer.SetOnWarning([&](TObject* Sender, TGIFSeverity Severity, const std::string& Message) {
    EXPECT_EQ(Sender, &writer);
    EXPECT_EQ(Severity, gsWarning);
    seen.push_back(Message);
  });
  writer.Warning(gsWarning, "careful");
  EXPECT_EQ(seen, std::vector<std::string>{"careful"});
}

TEST(GIFWriter, PacksWritesIntoSubBlocks) {
  struct Case {
    std::vector<int> Chunks;
    std::vector<int> Blocks;  // expected sub-block lengths
  } cases[] = {
      {{}, {}},
      {{1}, {1}},
      {{255}, {255}},
      {{100, 155}, {255}},
      {{254, 1, 1}, {255, 1}},
      {{600}, {255, 255, 90}},
      {{7, 300, 203}, {255, 255}},
  };
  for (const Case& c : cases) {
    TMemoryStream under;
    Bytes written;
    {
      TGIFWriter writer(&under);
      for (int n : c.Chunks) {
        Bytes chunk(static_cast<size_t>(n));
        for (auto& x : chunk) x = uint8_t(written.size() + (&x - chunk.data()));
        written.insert(written.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(writer.Write(chunk.data(), n), n);
      }
    }
    Bytes expect;
    size_t at = 0;
    for (int n : c.Blocks) {
      expect.push_back(uint8_t(n));
      expect.insert(expect.end(), written.begin() + long(at), written.begin() + long(at) + n);
      at += size_t(n);
    }
    EXPECT_EQ(under.Bytes(), expect);
  }
  // Only whole sub-blocks reach the stream before the end.
  TMemoryStream under;
  TGIFWriter writer(&under);
  for (int i = 0; i < 300; ++i) writer.WriteByte(uint8_t(i));
  EXPECT_EQ(under.Size(), 256);
  writer.Flush();
  EXPECT_EQ(under.Size(), 256 + 46);
  EXPECT_EQ(under.Bytes()[256], 45);
}

TEST(LZWEncoder, CodeLimit) {
  EXPECT_EQ(CodeLimit(3), 7);
  EXPECT_EQ(CodeLimit(9), 511);
  EXPECT_EQ(CodeLimit(12), 4095);
}

}  // namespace
