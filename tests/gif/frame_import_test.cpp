/*
 * Checks how pictures become GIF frames: palette bitmaps keep their own table, true-colour bitmaps
 * are reduced to 256 colours, and images, frames and graphics are copied in through Add and
 * Assign. Helpers build bitmaps with known pixels, tables whose entries are easy to compare, and
 * flat byte or colour vectors to compare against a frame's model. The fixture records every
 * warning and progress call, so tests can compare the whole sequence. Most tests end by saving the
 * image and having giflib decode it against the model, so what is imported must also be what is
 * written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gif/gif_model.h"
#include "gif/giflib_decode.h"
#include "gif/reduction.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using giflibdecode::ExpectDecodesToModel;

struct RGB {
  uint8_t r, g, b;
};

// Bytes are written blue, green, red (then alpha for 32-bit), so the callback gets colours in the
// usual order while the bitmap holds them as stored. With no Alpha callback a 32-bit pixel gets
// alpha 255.
std::unique_ptr<TBitmap> TrueColour(TPixelFormat Format, int W, int H,
                                    const std::function<RGB(int, int)>& Pixel,
                                    const std::function<uint8_t(int, int)>& Alpha = nullptr) {
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetPixelFormat(Format);
  bmp->SetSize(W, H);
  const int step = Format == pf32bit ? 4 : 3;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      RGB c = Pixel(x, y);
      uint8_t* p = bmp->ScanLine(y) + step * x;
      p[0] = c.b, p[1] = c.g, p[2] = c.r;
      if (step == 4) p[3] = Alpha ? Alpha(x, y) : 255;
    }
  return bmp;
}

std::unique_ptr<TBitmap> PhotoLike(int W, int H, unsigned Seed) {
  std::mt19937 rng(Seed);
  // The generator is captured by reference, so the noise depends on TrueColour visiting pixels row
  // by row; the same seed and size always give the same bitmap.
  return TrueColour(pf24bit, W, H, [&](int x, int y) {
    auto n = [&] { return int(rng() % 25) - 12; };
    auto c = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
    // Red rises with x, green with y and blue with x - y, each plus noise in -12..12 clamped to a
    // byte, so the picture has far more than 256 colours.
    return RGB{c(x * 255 / W + n()), c(y * 255 / H + n()), c(128 + (x - y) * 100 / (W + H) + n())};
  });
}

// Green is 255 - i, so every entry differs for Count up to 256; the other bytes wrap, e.g. i = 7
// gives {21, 248, 31, 0} because 7 * 41 = 287 wraps to 31.
std::vector<TRGBQuad> Table(int Count) {
  std::vector<TRGBQuad> table;
  for (int i = 0; i < Count; ++i)
    table.push_back(TRGBQuad{uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 41), 0});
  return table;
}

// A palette bitmap whose pixels are Index(x, y); the bits of a row beyond its last pixel are set,
// so that reading them would show.
std::unique_ptr<TBitmap> PaletteBitmap(TPixelFormat Format, int W, int H,
                                       const std::vector<TRGBQuad>& ColorTable,
                                       const std::function<uint8_t(int, int)>& Index) {
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetPixelFormat(Format);
  bmp->SetSize(W, H);
  bmp->SetColorTable(ColorTable);
  for (int y = 0; y < H; ++y) {
    uint8_t* row = bmp->ScanLine(y);
    // The whole stride is set to 0xFF first, so padding and unwritten nibbles or bits stay set and
    // would show as wrong indices if the import read them.
    std::fill(row, row + bmp->Stride(), 0xFF);
    for (int x = 0; x < W; ++x) {
      uint8_t v = Index(x, y);
      if (Format == pf8bit) {
        row[x] = v;
      } else if (Format == pf4bit) {
        // Even x takes the high nibble and odd x the low one; e.g. x = 4 in a 5-wide row sets the
        // high half of byte 2 and leaves its low half at F.
        uint8_t& b = row[x / 2];
        b = (x & 1) ? uint8_t((b & 0xF0) | v) : uint8_t((b & 0x0F) | (v << 4));
      } else {
        // One-bit rows are most significant bit first: x = 9 uses byte 1 with mask 0x40.
        uint8_t mask = uint8_t(0x80 >> (x & 7));
        row[x / 8] = v ? (row[x / 8] | mask) : (row[x / 8] & ~mask);
      }
    }
  }
  return bmp;
}

// Both overloads turn a table into TGIFColor values, so a bitmap's table and a frame's map can be
// compared with one EXPECT_EQ.
std::vector<TGIFColor> ColoursOf(const std::vector<TRGBQuad>& Table) {
  std::vector<TGIFColor> colours;
  for (const TRGBQuad& q : Table) colours.push_back({q.rgbRed, q.rgbGreen, q.rgbBlue});
  return colours;
}

std::vector<TGIFColor> ColoursOf(const TGIFColorMap& Map) {
  return std::vector<TGIFColor>(Map.Data(), Map.Data() + Map.Count());
}

Bytes PixelsOf(const TGIFFrame& Frame) {
  return Bytes(Frame.Data(), Frame.Data() + Frame.DataSize());
}

// Only the first Width bytes of each row are taken, dropping the stride padding; this reads one
// byte per pixel, so it suits 8-bit bitmaps only.
Bytes IndicesOf(const TBitmap& Bitmap8) {
  Bytes indices;
  for (int y = 0; y < Bitmap8.Height(); ++y)
    indices.insert(indices.end(), Bitmap8.ScanLine(y), Bitmap8.ScanLine(y) + Bitmap8.Width());
  return indices;
}

Bytes Save(TGIFImage& Image) {
  TMemoryStream stream;
  Image.SaveToStream(stream);
  return stream.Bytes();
}

using testsupport::ErrorOf;

struct TWarningRecord {
  TObject* Sender;
  TGIFSeverity Severity;
  std::string Message;
  // Defaulted equality lets whole vectors of records be compared, so an extra or missing call
  // fails the test.
  bool operator==(const TWarningRecord&) const = default;
};

struct TProgressRecord {
  TObject* Sender;
  TProgressStage Stage;
  int Percent;
  std::string Msg;
  bool operator==(const TProgressRecord&) const = default;
};

class FrameImport : public ::testing::Test {
 protected:
  // Every warning and progress call on the fixture's image is recorded; the bool and rectangle
  // arguments of progress calls are dropped.
  void SetUp() override {
    Image.OnWarning = [this](TObject* Sender, TGIFSeverity Severity, const std::string& Message) {
      Warnings.push_back({Sender, Severity, Message});
    };
    Image.OnProgress = [this](TObject* Sender, TProgressStage Stage, uint8_t Percent, bool,
                              const TRect&, const std::string& Msg) {
      Progress.push_back({Sender, Stage, Percent, Msg});
    };
  }

  TGIFFrame* AddPalette(int W, int H) {
    // x ^ y stays below 128 for the sizes the tests use, so every index lies in the 256-entry
    // table and no warning is raised.
    auto bmp = PaletteBitmap(pf8bit, W, H, Table(256), [](int x, int y) { return x ^ y; });
    return Image.Add(bmp.get());
  }

  TGIFImage Image;
  std::vector<TWarningRecord> Warnings;
  std::vector<TProgressRecord> Progress;
};

// A graphic that is not a bitmap but can paint itself into one.
class TPaintedGraphic : public TGraphic {
 public:
  explicit TPaintedGraphic(std::unique_ptr<TBitmap> Picture) : FPicture(std::move(Picture)) {}
  // Without a picture the graphic is empty, which Assign treats as clearing the frame.
  bool Empty() const override { return !FPicture || FPicture->Empty(); }
  int Width() const override { return FPicture ? FPicture->Width() : 0; }
  int Height() const override { return FPicture ? FPicture->Height() : 0; }
  void SetWidth(int) override {}
  void SetHeight(int) override {}
  void LoadFromStream(TStream&) override {}
  void SaveToStream(TStream&) override {}

 protected:
  // Only a bitmap target receives the picture; any other target goes to the base class, which
  // raises the "Cannot assign" error seen in the failure test.
  void AssignTo(TPersistent* Dest) override {
    if (auto* bitmap = dynamic_cast<TBitmap*>(Dest))
      bitmap->Assign(FPicture.get());
    else
      TGraphic::AssignTo(Dest);
  }

 private:
  std::unique_ptr<TBitmap> FPicture;
};

// A graphic that cannot become a bitmap.
class TOpaqueGraphic : public TPaintedGraphic {
 public:
  // The 3 x 3 black picture keeps the graphic non-empty, so the failure comes from AssignTo
  // skipping the bitmap branch, not from an empty source.
  TOpaqueGraphic() : TPaintedGraphic(TrueColour(pf24bit, 3, 3, [](int, int) { return RGB{}; })) {}

 protected:
  void AssignTo(TPersistent* Dest) override { TGraphic::AssignTo(Dest); }
};

// ---------------------------------------------------------------------------------------------
// Bitmap kinds

TEST_F(FrameImport, PaletteBitmapsAreTakenOverWithTheirOwnColourTable) {
  struct Case {
    TPixelFormat Format;
    int W, H, Colors;
  };
  // Odd widths: the last 4-bit pixel of a row is the high half of its byte; 1-bit rows end
  // inside a byte.
  const Case cases[] = {{pf8bit, 9, 5, 256}, {pf4bit, 5, 4, 16}, {pf1bit, 11, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Format);
    // Indices cycle through the whole table, e.g. (x, y) = (2, 1) gives 17 % 16 = 1 for 4-bit.
    auto index = [&](int x, int y) { return uint8_t((x * 7 + y * 3) % c.Colors); };
    auto bmp = PaletteBitmap(c.Format, c.W, c.H, Table(c.Colors), index);
    TGIFImage image;
    TGIFFrame* frame = image.Add(bmp.get());
    ASSERT_EQ(image.Images()->Count(), 1);
    EXPECT_EQ(frame->BoundsRect(), (TRect{0, 0, c.W, c.H}));
    EXPECT_EQ(frame->ImageDescriptor().PackedFields, 0);
    // The map is the bitmap's table entry for entry: no reduction or reordering happens for
    // palette bitmaps.
    EXPECT_EQ(ColoursOf(*frame->ColorMap()), ColoursOf(Table(c.Colors)));
    Bytes expected;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) expected.push_back(index(x, y));
    EXPECT_EQ(PixelsOf(*frame), expected);
    EXPECT_EQ(frame->Extensions()->Count(), 0);
    EXPECT_EQ(image.Width(), c.W);
    EXPECT_EQ(image.Height(), c.H);
    // The frame keeps a copy; the caller's bitmap is not touched.
    ASSERT_TRUE(frame->HasBitmap());
    // A distinct pointer with the source's format unchanged shows the frame works on its own copy.
    EXPECT_NE(frame->Bitmap(), bmp.get());
    EXPECT_EQ(bmp->PixelFormat(), c.Format);
    ExpectDecodesToModel(Save(image), image);
  }
}

TEST_F(FrameImport, EightBitIndicesBeyondTheColourTableBecomeZeroWithOneWarning) {
  // The 16-entry table makes 200 on the diagonal out of range; the other indices reach at most 5 +
  // 3 = 8.
  auto bmp = PaletteBitmap(pf8bit, 6, 4, Table(16),
                           [](int x, int y) { return uint8_t(x == y ? 200 : x + y); });
  TGIFFrame* frame = Image.Add(bmp.get());
  Bytes expected;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) expected.push_back(x == y ? 0 : uint8_t(x + y));
  EXPECT_EQ(PixelsOf(*frame), expected);
  EXPECT_EQ(frame->ColorMap()->Count(), 16);
  // Four pixels are out of range, yet only one warning is raised for the whole bitmap, and the map
  // stays at 16 entries.
  EXPECT_EQ(Warnings,
            (std::vector<TWarningRecord>{{frame, gsWarning, "Bitmap image is not valid"}}));

  // A full table leaves every index as it is.
  Warnings.clear();
  // Indices run 250..255, all inside the 256-entry table, so the last one stays 255.
  auto full = PaletteBitmap(pf8bit, 6, 4, Table(256), [](int x, int) { return uint8_t(250 + x); });
  EXPECT_EQ(PixelsOf(*Image.Add(full.get())).back(), 255);
  EXPECT_TRUE(Warnings.empty());
}

TEST_F(FrameImport, TrueColourBitmapsAreReducedToA256ColourLocalMap) {
  auto source = PhotoLike(64, 48, 7);
  TBitmap reference;
  // The reference is reduced from a copy with the same mode, ditherer and 8 bits, so the frame
  // must match it exactly and the source keeps its 24-bit format.
  reference.Assign(source.get());
  auto expected = ConvertToPaletteBitmap(&reference, rmQuantize, dmFloydSteinberg, 8, nullptr);

  TGIFFrame* frame = Image.Add(source.get());
  EXPECT_EQ(ColoursOf(*frame->ColorMap()), ColoursOf(expected->ColorTable()));
  EXPECT_EQ(frame->ColorMap()->Count(), 256);
  EXPECT_EQ(PixelsOf(*frame), IndicesOf(*expected));
  EXPECT_EQ(frame->Extensions()->Count(), 0);
  ASSERT_TRUE(frame->HasBitmap());
  EXPECT_EQ(frame->Bitmap()->PixelFormat(), pf8bit);
  EXPECT_EQ(source->PixelFormat(), pf24bit);
  EXPECT_TRUE(Warnings.empty());
  // Rows 0 and 32 of 48 report their share.
  EXPECT_EQ(Progress, (std::vector<TProgressRecord>{{frame, psStarting, 0, "Converting"},
                                                    {frame, psRunning, 0, "Converting"},
                                                    {frame, psRunning, 67, "Converting"},
                                                    {frame, psEnding, 100, "Converting"}}));
  ExpectDecodesToModel(Save(Image), Image);
}

TEST_F(FrameImport, AlphaIsIgnoredAndTheCallersBitmapBecomesTwentyFourBit) {
  auto colour = [](int x, int y) { return RGB{uint8_t(x * 9), uint8_t(y * 11), uint8_t(x * y)}; };
  // Columns 0..9 are fully transparent in alpha, yet the frame gets no transparency and the same
  // pixels as the bitmap without alpha.
  auto alpha = [](int x, int) { return uint8_t(x < 10 ? 0 : 255); };
  auto withAlpha = TrueColour(pf32bit, 25, 20, colour, alpha);
  auto without = TrueColour(pf24bit, 25, 20, colour);
  TGIFFrame* a = Image.Add(withAlpha.get());
  TGIFFrame* b = Image.Add(without.get());
  // Add converts the caller's 32-bit bitmap in place.
  EXPECT_EQ(withAlpha->PixelFormat(), pf24bit);
  EXPECT_EQ(ColoursOf(*a->ColorMap()), ColoursOf(*b->ColorMap()));
  EXPECT_EQ(PixelsOf(*a), PixelsOf(*b));
  EXPECT_FALSE(a->Transparent());
  EXPECT_EQ(a->Extensions()->Count(), 0);
}

TEST_F(FrameImport, EmptyBitmapAddsAnEmptyFrame) {
  AddPalette(10, 8);
  TBitmap empty;
  // An empty bitmap still adds a frame, with zero bounds, no pixels and no colours, and the screen
  // keeps the 10 x 8 of the first frame.
  TGIFFrame* frame = Image.Add(&empty);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(Image.Images()->Count(), 2);
  EXPECT_TRUE(frame->Empty());
  EXPECT_EQ(frame->BoundsRect(), (TRect{0, 0, 0, 0}));
  EXPECT_EQ(frame->DataSize(), 0);
  EXPECT_EQ(frame->ColorMap()->Count(), 0);
  EXPECT_EQ(Image.Width(), 10);
  EXPECT_EQ(Image.Height(), 8);
  EXPECT_TRUE(Warnings.empty());
  ExpectDecodesToModel(Save(Image), Image);
}

TEST_F(FrameImport, TheLogicalScreenGrowsToHoldEveryFrame) {
  AddPalette(100, 50);
  AddPalette(100, 50);
  EXPECT_EQ(Image.Width(), 100);
  EXPECT_EQ(Image.Height(), 50);
  EXPECT_TRUE(Warnings.empty());
  // Only the width grows to 120; the height stays 50 because this frame is lower, and the growth
  // raises exactly one warning.
  TGIFFrame* wider = AddPalette(120, 40);
  EXPECT_EQ(Image.Width(), 120);
  EXPECT_EQ(Image.Height(), 50);
  EXPECT_EQ(Warnings,
            (std::vector<TWarningRecord>{{wider, gsWarning, "Image exceeds Logical Screen size"}}));
  // A frame inside the screen changes neither size.
  AddPalette(10, 10);
  EXPECT_EQ(Image.Width(), 120);
  EXPECT_EQ(Image.Height(), 50);
}

TEST_F(FrameImport, TransparentBitmapsMarkTheirColourWhenTheTableHoldsIt) {
  const RGB four[4] = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {90, 90, 90}};
  auto fourColours = [&](int x, int y) { return four[(x / 3 + y) % 4]; };
  struct Case {
    const char* Name;
    std::function<std::unique_ptr<TBitmap>()> Make;
    bool Transparent;
    TColor Colour;
    int Index;  // -1: no graphic control extension
  };
  // Index -1 means no graphic control extension is expected; otherwise the expected transparent
  // index.
  const Case cases[] = {
      // Black is only padding after the 4 colours; the search from the end finds entry 255.
      {"24-bit, black", [&] { return TrueColour(pf24bit, 12, 8, fourColours); }, true, clBlack,
       255},
      {"24-bit, colour not kept", [&] { return TrueColour(pf24bit, 12, 8, fourColours); }, true,
       RGBColor(1, 2, 3), -1},
      {"24-bit, not transparent", [&] { return TrueColour(pf24bit, 12, 8, fourColours); }, false,
       clBlack, -1},
      {"8-bit, colour twice in the table",
       [] {
         auto table = Table(16);
         // This TRGBQuad is paired with RGBColor(10, 20, 30), and the colour sits at entries 3 and
         // 7; the expected index 7 is the later one, as with the search from the end.
         table[3] = table[7] = TRGBQuad{30, 20, 10, 0};
         return PaletteBitmap(pf8bit, 4, 4, table, [](int x, int) { return uint8_t(x); });
       },
       true, RGBColor(10, 20, 30), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TGIFImage image;
    auto bmp = c.Make();
    bmp->SetTransparent(c.Transparent);
    bmp->SetTransparentColor(c.Colour);
    TGIFFrame* frame = image.Add(bmp.get());
    if (c.Index < 0) {
      EXPECT_EQ(frame->Extensions()->Count(), 0);
      EXPECT_FALSE(frame->Transparent());
      continue;
    }
    ASSERT_EQ(frame->Extensions()->Count(), 1);
    ASSERT_NE(frame->GraphicControlExtension(), nullptr);
    const TGIFGCERec& gce = frame->GraphicControlExtension()->GCExtension();
    // 0x01 sets only the transparency flag; delay stays 0.
    EXPECT_EQ(gce.PackedFields, 0x01);
    EXPECT_EQ(gce.TransparentColorIndex, c.Index);
    EXPECT_EQ(gce.DelayTime, 0);
    Bytes b = Save(image);
    // Bytes 13..20 follow the 6-byte signature and 7-byte screen descriptor, so no global table is
    // written: introducer 0x21, label 0xF9, block size 4, packed fields, two delay bytes, the
    // index and the block terminator.
    EXPECT_EQ(Bytes(b.begin() + 13, b.begin() + 21),
              (Bytes{0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, uint8_t(c.Index), 0x00}));
    ExpectDecodesToModel(b, image);
  }
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(FrameImport, AFailedImportLeavesTheImageAsItWas) {
  struct Case {
    const char* Name;
    std::function<void(TGIFImage&)> Setup;
    std::function<std::unique_ptr<TPersistent>()> Source;
    std::string Error;
    bool Reading;
  };
  auto photo = [] { return std::unique_ptr<TPersistent>(PhotoLike(30, 20, 1)); };
  // Reading is true only where the failure comes after the pixels start being read, which decides
  // the expected progress calls.
  const Case cases[] = {
      {"true colour kept by rmNone", [](TGIFImage& i) { i.SetColorReduction(rmNone); }, photo,
       "True-colour frames are not supported: choose a color reduction mode", true},
      {"ditherer not built", [](TGIFImage& i) { i.SetDitherMode(dmStucki); }, photo,
       "Unsupported dither mode", false},
      {"wider than a GIF frame", [](TGIFImage&) {},
       [] {
         auto bmp = std::make_unique<TBitmap>();
         // 70000 is above the 65535 a GIF frame dimension can hold.
         bmp->SetSize(70000, 1);
         return std::unique_ptr<TPersistent>(std::move(bmp));
       },
       "Bitmap of 70000 x 1 pixels is too large for a GIF frame (at most 65535 x 65535)", false},
      {"graphic without a bitmap", [](TGIFImage&) {},
       [] { return std::unique_ptr<TPersistent>(new TOpaqueGraphic); },
       "Cannot assign a TOpaqueGraphic to a TBitmap", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TGIFImage image;
    auto first = PaletteBitmap(pf8bit, 10, 10, Table(4), [](int, int) { return uint8_t(1); });
    TGIFFrame* kept = image.Add(first.get());
    c.Setup(image);
    std::vector<TProgressRecord> progress;
    // The local image has no fixture callbacks, so progress is recorded here, after Setup and
    // before the failing Add.
    image.OnProgress = [&](TObject* Sender, TProgressStage Stage, uint8_t Percent, bool,
                           const TRect&, const std::string& Msg) {
      progress.push_back({Sender, Stage, Percent, Msg});
    };
    auto source = c.Source();
    EXPECT_EQ(ErrorOf([&] { image.Add(source.get()); }), c.Error);
    ASSERT_EQ(image.Images()->Count(), 1);
    EXPECT_EQ(image.Images()->Frames(0), kept);
    EXPECT_EQ(image.Width(), 10);
    EXPECT_EQ(image.Height(), 10);
    // Only a failure while the pixels are read has reported a start, and then ends at 0 %.
    if (c.Reading) {
      // The sender is only compared as a pointer, never dereferenced, since the frame it named was
      // freed when the import failed.
      TObject* lost = progress.empty() ? nullptr : progress[0].Sender;  // the frame, since freed
      EXPECT_EQ(progress, (std::vector<TProgressRecord>{{lost, psStarting, 0, "Converting"},
                                                        {lost, psEnding, 0, "Converting"}}));
    } else {
      EXPECT_TRUE(progress.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What Add and Assign accept

TEST_F(FrameImport, AddingAGIFImageCopiesEveryFrame) {
  TGIFImage source;
  for (int i = 0; i < 3; ++i) source.GlobalColorMap()->Add(RGBColor(uint8_t(i * 80), 0, 0));
  // Placed at (5, 3) with size 10 x 4, so 40 pixels, each index below the 8 local colours.
  auto* positioned = new TGIFFrame(&source);
  positioned->ApplyBounds(5, 3, 10, 4);
  for (int i = 0; i < 8; ++i) positioned->ColorMap()->Add(RGBColor(0, uint8_t(i * 30), 0));
  for (int i = 0; i < 40; ++i) positioned->Data()[i] = uint8_t(i % 8);
  positioned->SetInterlaced(true);
  auto* gce = new TGIFGraphicControlExtension(positioned);
  gce->SetDelay(7);
  gce->SetDisposal(dmPrevious);
  (new TGIFAppExtNSLoop(positioned))->SetLoops(3);
  // Index 2 lies within the 3 global colours; the other three pixels are 0.
  auto* global = new TGIFFrame(&source);  // no colours of its own
  global->SetWidth(2);
  global->SetHeight(2);
  global->Data()[3] = 2;

  int changes = 0;
  Image.OnChange = [&](TObject*) { ++changes; };
  TGIFFrame* last = Image.Add(&source);
  ASSERT_EQ(Image.Images()->Count(), 2);
  EXPECT_EQ(last, Image.Images()->Frames(1));
  EXPECT_GT(changes, 0);

  TGIFFrame* copy = Image.Images()->Frames(0);
  EXPECT_EQ(copy->BoundsRect(), (TRect{5, 3, 15, 7}));
  EXPECT_TRUE(copy->Interlaced());
  EXPECT_EQ(PixelsOf(*copy), PixelsOf(*positioned));
  EXPECT_EQ(ColoursOf(*copy->ColorMap()), ColoursOf(*positioned->ColorMap()));
  ASSERT_EQ(copy->Extensions()->Count(), 2);
  ASSERT_NE(copy->GraphicControlExtension(), nullptr);
  // The copy's extensions are new objects carrying the same delay, disposal and loop count.
  EXPECT_NE(copy->GraphicControlExtension(), gce);
  EXPECT_EQ(copy->GraphicControlExtension()->Delay(), 7);
  EXPECT_EQ(copy->GraphicControlExtension()->Disposal(), dmPrevious);
  auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(copy->Extensions()->Extensions(1));
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->Loops(), 3);
  // The source's global colours become the copy's own.
  EXPECT_EQ(ColoursOf(*last->ColorMap()), ColoursOf(*source.GlobalColorMap()));
  EXPECT_EQ(PixelsOf(*last), (Bytes{0, 0, 0, 2}));
  // The screen holds the positioned frame.
  EXPECT_EQ(Image.Width(), 15);
  EXPECT_EQ(Image.Height(), 7);
  ExpectDecodesToModel(Save(Image), Image);

  // An image added to itself gains a copy of each of its frames once.
  Image.Add(&Image);
  EXPECT_EQ(Image.Images()->Count(), 4);
  EXPECT_EQ(PixelsOf(*Image.Images()->Frames(3)), PixelsOf(*last));

  TGIFImage none;
  // An image without frames adds nothing and returns nullptr.
  EXPECT_EQ(Image.Add(&none), nullptr);
  EXPECT_EQ(Image.Images()->Count(), 4);

  // A frame on its own is also accepted and copied as one new frame.
  TGIFFrame* single = Image.Add(positioned);
  EXPECT_EQ(Image.Images()->Count(), 5);
  EXPECT_EQ(PixelsOf(*single), PixelsOf(*positioned));
}

TEST_F(FrameImport, AddRefusesWhatIsNeitherAnImageAGraphicNorAFrame) {
  AddPalette(4, 4);
  int changes = 0;
  Image.OnChange = [&](TObject*) { ++changes; };
  // Both a colour map and nullptr are refused with the same message, and neither raises a change
  // event.
  TPersistent* sources[] = {Image.GlobalColorMap(), nullptr};
  for (TPersistent* source : sources) {
    EXPECT_EQ(ErrorOf([&] { Image.Add(source); }), "Object type not supported for operation");
    EXPECT_EQ(Image.Images()->Count(), 1);
  }
  EXPECT_EQ(changes, 0);
}

TEST_F(FrameImport, AssignTakesBitmapsFramesAndGraphicsThatPaintABitmap) {
  TGIFFrame* frame = AddPalette(6, 6);
  const Bytes pixels = PixelsOf(*frame);
  // Assigning a frame to itself leaves its pixels as they were.
  frame->Assign(frame);
  EXPECT_EQ(PixelsOf(*frame), pixels);

  // Through the bitmap the graphic paints.
  TPaintedGraphic painted(PaletteBitmap(pf4bit, 3, 2, Table(16), [](int x, int) { return x; }));
  frame->Assign(&painted);
  // Indices 0, 1, 2 per row come through the 4-bit bitmap the graphic paints, with its 16-colour
  // table.
  EXPECT_EQ(PixelsOf(*frame), (Bytes{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(frame->ColorMap()->Count(), 16);

  TPaintedGraphic blank(nullptr);
  frame->Assign(&blank);
  EXPECT_TRUE(frame->Empty());

  // The second frame has the same 6 x 6 x ^ y pixels, so assigning it restores the original bytes.
  AddPalette(6, 6);
  frame->Assign(Image.Images()->Frames(1));
  EXPECT_EQ(PixelsOf(*frame), pixels);

  // nullptr clears both the pixels and the colour map.
  frame->Assign(nullptr);
  EXPECT_TRUE(frame->Empty());
  EXPECT_EQ(frame->ColorMap()->Count(), 0);

  EXPECT_EQ(ErrorOf([&] { frame->Assign(Image.GlobalColorMap()); }),
            "Cannot assign a TGIFGlobalColorMap to a TGIFFrame");
}

}  // namespace
