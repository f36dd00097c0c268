// The fast frame decoder against giflib, the decoder of record: on every stream it finishes, its
// rows are giflib's; where it gives up, the rows it gave before are giflib's; and it finishes
// every stream that keeps to the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/gif_reader.h"
#include "platform/lzw_decoder.h"
#include "support/frame_rows.h"
#include "support/test_support.h"

namespace {

using framerows::FastRows;
using framerows::GiflibRows;
using framerows::TRows;

// Writes codes at the width a decoder reads them, following the table as a decoder builds it.
class TCodeWriter {
 public:
  explicit TCodeWriter(int MinSize) : FMinSize(MinSize), FClear(1u << MinSize) {
    for (uint32_t c = 0; c < FClear; ++c) FLength[c] = 1;
    Reset();
  }

  uint32_t Clear() const { return FClear; }
  uint32_t Next() const { return FNext; }
  uint32_t Width() const { return FWidth; }
  bool HasPrevious() const { return FPrevious >= 0; }
  uint64_t Pixels() const { return FPixels; }

  void Put(uint32_t Code) {
    FBits |= uint64_t(Code) << FBitCount;
    FBitCount += FWidth;
    while (FBitCount >= 8) {
      FData.push_back(uint8_t(FBits));
      FBits >>= 8;
      FBitCount -= 8;
    }
    if (Code == FClear) return Reset();
    if (Code == FClear + 1 || Code > FNext || (Code == FNext && FPrevious < 0)) return;
    if (FPrevious >= 0 && FNext < 4096) {
      FLength[FNext] = FLength[FPrevious] + 1;
      if (++FNext == (1u << FWidth) && FWidth < 12) ++FWidth;
    }
    FPixels += FLength[Code];
    FPrevious = int32_t(Code);
  }

  // The data section: the minimum code size, the first Keep bytes of the codes in sub-blocks of
  // the sizes Sizes gives (255 when it gives nothing), the terminator.
  std::vector<uint8_t> Section(std::mt19937* Sizes = nullptr, size_t Keep = SIZE_MAX) const {
    std::vector<uint8_t> data = FData;
    if (FBitCount > 0) data.push_back(uint8_t(FBits));
    data.resize(std::min(data.size(), Keep));
    std::vector<uint8_t> out{uint8_t(FMinSize)};
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(data.size() - at, Sizes ? 1 + (*Sizes)() % 255 : 255);
      out.push_back(uint8_t(n));
      out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
      at += n;
    }
    out.push_back(0);
    return out;
  }

 private:
  void Reset() {
    FWidth = FMinSize + 1;
    FNext = FClear + 2;
    FPrevious = -1;
  }

  int FMinSize;
  uint32_t FClear, FWidth = 0, FNext = 0;
  int32_t FPrevious = -1;
  uint64_t FPixels = 0, FBits = 0;
  uint32_t FBitCount = 0;
  std::vector<uint8_t> FData;
  uint32_t FLength[4096] = {};
};

// A random code: mostly one the table holds (a literal, an entry, the next entry); with
// BadChance in a thousand, one that leaves the format (the end code, a code past the table).
uint32_t RandomCode(TCodeWriter& W, std::mt19937& Rng, int ClearChance, int BadChance) {
  const uint32_t clear = W.Clear();
  const int roll = int(Rng() % 1000);
  if (roll < BadChance) {
    if (Rng() % 2 || W.Next() + 1 >= (1u << W.Width())) return clear + 1;
    return W.Next() + 1 + Rng() % ((1u << W.Width()) - W.Next() - 1);
  }
  if (roll < BadChance + ClearChance) return clear;
  if (!W.HasPrevious()) return Rng() % clear;
  const uint32_t kind = Rng() % 10;
  if (kind < 4 || W.Next() == clear + 2) return Rng() % clear;
  if (kind < 9 || W.Next() == 4096)
    return clear + 2 + Rng() % (std::min(W.Next(), 4096u) - clear - 2);
  return W.Next();
}

void ExpectAgreement(const std::vector<uint8_t>& Section, uint32_t Width, uint32_t Rows, bool Whole,
                     const std::string& What) {
  const TRows reference = GiflibRows(Section, Width, Rows);
  const TRows fast = FastRows(Section, Width, Rows);
  ASSERT_LE(fast.size(), reference.size()) << What;
  for (size_t r = 0; r < fast.size(); ++r)
    ASSERT_EQ(fast[r], reference[r]) << What << ", row " << r;
  if (Whole) {
    EXPECT_EQ(reference.size(), Rows) << What;
    EXPECT_EQ(fast.size(), Rows) << What;
  }
}

