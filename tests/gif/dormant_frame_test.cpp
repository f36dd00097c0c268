// Dormant frames keep their pixels LZW-compressed: what is saved does not change, and the pixels
// come back exactly whenever they are touched.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gif/gif_model.h"
#include "gif/lzw.h"

namespace {

std::vector<uint8_t> Coded(const std::vector<uint8_t>& Pixels, int Bits, int Width, int Height,
                           bool Interlaced = false) {
  TMemoryStream stream;
  TLZWEncoder encoder;
  encoder.Compress(stream, uint8_t(Bits), Width, Height, Interlaced, Pixels.data(), 1 << Bits);
  return stream.Bytes();
}

// Pixels below 2^Bits, in runs of random length up to MaxRun: flat areas and noise.
std::vector<uint8_t> Pixels(std::mt19937& Rng, size_t Count, int Bits, int MaxRun) {
  std::vector<uint8_t> p;
  while (p.size() < Count) {
    const uint8_t v = uint8_t(Rng() & ((1u << Bits) - 1));
    p.insert(p.end(), std::min<size_t>(Count - p.size(), 1 + Rng() % unsigned(MaxRun)), v);
  }
  return p;
}

TEST(DecodeImageData, GivesBackWhatTheEncoderCoded) {
  std::mt19937 rng(11);
  for (int bits = 1; bits <= 8; ++bits)
    for (auto [w, h, run] :
         {std::tuple{1, 1, 1}, {17, 3, 1}, {300, 200, 1}, {300, 200, 40}, {1000, 1000, 5000}}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits " << w << "x" << h << " runs " << run);
      const std::vector<uint8_t> pixels = Pixels(rng, size_t(w) * h, bits, run);
      const std::vector<uint8_t> coded = Coded(pixels, bits, w, h);
      std::vector<uint8_t> back(pixels.size());
      ASSERT_TRUE(DecodeImageData(coded.data(), coded.size(), back.data(), back.size()));
      EXPECT_EQ(back, pixels);
    }
}

TEST(DecodeImageData, RefusesWhatItCannotRestore) {
  std::mt19937 rng(3);
  const std::vector<uint8_t> pixels = Pixels(rng, 5000, 8, 3);
  const std::vector<uint8_t> coded = Coded(pixels, 8, 100, 50);
  std::vector<uint8_t> back(pixels.size() + 1);
  EXPECT_FALSE(DecodeImageData(coded.data(), coded.size() - 40, back.data(), pixels.size()));
  EXPECT_FALSE(DecodeImageData(coded.data(), coded.size(), back.data(), pixels.size() - 1));
  EXPECT_FALSE(DecodeImageData(coded.data(), coded.size(), back.data(), pixels.size() + 1));
  std::vector<uint8_t> badSize = coded;
  badSize[0] = 12;
  EXPECT_FALSE(DecodeImageData(badSize.data(), badSize.size(), back.data(), pixels.size()));
}

// An image of frames with random pixels: local tables of several sizes, one frame interlaced and
// one drawn with the global table.
void Fill(TGIFImage& Image, uint32_t Seed) {
  std::mt19937 rng(Seed);
  for (int f = 0; f < 5; ++f) {
    auto* frame = new TGIFFrame(&Image);
    frame->ApplyBounds(f, 2 * f, 40 + 13 * f, 30 + 7 * f);
    const int colours = f == 4 ? 0 : 2 << (2 * f);
    for (int c = 0; c < colours; ++c) frame->ColorMap()->Add(RGBColor(uint8_t(c), 0, uint8_t(f)));
    frame->SetInterlaced(f == 2);
    const int limit = colours ? colours : 4;
    for (int y = 0; y < frame->Height(); ++y)
      for (int x = 0; x < frame->Width(); ++x)
        frame->Scanline(y)[x] = uint8_t((rng() % 3 ? x / 5 + y : rng()) % unsigned(limit));
  }
  for (int c = 0; c < 4; ++c) Image.GlobalColorMap()->Add(RGBColor(0, uint8_t(60 * c), 0));
  (new TGIFAppExtNSLoop(Image.Images()->Frames(0)))->SetLoops(0);
}

std::vector<uint8_t> Saved(TGIFImage& Image) {
  TMemoryStream stream;
  Image.SaveToStream(stream);
  return stream.Bytes();
}

TEST(DormantFrame, SavesTheSameBytesAndRestoresItsPixels) {
  TGIFImage plain, dormant;
  Fill(plain, 1);
  Fill(dormant, 1);
  for (int i = 0; i < dormant.Images()->Count(); ++i) {
    TGIFFrame* frame = dormant.Images()->Frames(i);
    const int64_t size = frame->DataSize();
    frame->Dormant();
    EXPECT_TRUE(frame->Compressed()) << i;
    EXPECT_EQ(frame->DataSize(), size);
    EXPECT_FALSE(frame->Empty());
  }
  EXPECT_EQ(Saved(dormant), Saved(plain));

  // Touching the pixels restores them; the next save codes them afresh, to the same bytes.
  for (int i = 0; i < dormant.Images()->Count(); ++i) {
    TGIFFrame* a = plain.Images()->Frames(i);
    TGIFFrame* b = dormant.Images()->Frames(i);
    ASSERT_EQ(std::vector<uint8_t>(b->Data(), b->Data() + b->DataSize()),
              std::vector<uint8_t>(a->Data(), a->Data() + a->DataSize()))
        << i;
    EXPECT_FALSE(b->Compressed());
    b->Dormant();
  }
  EXPECT_EQ(Saved(dormant), Saved(plain));

  // What the stored data was coded for changing (a wider global table, interlacing) is coded
  // anew, as without dormancy.
  for (TGIFImage* image : {&plain, &dormant}) {
    for (int c = 4; c < 32; ++c) image->GlobalColorMap()->Add(RGBColor(uint8_t(c), 1, 2));
    image->Images()->Frames(1)->SetInterlaced(true);
  }
  EXPECT_EQ(Saved(dormant), Saved(plain));

  // A pixel changed and a frame copied see the restored pixels.
  for (TGIFImage* image : {&plain, &dormant}) {
    image->Images()->Frames(3)->Dormant();
    image->Images()->Frames(3)->SetPixels(5, 6, 1);
    image->Images()->Frames(0)->Dormant();
    image->Add(image->Images()->Frames(0));
  }
  EXPECT_EQ(Saved(dormant), Saved(plain));
}

// Pixels the writer would refuse stay as they are, for the save to report.
TEST(DormantFrame, PixelsOutsideTheTableStayUncompressed) {
  TGIFImage image;
  auto* frame = new TGIFFrame(&image);
  frame->ApplyBounds(0, 0, 4, 4);
  frame->ColorMap()->Add(clBlack);
  frame->ColorMap()->Add(clWhite);
  frame->Scanline(2)[1] = 3;
  frame->Dormant();
  EXPECT_FALSE(frame->Compressed());
  TMemoryStream stream;
  EXPECT_THROW(image.SaveToStream(stream), GIFException);
}

}  // namespace
