// The LZW coder with choices (CompressWithChoices): without choices it writes TLZWEncoder's bytes;
// with pixels that may take a second index, and with a full table kept instead of cleared, the
// section still decodes in our decoder and in giflib, each pixel to one of the indices it may
// take, and it is no longer than without the choices where they pay.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "gif/lzw.h"
#include "gif/lzw_choices.h"
#include "giflib_decode.h"
#include "tests/reference/lzw_choices_plain.h"

namespace {

struct TInput {
  std::string Name;
  uint8_t Bits;
  std::vector<uint8_t> Pixels;
};

std::vector<TInput> Inputs() {
  std::mt19937 rng(2026);
  auto random = [&rng](size_t Count, uint32_t Colors) {
    std::vector<uint8_t> p(Count);
    for (uint8_t& v : p) v = uint8_t(rng() % Colors);
    return p;
  };
  std::vector<TInput> inputs = {{"one pixel", 2, {3}},
                                {"runs", 4, std::vector<uint8_t>(70000, 9)},
                                {"noise of 4", 2, random(60000, 4)},
                                {"noise of 256", 8, random(30000, 256)},
                                {"noise of 2 at code size 1", 1, random(5000, 2)}};
  // A stretch of noise that fills the table, then a pattern the full table codes well.
  std::vector<uint8_t> mixed = random(20000, 16);
  for (int i = 0; i < 60000; ++i) mixed.push_back(mixed[size_t(i % 3000)]);
  inputs.push_back({"noise then repeats", 4, mixed});
  return inputs;
}

std::vector<uint8_t> Reference(const TInput& In) {
  TMemoryStream stream;
  TLZWEncoder encoder;
  encoder.Compress(stream, In.Bits, int32_t(In.Pixels.size()), 1, false, In.Pixels.data(), 256);
  return stream.Bytes();
}

// The section as giflib reads it: a one-frame GIF of Count x 1 pixels around it.
std::vector<uint8_t> GiflibPixels(const std::vector<uint8_t>& Section, size_t Count) {
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  const uint16_t w = uint16_t(Count), h = 1;
  auto put16 = [&gif](uint16_t V) {
    gif.push_back(uint8_t(V));
    gif.push_back(uint8_t(V >> 8));
  };
  put16(w);
  put16(h);
  gif.insert(gif.end(), {0xF7, 0, 0});  // a global table of 256 entries
  gif.insert(gif.end(), 768, 0);
  gif.push_back(0x2C);
  put16(0);
  put16(0);
  put16(w);
  put16(h);
  gif.push_back(0);
  gif.insert(gif.end(), Section.begin(), Section.end());
  gif.push_back(0x3B);
  const giflibdecode::TDecoded decoded = giflibdecode::Decode(gif);
  EXPECT_TRUE(decoded.Ok) << decoded.Error;
  return decoded.Ok && decoded.Frames.size() == 1 ? decoded.Frames[0].Pixels
                                                  : std::vector<uint8_t>{};
}

TEST(LzwChoices, WithoutChoicesTheBytesAreTheEncoders) {
  for (const TInput& in : Inputs()) {
    SCOPED_TRACE(in.Name);
    EXPECT_EQ(CompressWithChoices(in.Bits, in.Pixels.data(), nullptr, in.Pixels.size(), false),
              Reference(in));
  }
}

TEST(LzwChoices, EveryDecoderReadsAnIndexEachPixelMayTake) {
  std::mt19937 rng(7);
  for (const TInput& in : Inputs()) {
    // Pixels kept to 65535 for giflib's one-row frame; every third one may also be index 0.
    const size_t count = std::min<size_t>(in.Pixels.size(), 65535);
    std::vector<uint8_t> alternative(in.Pixels.begin(), in.Pixels.begin() + ptrdiff_t(count));
    for (size_t i = 0; i < count; ++i)
      if (rng() % 3 == 0) alternative[i] = 0;
    for (const bool withAlternative : {false, true})
      for (const bool keepFull : {false, true}) {
        SCOPED_TRACE(in.Name + (withAlternative ? ", alternatives" : "") +
                     (keepFull ? ", full table kept" : ""));
        const std::vector<uint8_t> section =
            CompressWithChoices(in.Bits, in.Pixels.data(),
                                withAlternative ? alternative.data() : nullptr, count, keepFull);
        std::vector<uint8_t> ours(count);
        ASSERT_TRUE(DecodeImageData(section.data(), section.size(), ours.data(), count));
        EXPECT_EQ(GiflibPixels(section, count), ours);
        size_t wrong = 0;
        for (size_t i = 0; i < count; ++i)
          wrong += ours[i] != in.Pixels[i] && !(withAlternative && ours[i] == alternative[i]);
        EXPECT_EQ(wrong, 0u);
      }
  }
}

// The fast coder's shortcuts (walks kept and asked again, a walk skipped when it cannot win) give
// the plain coder's bytes, and a section longer than allowed is given up: noise, runs and images
// whose choices come in stretches, as unchanged pixels do, with the table cleared or kept.
TEST(LzwChoices, TheFastCoderWritesThePlainCodersBytes) {
  std::mt19937 rng(5);
  std::vector<TInput> inputs = Inputs();
  // A picture of flat bands and a moving edge: long strings, both choices extending them.
  std::vector<uint8_t> bands(90000);
  for (size_t i = 0; i < bands.size(); ++i) bands[i] = uint8_t(1 + (i / 300 + i % 7 / 6) % 3);
  inputs.push_back({"bands", 2, bands});
  for (const TInput& in : inputs) {
    const size_t count = in.Pixels.size();
    // Choices everywhere, on a third of the pixels, and in stretches of 40 (index 0 the other).
    for (int density : {1, 3, 40}) {
      std::vector<uint8_t> alternative = in.Pixels;
      for (size_t i = 0; i < count; ++i)
        if (density == 40 ? (i / 40) % 2 == 1 : rng() % uint32_t(density) == 0) alternative[i] = 0;
      for (const bool keepFull : {false, true}) {
        SCOPED_TRACE(in.Name + ", 1 in " + std::to_string(density) +
                     (keepFull ? ", full table kept" : ""));
        const std::vector<uint8_t> fast =
            CompressWithChoices(in.Bits, in.Pixels.data(), alternative.data(), count, keepFull);
        EXPECT_EQ(fast, CompressWithChoicesPlain(in.Bits, in.Pixels.data(), alternative.data(),
                                                 count, keepFull));
        // Given up exactly when the section is longer than allowed.
        EXPECT_EQ(CompressWithChoices(in.Bits, in.Pixels.data(), alternative.data(), count,
                                      keepFull, fast.size()),
                  fast);
        EXPECT_TRUE(CompressWithChoices(in.Bits, in.Pixels.data(), alternative.data(), count,
                                        keepFull, fast.size() - 1)
                        .empty());
      }
    }
  }
}

TEST(LzwChoices, ChoicesShortenWhatTheyShould) {
  // Half the pixels free to be 0 in noise: most of them take it.
  std::mt19937 rng(11);
  std::vector<uint8_t> pixels(40000), alternative(40000);
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = uint8_t(1 + rng() % 15);
    alternative[i] = (i / 64) % 2 ? 0 : pixels[i];
  }
  const size_t plain = CompressWithChoices(4, pixels.data(), nullptr, pixels.size(), false).size();
  EXPECT_LT(CompressWithChoices(4, pixels.data(), alternative.data(), pixels.size(), false).size(),
            plain * 3 / 4);
  // Noise that fills the table, then repeats of what it learnt: keeping the table pays.
  const TInput mixed = Inputs().back();
  EXPECT_LT(
      CompressWithChoices(mixed.Bits, mixed.Pixels.data(), nullptr, mixed.Pixels.size(), true)
          .size(),
      CompressWithChoices(mixed.Bits, mixed.Pixels.data(), nullptr, mixed.Pixels.size(), false)
          .size());
}