// Streams that keep to the format, built to reach each rule of the table: the fast decoder
// finishes them all with giflib's rows.
TEST(LzwRowDecoder, DecodesWellFormedStreamsAsGiflibDoes) {
  std::mt19937 rng(7);
  struct TCase {
    const char* Name;
    int MinSize;
    uint32_t Width, Rows;
    bool StartWithClear;
    int ClearChance;  // in a thousand codes
    bool RandomBlocks;
    bool EndCode;
  };
  const TCase cases[] = {
      {"code size 2, clears now and then", 2, 37, 41, true, 5, false, true},
      {"code size 8, random sub-blocks", 8, 100, 30, true, 2, true, true},
      {"no clear code at the start", 5, 64, 64, false, 3, true, true},
      // No clears: the table fills to code 4095 and is used as it stands after that.
      {"a full table kept without a clear", 4, 50, 400, true, 0, true, true},
      {"a full table, code size 8", 8, 300, 200, true, 0, false, true},
      {"rows of one pixel: every string spans rows", 3, 1, 3000, true, 1, true, true},
      {"no end code", 6, 33, 20, true, 4, false, false},
  };
  for (const TCase& c : cases) {
    for (int round = 0; round < 4; ++round) {
      TCodeWriter w(c.MinSize);
      if (c.StartWithClear) w.Put(w.Clear());
      const uint64_t pixels = uint64_t(c.Width) * c.Rows;
      while (w.Pixels() < pixels) w.Put(RandomCode(w, rng, c.ClearChance, 0));
      if (c.EndCode) w.Put(w.Clear() + 1);
      ExpectAgreement(w.Section(c.RandomBlocks ? &rng : nullptr), c.Width, c.Rows, true,
                      std::string(c.Name) + ", round " + std::to_string(round));
    }
  }
  // A first string that is the next code (its own first pixel repeated), and a last one that
  // runs past the last pixel: cut there, as giflib does.
  TCodeWriter w(2);
  w.Put(w.Clear());
  w.Put(1);
  w.Put(w.Next());
  w.Put(w.Next());
  w.Put(w.Next());
  ASSERT_GT(w.Pixels(), 7u);
  w.Put(w.Clear() + 1);
  ExpectAgreement(w.Section(), 7, 1, true, "kwkwk and a string past the end");
}

// Streams that leave the format somewhere: the fast decoder may give up, never give a row that
// differs from giflib's, and must not give up before the fault.
TEST(LzwRowDecoder, GivesUpWhereTheFormatIsLeftAndAgreesBefore) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const int minSize = 2 + int(rng() % 7);
    const uint32_t width = 1 + rng() % 90, rows = 1 + rng() % 40;
    TCodeWriter w(minSize);
    if (rng() % 4) w.Put(w.Clear());
    const uint64_t pixels = uint64_t(width) * rows;
    while (w.Pixels() < pixels) {
      uint32_t code = RandomCode(w, rng, 3, 2);
      w.Put(code);
      if (code == w.Clear() + 1 || code > w.Next()) break;
    }
    // Every fifth stream cut anywhere. The sub-blocks stay whole, as the reader hands them over.
    const size_t keep = round % 5 == 0 ? rng() % (w.Section().size() + 1) : SIZE_MAX;
    std::vector<uint8_t> section = w.Section(&rng, keep);
    ExpectAgreement(section, width, rows, false, "round " + std::to_string(round));
  }
  // Each fault on its own, after two good rows of four pixels.
  struct TFault {
    const char* Name;
    std::vector<uint8_t> Section;
  };
  auto twoRows = [](TCodeWriter& W) {
    for (int i = 0; i < 8; ++i) W.Put(uint32_t(i % 3));
  };
  std::vector<TFault> faults;
  {
    TCodeWriter w(2);
    twoRows(w);
    w.Put(w.Clear() + 1);
    faults.push_back({"the end code before the last pixel", w.Section()});
  }
  {
    TCodeWriter w(2);
    twoRows(w);
    w.Put(w.Next() + 1);
    faults.push_back({"a code past the table", w.Section()});
  }
  {
    TCodeWriter w(2);
    twoRows(w);
    w.Put(w.Clear());
    w.Put(w.Next());
    faults.push_back({"the next code right after a clear", w.Section()});
  }
  {
    TCodeWriter w(2);
    twoRows(w);
    std::vector<uint8_t> s = w.Section();
    faults.push_back({"the data ending", s});
  }
  for (const TFault& f : faults) {
    EXPECT_EQ(GiflibRows(f.Section, 4, 2).size(), 2u) << f.Name;
    EXPECT_EQ(FastRows(f.Section, 4, 3).size(), 2u) << f.Name;
    ExpectAgreement(f.Section, 4, 3, false, f.Name);
  }
  // Minimum code sizes giflib takes but the format does not: left to giflib whole.
  for (uint8_t size : {0, 1, 9, 12}) {
    std::vector<uint8_t> s = {size, 1, 0, 0};
    EXPECT_TRUE(FastRows(s, 1, 1).empty()) << int(size);
  }
}

// Every frame of the real corpus: the fast decoder's rows are giflib's, and it finishes all but
// the frames whose data leaves the format (the corpus holds damaged files on purpose).
TEST(LzwRowDecoder, DecodesTheRealCorpusAsGiflibDoes) {
  KESTRINE_REQUIRE_CORPUS();
  size_t frames = 0, finished = 0;
  for (const std::string& path : testsupport::RealCorpusFiles()) {
    std::ifstream file(testsupport::CorpusDir() / path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    TMemoryBudget budget(int64_t(1) << 30);
    TGifReader reader(budget, uint64_t(1) << 32);
    if (reader.LoadMemory(bytes.data(), bytes.size()) != Ok) continue;
    for (uint32_t f = 0; f < reader.FrameCount(); ++f) {
      const TFrameRecord& frame = reader.Frame(f);
      if (frame.Truncated || frame.Width == 0 || frame.Height == 0) continue;
      std::vector<uint8_t> section(bytes.begin() + long(frame.DataOffset),
                                   bytes.begin() + long(frame.DataEnd));
      const TRows reference = GiflibRows(section, frame.Width, frame.Height);
      const TRows fast = FastRows(section, frame.Width, frame.Height);
      ASSERT_TRUE(framerows::Agree(fast, reference)) << path << " frame " << f + 1;
      ++frames;
      finished += fast.size() == frame.Height;
    }
  }
  EXPECT_GT(frames, 1000u);
  EXPECT_GT(finished, frames * 99 / 100);
}

}  // namespace