TEST(LzwChoices, GivingUpByPaceJudgesTheShareCodedSoFar) {
  // Noise in the first quarter, one colour after: the section fits the bound it is given, yet
  // a quarter of the way in it has spent nearly all of it.
  std::mt19937 rng(5);
  std::vector<uint8_t> pixels(80000, 3), alternative;
  for (size_t i = 0; i < pixels.size() / 4; ++i) pixels[i] = uint8_t(rng() % 16);
  alternative = pixels;
  for (size_t i = 0; i < pixels.size(); i += 7) alternative[i] = 0;
  const size_t count = pixels.size();
  const std::vector<uint8_t> whole =
      CompressWithChoices(4, pixels.data(), alternative.data(), count, false);
  EXPECT_EQ(CompressWithChoices(4, pixels.data(), alternative.data(), count, false, whole.size()),
            whole);
  EXPECT_TRUE(
      CompressWithChoices(4, pixels.data(), alternative.data(), count, false, whole.size(), true)
          .empty());
  EXPECT_TRUE(CompressWithChoicesPlain(4, pixels.data(), alternative.data(), count, false,
                                       whole.size(), true)
                  .empty());
  // The same pixels the other way round keep to their pace: nothing is given up.
  std::reverse(pixels.begin(), pixels.end());
  std::reverse(alternative.begin(), alternative.end());
  const std::vector<uint8_t> reversed =
      CompressWithChoices(4, pixels.data(), alternative.data(), count, false);
  EXPECT_EQ(CompressWithChoices(4, pixels.data(), alternative.data(), count, false, reversed.size(),
                                true),
            reversed);
  // Without a bound there is no pace to keep.
  EXPECT_EQ(CompressWithChoices(4, pixels.data(), alternative.data(), count, false, SIZE_MAX, true),
            reversed);
}

}  // namespace
