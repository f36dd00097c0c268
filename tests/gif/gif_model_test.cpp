/*
 * Exercises an in-memory GIF object model: colour maps, the header, frames, their extensions and
 * the image and lists that own them. The GIFModel fixture installs OnWarning and OnChange handlers
 * on a fresh image, so tests can compare each recorded warning (sender, severity, text) and count
 * change notifications. Frames and extensions are created with new and join their owner in their
 * constructor, so tests rarely delete them; the owner frees them on Clear, Delete or destruction.
 * A randomized test checks every list operation against a plain vector. A forked child with a
 * capped address space checks the out-of-memory messages.
 */
#include "gif/gif_model.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gif/palettes.h"

namespace {

// The message of the GIFException that F raises, or a marker when it raises none.
std::string ErrorOf(const std::function<void()>& F) {
  // Only GIFException is caught here, so any other exception type escapes and fails the calling
  // test instead of being compared as a message.
  try {
    F();
  } catch (const GIFException& e) {
    return e.what();
  }
  // This marker can never equal an expected message, so a call that raises nothing shows up as a
  // plain string mismatch.
  return "<no GIFException>";
}

// One captured OnWarning call; Sender is compared by pointer against the object expected to
// report.
struct TWarningRecord {
  TObject* Sender;
  TGIFSeverity Severity;
  std::string Message;
};

class GIFModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a handler installed, even gsError warnings are recorded here instead of raising; the
    // lambdas capture this, so they write into this fixture's Warnings and Changes.
    Image.OnWarning = [this](TObject* Sender, TGIFSeverity Severity, const std::string& Message) {
      Warnings.push_back({Sender, Severity, Message});
    };
    // Tests that measure notifications reset Changes to 0 first, because building frames and
    // colours also fires OnChange.
    Image.OnChange = [this](TObject*) { ++Changes; };
  }

  // The constructor lists the frame in Image, which then owns it; setting the width and then the
  // height sizes the pixels and may grow the logical screen.
  TGIFFrame* AddFrame(int Width, int Height) {
    auto* frame = new TGIFFrame(&Image);
    frame->SetWidth(Width);
    frame->SetHeight(Height);
    return frame;
  }

  // Adds Count colours without any duplicate check; the red byte is i, so one call of up to 256
  // colours gives distinct entries, but a second call repeats the colours from 0.
  static void FillMap(TGIFColorMap* Map, int Count) {
    for (int i = 0; i < Count; ++i)
      Map->Add(RGBColor(uint8_t(i), uint8_t(i * 7), uint8_t(255 - i)));
  }

  // Every test in the fixture starts with an empty image whose handlers are already attached by
  // SetUp.
  TGIFImage Image;
  std::vector<TWarningRecord> Warnings;
  int Changes = 0;
};

// An extension that counts its own destruction, to see that owners free what they own.
class TCountedExtension : public TGIFAppExtNSLoop {
 public:
  // Counter must outlive the extension, because the destructor increments it whenever the owning
  // frame or list frees this block.
  TCountedExtension(TGIFFrame* AFrame, int* Counter)
      : TGIFAppExtNSLoop(AFrame), FCounter(Counter) {}
  ~TCountedExtension() override { ++*FCounter; }

 private:
  int* FCounter;
};

// ---------------------------------------------------------------------------------------------
// Records, defaults and small rules

TEST(GIFRecords, FieldOffsetsMatchTheFileLayout) {
  // The records hold no padding: the logical screen descriptor has two 16-bit sizes before
  // PackedFields (offset 4), then the background index at 5 and the aspect ratio at 6; the image
  // descriptor has a 1-byte separator before four 16-bit fields, so PackedFields lands at 1 + 8 =
  // 9.
  EXPECT_EQ(offsetof(TLogicalScreenDescriptor, PackedFields), 4u);
  EXPECT_EQ(offsetof(TLogicalScreenDescriptor, AspectRatio), 6u);
  EXPECT_EQ(offsetof(TImageDescriptor, Left), 1u);
  EXPECT_EQ(offsetof(TImageDescriptor, PackedFields), 9u);
  EXPECT_EQ(offsetof(TGIFGCERec, DelayTime), 2u);
  EXPECT_EQ(offsetof(TGIFGCERec, Terminator), 5u);
  EXPECT_EQ(offsetof(TGIFApplicationRec, Authentication), 8u);
}

// The result is the smallest b with 2^b >= count, except that 1 colour still needs 1 bit and 0
// colours gives 0; for example 129 colours exceed 2^7 = 128 and need 8 bits.
TEST(GIFColorMapRules, BitsPerPixelOfColorCount) {
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1},   {2, 1},   {3, 2},  {4, 2},
                                       {5, 3}, {128, 7}, {129, 8}, {256, 8}};
  for (auto [count, bits] : cases)
    EXPECT_EQ(TGIFColorMap::BitsPerPixelOfCount(count), bits) << count << " colours";
}

// The low byte becomes red and the top byte (0xAB) is dropped, so the round trip rebuilds the
// value with a zero top byte.
TEST(GIFColorMapRules, ColorConversionsKeepByteOrder) {
  TGIFColor c = TGIFColorMap::Color2RGB(0xAB332211);
  EXPECT_EQ(c, (TGIFColor{0x11, 0x22, 0x33}));
  EXPECT_EQ(TGIFColorMap::RGB2Color(c), 0x00332211u);
}

// PackedFields 0x77 decodes by the GIF layout as no global table flag, colour resolution field 7,
// no sort flag and table size field 7, even though the map is empty.
TEST_F(GIFModel, NewImageHasTheEncoderDefaults) {
  EXPECT_TRUE(Image.Empty());
  EXPECT_EQ(Image.Images()->Count(), 0);
  EXPECT_EQ(Image.Version(), gvUnknown);
  EXPECT_EQ(Image.Width(), 0);
  EXPECT_EQ(Image.Height(), 0);
  EXPECT_EQ(Image.Header()->LogicalScreenDescriptor().PackedFields, 0x77);
  EXPECT_EQ(Image.GlobalColorMap()->Count(), 0);
  EXPECT_EQ(Image.ColorReduction(), rmQuantize);
  EXPECT_EQ(Image.ReductionBits(), 8);
  EXPECT_EQ(Image.DitherMode(), dmFloydSteinberg);
  EXPECT_EQ(Image.AnimationSpeed(), 100);
  EXPECT_TRUE(Image.Transparent());
  EXPECT_FALSE(Image.Modified());
}

// Each rejected value raises and leaves the previous setting of 8 in place.
TEST_F(GIFModel, ReductionBitsAcceptsThreeToEightOnly) {
  for (int bad : {2, 9, -1}) {
    EXPECT_EQ(ErrorOf([&] { Image.SetReductionBits(bad); }), "Invalid Bits Per Pixel value");
    EXPECT_EQ(Image.ReductionBits(), 8);
  }
  Image.SetReductionBits(3);
  EXPECT_EQ(Image.ReductionBits(), 3);
}

// Values are clamped into 0..1000, both ends included: -5 reads back as 0 and 5000 as 1000.
TEST_F(GIFModel, AnimationSpeedIsClamped) {
  const std::pair<int, int> cases[] = {{-5, 0}, {5000, 1000}, {0, 0}, {1000, 1000}, {250, 250}};
  for (auto [set, read] : cases) {
    Image.SetAnimationSpeed(set);
    EXPECT_EQ(Image.AnimationSpeed(), read) << set;
  }
}

// Without a handler, gsInfo and gsWarning are silent and only gsError raises a GIFException
// carrying the message text.
TEST_F(GIFModel, WarningsGoToTheHandlerOrOnlyErrorsRaise) {
  Image.Warning(&Image, gsError, "boom");
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].Sender, &Image);
  EXPECT_EQ(Warnings[0].Severity, gsError);
  EXPECT_EQ(Warnings[0].Message, "boom");

  TGIFImage plain;
  EXPECT_NO_THROW(plain.Warning(&plain, gsInfo, "info"));
  EXPECT_NO_THROW(plain.Warning(&plain, gsWarning, "warn"));
  EXPECT_EQ(ErrorOf([&] { plain.Warning(&plain, gsError, "fatal thing"); }), "fatal thing");
}

// LoadFromStream raises a GIFException even on an empty stream, so no partial image is built.
TEST_F(GIFModel, ReadingIsRefusedClearly) {
  TMemoryStream stream;
  EXPECT_THROW(Image.LoadFromStream(stream), GIFException);
}

// ---------------------------------------------------------------------------------------------
// Colour maps

TEST_F(GIFModel, ColorMapGrowsInStepsAndStopsAt256) {
  // Capacity grows in steps: the first Add reserves 16 slots, the 17th colour raises it to 17 + 31
  // = 48, and at 256 colours it stops at exactly 256.
  TGIFColorMap* map = Image.GlobalColorMap();
  EXPECT_EQ(map->Capacity(), 0);
  EXPECT_EQ(map->Add(clWhite), 0);
  EXPECT_EQ(map->Capacity(), 16);
  FillMap(map, 16);  // 17 colours
  EXPECT_EQ(map->Capacity(), 17 + 31);
  FillMap(map, 239);  // 256 colours
  EXPECT_EQ(map->Capacity(), 256);
  map->SetOptimized(true);
  // The 257th colour raises "Color table overflow" and leaves both the count and the Optimized
  // flag untouched; Clear then drops all three back to zero or false.
  EXPECT_EQ(ErrorOf([&] { map->Add(clBlack); }), "Color table overflow");
  EXPECT_EQ(map->Count(), 256);
  EXPECT_TRUE(map->Optimized());
  map->Clear();
  EXPECT_EQ(map->Count(), 0);
  EXPECT_EQ(map->Capacity(), 0);
  EXPECT_FALSE(map->Optimized());
}

TEST_F(GIFModel, IndexOfSearchDirectionFollowsOptimized) {
  // Indices 3 and 9 hold the same colour, so the result shows the search direction: an unsorted
  // map finds the last match (9) and AddUnique returns it without adding, while an Optimized map
  // searches from the front and finds 3.
  TGIFColorMap* map = Image.GlobalColorMap();
  FillMap(map, 12);
  const TColor twin = RGBColor(1, 2, 3);
  map->SetColors(3, twin);
  map->SetColors(9, twin);
  EXPECT_EQ(map->IndexOf(twin), 9);
  EXPECT_EQ(map->AddUnique(twin), 9);
  map->SetOptimized(true);
  EXPECT_EQ(map->IndexOf(twin), 3);
  EXPECT_EQ(map->IndexOf(RGBColor(250, 250, 1)), -1);
  EXPECT_EQ(map->Count(), 12);
  // A new colour is appended and the sort flag is lost.
  EXPECT_EQ(map->AddUnique(RGBColor(250, 250, 1)), 12);
  EXPECT_FALSE(map->Optimized());
}

TEST_F(GIFModel, ColorsReadWithBadIndexWarnsThenFallsBackOrRaises) {
  // An out-of-range read warns "Invalid color index" with the map as sender and falls back to
  // entry 0; the -1 read warns too, but that second warning is not counted here.
  TGIFColorMap* map = Image.Header()->ColorMap();
  FillMap(map, 3);
  EXPECT_EQ(map->Colors(7), map->Colors(0));
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].Sender, map);
  EXPECT_EQ(Warnings[0].Severity, gsWarning);
  EXPECT_EQ(Warnings[0].Message, "Invalid color index");
  EXPECT_EQ(map->Colors(-1), map->Colors(0));

  Warnings.clear();
  map->Clear();
  // On an empty map there is no entry 0 to fall back to, so the warning is still recorded and then
  // a GIFException "Color table is empty" follows.
  EXPECT_EQ(ErrorOf([&] { map->Colors(0); }), "Color table is empty");
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].Message, "Invalid color index");
}

TEST_F(GIFModel, ColorsWriteAndDeleteCheckTheIndex) {
  // Writes and deletes raise on any index outside 0..Count-1 (here -1 and 4 for four colours) and
  // record no warning; Delete then shifts later entries down one place and clears Optimized, while
  // SetColors keeps it.
  TGIFColorMap* map = Image.GlobalColorMap();
  FillMap(map, 4);
  map->SetOptimized(true);
  for (int bad : {-1, 4}) {
    EXPECT_EQ(ErrorOf([&] { map->SetColors(bad, clWhite); }), "Invalid color index");
    EXPECT_EQ(ErrorOf([&] { map->Delete(bad); }), "Invalid color index");
  }
  EXPECT_EQ(map->Count(), 4);
  map->SetColors(2, clWhite);
  EXPECT_EQ(map->Colors(2), clWhite);
  EXPECT_TRUE(map->Optimized());  // writing a colour keeps the flag

  TColor last = map->Colors(3);
  map->Delete(1);
  EXPECT_EQ(map->Count(), 3);
  EXPECT_EQ(map->Colors(1), clWhite);
  EXPECT_EQ(map->Colors(2), last);
  EXPECT_FALSE(map->Optimized());
  EXPECT_TRUE(Warnings.empty());
}

TEST_F(GIFModel, ImportsReadEveryTableLayout) {
  TGIFColorMap* map = Image.GlobalColorMap();

  // TRGBQuad entries are stored blue, green, red, reserved, so importing reverses the first three
  // bytes and ignores the fourth (0xEE).
  const TRGBQuad quads[2] = {{0x30, 0x20, 0x10, 0xEE}, {0x03, 0x02, 0x01, 0}};  // blue first
  map->ImportColorTable(quads, 2);
  ASSERT_EQ(map->Count(), 2);
  EXPECT_EQ(map->Data()[0], (TGIFColor{0x10, 0x20, 0x30}));
  EXPECT_EQ(map->Data()[1], (TGIFColor{0x01, 0x02, 0x03}));

  const TGIFColor colors[3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  map->SetOptimized(true);
  map->ImportColorMap(colors, 3);
  EXPECT_EQ(map->Count(), 3);
  EXPECT_FALSE(map->Optimized());
  EXPECT_EQ(map->Data()[2], colors[2]);
  // Importing from its own storage must not read freed memory.
  map->ImportColorMap(map->Data() + 1, 2);
  EXPECT_EQ(map->Count(), 2);
  EXPECT_EQ(map->Data()[0], colors[1]);
  EXPECT_EQ(map->Data()[1], colors[2]);
  map->ImportColorMap(colors, 0);
  EXPECT_EQ(map->Count(), 0);

  TMaxLogPalette lp;
  lp.palNumEntries = 3;
  lp.palPalEntry[0] = {9, 8, 7, 0};
  lp.palPalEntry[2] = {255, 0, 128, PC_NOCOLLAPSE};
  // The palette is deleted before the map is read, so ImportPalette must have copied the entries;
  // palette flags such as PC_NOCOLLAPSE are not kept.
  HPALETTE pal = CreatePalette(lp);
  map->ImportPalette(pal);
  DeleteObject(pal);
  ASSERT_EQ(map->Count(), 3);
  EXPECT_EQ(map->Data()[0], (TGIFColor{9, 8, 7}));
  EXPECT_EQ(map->Data()[2], (TGIFColor{255, 0, 128}));
  // A null palette empties the map instead of raising.
  map->ImportPalette(nullptr);
  EXPECT_EQ(map->Count(), 0);

  TBitmap bmp;
  bmp.SetPixelFormat(pf8bit);
  bmp.SetSize(2, 2);
  std::vector<TRGBQuad> table(16, TRGBQuad{0, 0, 0, 0});
  table[15] = TRGBQuad{0xCC, 0xBB, 0xAA, 0};
  bmp.SetColorTable(table);
  // The bitmap's 16-entry table gives 16 colours, not 256, so the import follows the table size;
  // entry 15 comes back with red and blue swapped into TGIFColor order.
  map->ImportDIBColors(bmp.CanvasHandle());
  ASSERT_EQ(map->Count(), 16);
  EXPECT_EQ(map->Data()[15], (TGIFColor{0xAA, 0xBB, 0xCC}));
  TBitmap trueColor;
  trueColor.SetSize(2, 2);
  // A bitmap with no pixel format set has no colour table, so the import leaves the map empty.
  map->ImportDIBColors(trueColor.CanvasHandle());
  EXPECT_EQ(map->Count(), 0);
}

TEST_F(GIFModel, ImportOfMoreThan256ColorsIsRefusedUnchanged) {
  // Imports of 257 entries raise "Color table overflow" before anything changes, so the five
  // existing colours stay; exactly 256 is accepted.
  TGIFColorMap* map = Image.GlobalColorMap();
  FillMap(map, 5);
  std::vector<TGIFColor> many(257);
  std::vector<TRGBQuad> quads(257);
  EXPECT_EQ(ErrorOf([&] { map->ImportColorMap(many.data(), 257); }), "Color table overflow");
  EXPECT_EQ(ErrorOf([&] { map->ImportColorTable(quads.data(), 257); }), "Color table overflow");
  EXPECT_EQ(map->Count(), 5);
  map->ImportColorMap(many.data(), 256);
  EXPECT_EQ(map->Count(), 256);
}

TEST_F(GIFModel, ExportPaletteMarksEntriesNoCollapse) {
  TGIFColorMap* map = Image.GlobalColorMap();
  // An empty map exports no palette at all, returning nullptr.
  EXPECT_EQ(map->ExportPalette(), nullptr);
  map->Add(RGBColor(10, 20, 30));
  map->Add(RGBColor(40, 50, 60));
  HPALETTE pal = map->ExportPalette();
  ASSERT_NE(pal, nullptr);
  TPaletteEntry entries[256];
  // GetPaletteEntries reports only the two stored entries even though 256 are requested, and each
  // carries PC_NOCOLLAPSE.
  ASSERT_EQ(GetPaletteEntries(pal, 0, 256, entries), 2u);
  EXPECT_EQ(entries[0], (TPaletteEntry{10, 20, 30, PC_NOCOLLAPSE}));
  EXPECT_EQ(entries[1], (TPaletteEntry{40, 50, 60, PC_NOCOLLAPSE}));
  DeleteObject(pal);
}

TEST_F(GIFModel, ColorMapAssignCopiesColorsAndSortFlag) {
  // Assign copies the colours and the Optimized flag from another map.
  TGIFFrame* frame = AddFrame(1, 1);
  TGIFColorMap* global = Image.GlobalColorMap();
  FillMap(global, 7);
  global->SetOptimized(true);
  frame->ColorMap()->Assign(global);
  EXPECT_EQ(frame->ColorMap()->Count(), 7);
  EXPECT_TRUE(frame->ColorMap()->Optimized());
  EXPECT_EQ(frame->ColorMap()->Data()[6], global->Data()[6]);

  // Assigning a map to itself keeps its seven colours intact.
  global->Assign(global);
  EXPECT_EQ(global->Count(), 7);
  EXPECT_EQ(global->Data()[6], frame->ColorMap()->Data()[6]);

  try {
    // A header is not a colour map, so Assign raises EConvertError naming both run-time classes.
    global->Assign(Image.Header());
    FAIL() << "assigning a header to a colour map must fail";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TGIFHeader to a TGIFGlobalColorMap");
  }
}

// ---------------------------------------------------------------------------------------------
// Header

TEST_F(GIFModel, HeaderPrepareComputesPackedFields) {
  // Each case sets the colour count and sort flag, then Prepare rebuilds PackedFields from them.
  struct Case {
    int Colors;
    bool Sorted;
    uint8_t Packed;
  };
  // Traced by the GIF layout: 2 colours give table flag 0x80 with resolution and size fields 0;
  // 256 sorted give 0x80 | 0x70 | 0x08 | 0x07 = 0xFF; 5 colours need 3 bits, so resolution and
  // size fields are 2 and the byte is 0x80 | 0x20 | 0x02 = 0xA2; 1 sorted colour gives 0x80 | 0x08
  // = 0x88; 0 colours leave the default 0x77.
  const Case cases[] = {{0, false, 0x77},   {2, false, 0x80}, {256, true, 0xFF},
                        {256, false, 0xF7}, {5, false, 0xA2}, {1, true, 0x88}};
  TGIFHeader* header = Image.Header();
  for (const Case& c : cases) {
    header->ColorMap()->Clear();
    FillMap(header->ColorMap(), c.Colors);
    header->ColorMap()->SetOptimized(c.Sorted);
    header->Prepare();
    EXPECT_EQ(header->LogicalScreenDescriptor().PackedFields, c.Packed) << c.Colors;
    EXPECT_EQ(header->ColorResolution(), header->BitsPerPixel() - 1);
  }
}

TEST_F(GIFModel, HeaderVersionBackgroundAndAssign) {
  // Header Version reports 89a when the aspect ratio is nonzero or when a non-empty global map has
  // its sort flag set; otherwise it reports 87a.
  TGIFHeader* header = Image.Header();
  EXPECT_EQ(header->Version(), gv87a);
  header->SetAspectRatio(49);
  EXPECT_EQ(header->Version(), gv89a);
  header->SetAspectRatio(0);
  header->ColorMap()->Add(clBlack);
  header->ColorMap()->SetOptimized(true);
  EXPECT_EQ(header->Version(), gv89a);
  header->ColorMap()->Clear();

  // With no global colours any index is stored without a check; once there are four colours, index
  // 4 is out of range, so a warning is recorded and 0 is stored instead.
  header->SetBackgroundColorIndex(200);  // any index with no colours
  EXPECT_EQ(header->BackgroundColorIndex(), 200);
  EXPECT_TRUE(Warnings.empty());
  FillMap(header->ColorMap(), 4);
  header->SetBackgroundColorIndex(4);
  EXPECT_EQ(header->BackgroundColorIndex(), 0);
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].Sender, header);
  EXPECT_EQ(Warnings[0].Message, "Invalid color index");

  // SetBackgroundColor reuses a matching entry (index 2) or appends the colour (index 4, making
  // five colours).
  header->SetBackgroundColor(header->ColorMap()->Colors(2));
  EXPECT_EQ(header->BackgroundColorIndex(), 2);
  header->SetBackgroundColor(RGBColor(1, 1, 1));
  EXPECT_EQ(header->ColorMap()->Count(), 5);
  EXPECT_EQ(header->BackgroundColorIndex(), 4);
  EXPECT_EQ(header->BackgroundColor(), RGBColor(1, 1, 1));

  header->SetWidth(300);
  header->SetHeight(200);
  header->Prepare();
  TGIFImage other;
  // Assign copies the screen size, the background index, the packed fields set by Prepare and the
  // global colours; 0xA2 is the five-colour value traced above.
  other.Header()->Assign(header);
  EXPECT_EQ(other.Width(), 300);
  EXPECT_EQ(other.Height(), 200);
  EXPECT_EQ(other.BackgroundColorIndex(), 4);
  EXPECT_EQ(other.Header()->LogicalScreenDescriptor().PackedFields, 0xA2);
  EXPECT_EQ(other.GlobalColorMap()->Count(), 5);

  // Assigning from a colour map resets the header fields but leaves the target's five colours in
  // place.
  other.Header()->Assign(Image.GlobalColorMap());  // clears the header, keeps the colours
  EXPECT_EQ(other.Width(), 0);
  EXPECT_EQ(other.BackgroundColorIndex(), 0);
  EXPECT_EQ(other.GlobalColorMap()->Count(), 5);
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST_F(GIFModel, FramePrepareKeepsOnlyInterlaceAndReservedBits) {
  // Old holds PackedFields before Prepare and Packed the value expected after it.
  struct Case {
    int Colors;
    bool Sorted;
    uint8_t Old;
    uint8_t Packed;
  };
  // The bits that survive from Old are 0x40 (interlace) and 0x10: 0xFF with no colours becomes
  // 0x50, and 0x8F with 100 colours becomes just 0x80 | 6 = 0x86. Three sorted colours give 0x80 |
  // 0x20 | 0x10 | 0x01 = 0xB1.
  const Case cases[] = {{256, false, 0x00, 0x87}, {256, false, 0x40, 0xC7}, {0, false, 0xFF, 0x50},
                        {3, true, 0x10, 0xB1},    {100, false, 0x8F, 0x86}, {1, false, 0x07, 0x80}};
  TGIFFrame* frame = AddFrame(2, 2);
  for (const Case& c : cases) {
    frame->ColorMap()->Clear();
    FillMap(frame->ColorMap(), c.Colors);
    frame->ColorMap()->SetOptimized(c.Sorted);
    frame->ImageDescriptor().PackedFields = c.Old;
    frame->Prepare();
    EXPECT_EQ(frame->ImageDescriptor().PackedFields, c.Packed) << c.Colors << " " << int(c.Old);
  }
}

TEST_F(GIFModel, NewFrameJoinsTheImageWithAnEmptyDescriptor) {
  // The constructor appends the frame to its image's list.
  auto* frame = new TGIFFrame(&Image);
  ASSERT_EQ(Image.Images()->Count(), 1);
  EXPECT_EQ(Image.Images()->Frames(0), frame);
  EXPECT_EQ(frame->Image(), &Image);
  const TImageDescriptor& d = frame->ImageDescriptor();
  EXPECT_EQ(d.Separator, 0x2C);
  // All descriptor fields except the 0x2C separator start at zero; the sum is zero only if each
  // unsigned field is zero.
  EXPECT_EQ(d.Left + d.Top + d.Width + d.Height + d.PackedFields, 0);
  EXPECT_EQ(frame->Data(), nullptr);
  EXPECT_EQ(frame->DataSize(), 0);
  EXPECT_TRUE(frame->Empty());
  EXPECT_EQ(frame->GraphicControlExtension(), nullptr);
  // A listed frame makes the image non-empty even though the frame itself has no pixels.
  EXPECT_FALSE(Image.Empty());
}

TEST_F(GIFModel, FirstFrameSetsTheScreenLaterFramesGrowItWithAWarning) {
  // The first frame sets the logical screen to its own size without a warning and allocates Width
  // x Height = 5000 pixel bytes.
  TGIFFrame* first = AddFrame(100, 50);
  EXPECT_EQ(Image.Width(), 100);
  EXPECT_EQ(Image.Height(), 50);
  EXPECT_TRUE(Warnings.empty());
  EXPECT_EQ(first->DataSize(), 100 * 50);

  // A wider frame grows the screen width to 120 but keeps the height at 50, and the warning names
  // the frame as sender.
  TGIFFrame* second = AddFrame(120, 40);
  EXPECT_EQ(Image.Width(), 120);
  EXPECT_EQ(Image.Height(), 50);
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].Sender, second);
  EXPECT_EQ(Warnings[0].Severity, gsWarning);
  EXPECT_EQ(Warnings[0].Message, "Image exceeds Logical Screen size");

  AddFrame(60, 30);  // inside the screen
  EXPECT_EQ(Warnings.size(), 1u);
  // Moving a frame also checks the screen: top 20 plus height 40 is 60, past the height of 50, so
  // the screen grows to 60 with a second warning.
  second->SetTop(20);  // 20 + 40 reaches below the screen
  EXPECT_EQ(Image.Height(), 60);
  EXPECT_EQ(Warnings.size(), 2u);
  // BoundsRect gives left, top, right and bottom in screen coordinates, while ClientRect is the
  // same size placed at the origin.
  EXPECT_EQ(second->BoundsRect(), (TRect{0, 20, 120, 60}));
  EXPECT_EQ(second->ClientRect(), (TRect{0, 0, 120, 40}));
}

TEST_F(GIFModel, BoundsBeyond65535AreRefusedAndNothingChanges) {
  TGIFFrame* frame = AddFrame(10, 10);
  frame->SetLeft(5);
  frame->SetPixels(3, 3, 0);
  uint8_t* data = frame->Data();
  // Each call would put an edge past 65535 or below 0: 65526 + 10 = 65536, 65527 + 10 = 65537,
  // left 5 + 65531 = 65536, a height of -1, a left of -5 and a width of 70000.
  const std::function<void()> bad[] = {
      [&] { frame->SetLeft(65536 - 10); },
      [&] { frame->SetTop(65527); },
      [&] { frame->SetWidth(65531); },
      [&] { frame->SetHeight(-1); },
      [&] { frame->ApplyBounds(-5, 0, 10, 10); },
      [&] { frame->ApplyBounds(0, 0, 70000, 1); },
  };
  for (const auto& f : bad) EXPECT_EQ(ErrorOf(f), "Invalid image size");
  // A refused call leaves the bounds, the pixel buffer pointer and the screen exactly as they
  // were.
  EXPECT_EQ(frame->BoundsRect(), (TRect{5, 0, 15, 10}));
  EXPECT_EQ(frame->Data(), data);
  EXPECT_EQ(Image.Width(), 15);

  // 65528 + 7 = 65535 is the largest allowed right edge; the screen grows to it and the frame gets
  // 7 x 1 pixels.
  frame->ApplyBounds(65535 - 7, 0, 7, 1);  // the largest edge is fine
  EXPECT_EQ(Image.Width(), 65535);
  EXPECT_EQ(frame->DataSize(), 7);
}

TEST_F(GIFModel, NewSizeRefillsPixelsMovingKeepsThem) {
  TGIFFrame* frame = AddFrame(4, 3);
  FillMap(frame->ColorMap(), 8);
  // Changing only Left moves the frame without touching its pixels, so pixel (1, 1) still reads 6.
  frame->SetPixels(1, 1, 6);
  frame->SetLeft(2);
  EXPECT_EQ(frame->Pixels(1, 1), 6);

  auto* gce = new TGIFGraphicControlExtension(frame);
  gce->SetTransparentColorIndex(5);
  gce->SetTransparent(true);
  // A new size reallocates the pixels; with transparency on, all 5 x 3 = 15 are filled with the
  // transparent index 5.
  frame->SetWidth(5);
  ASSERT_EQ(frame->DataSize(), 15);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(frame->Data()[i], 5) << i;

  gce->SetTransparent(false);
  // With transparency off the refill value is 0, here for 5 x 2 = 10 pixels.
  frame->SetHeight(2);
  ASSERT_EQ(frame->DataSize(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(frame->Data()[i], 0) << i;
}

TEST_F(GIFModel, ScanlineAndPixelsCheckCoordinatesAndColors) {
  TGIFFrame* frame = AddFrame(5, 4);
  // Row y starts at Data + y * Width, so row 3 of a 5-wide frame starts at offset 15.
  EXPECT_EQ(frame->Scanline(0), frame->Data());
  EXPECT_EQ(frame->Scanline(3), frame->Data() + 15);
  for (int y : {-1, 4})
    EXPECT_EQ(ErrorOf([&] { frame->Scanline(y); }), "Invalid pixel coordinates");
  for (auto [x, y] : {std::pair{-1, 0}, {5, 0}, {0, 4}})
    EXPECT_EQ(ErrorOf([&] { frame->Pixels(x, y); }), "Invalid pixel coordinates") << x << "," << y;

  // No colours anywhere: writing the value already there is allowed, any other is not.
  EXPECT_NO_THROW(frame->SetPixels(2, 2, 0));
  EXPECT_EQ(ErrorOf([&] { frame->SetPixels(2, 2, 1); }), "Color not in color table");
  // The global map serves a frame without local colours.
  FillMap(Image.GlobalColorMap(), 3);
  // With three global colours and no local ones, index 2 is accepted.
  frame->SetPixels(2, 2, 2);
  EXPECT_EQ(frame->Scanline(2)[2], 2);
  FillMap(frame->ColorMap(), 2);
  EXPECT_EQ(frame->ActiveColorMap(), frame->ColorMap());
  // Once the frame has two local colours, its local map is active and index 2 falls outside it.
  EXPECT_EQ(ErrorOf([&] { frame->SetPixels(0, 0, 2); }), "Color not in color table");

  // A frame whose pixels were freed gets them back on demand; a 0-wide one has none.
  frame->FreeData();
  EXPECT_TRUE(frame->Empty());
  // Reading a pixel of a freed frame reallocates the full 5 x 4 = 20 bytes.
  EXPECT_EQ(frame->Pixels(4, 3), 0);
  EXPECT_EQ(frame->DataSize(), 20);
  frame->SetWidth(0);
  // A zero width leaves no rows, so Scanline raises "Image is empty" instead of an index error.
  EXPECT_EQ(ErrorOf([&] { frame->Scanline(1); }), "Image is empty");
}

TEST_F(GIFModel, ActiveColorMapPrefersLocalThenGlobal) {
  // The local map is chosen when it has colours, otherwise a non-empty global map, and the local
  // map again when both are empty.
  TGIFFrame* frame = AddFrame(1, 1);
  EXPECT_EQ(frame->ActiveColorMap(), frame->ColorMap());
  Image.GlobalColorMap()->Add(clWhite);
  EXPECT_EQ(frame->ActiveColorMap(), Image.GlobalColorMap());
  frame->ColorMap()->Add(clBlack);
  EXPECT_EQ(frame->ActiveColorMap(), frame->ColorMap());
}

TEST_F(GIFModel, InterlacedTouchesOnlyItsBit) {
  TGIFFrame* frame = AddFrame(1, 1);
  // 0x87 has the interlace bit 0x40 clear; SetInterlaced sets and clears that bit alone, so the
  // other bits come back unchanged.
  frame->ImageDescriptor().PackedFields = 0x87;
  frame->SetInterlaced(true);
  EXPECT_EQ(frame->ImageDescriptor().PackedFields, 0xC7);
  EXPECT_TRUE(frame->Interlaced());
  frame->SetInterlaced(false);
  EXPECT_EQ(frame->ImageDescriptor().PackedFields, 0x87);
}

TEST_F(GIFModel, VersionsFollowSortFlagsAndExtensions) {
  // A frame with an unsorted local map and no extensions is 87a, and so is the image.
  TGIFFrame* a = AddFrame(2, 2);
  TGIFFrame* b = AddFrame(2, 2);
  FillMap(a->ColorMap(), 4);
  EXPECT_EQ(a->Version(), gv87a);
  EXPECT_EQ(Image.Version(), gv87a);
  // The header does not take part.
  Image.SetAspectRatio(10);
  Image.GlobalColorMap()->SetOptimized(true);
  EXPECT_EQ(Image.Version(), gv87a);

  // Any extension makes its frame and therefore the image 89a; deleting it takes it out of the
  // list, so the image falls back to 87a.
  auto* loop = new TGIFAppExtNSLoop(b);
  EXPECT_EQ(b->Version(), gv89a);
  EXPECT_EQ(Image.Version(), gv89a);
  delete loop;
  EXPECT_EQ(Image.Version(), gv87a);
  new TGIFGraphicControlExtension(a);
  EXPECT_EQ(a->Version(), gv89a);
  a->Extensions()->Clear();
  // A sorted local map alone is also enough to make the image 89a.
  a->ColorMap()->SetOptimized(true);
  EXPECT_EQ(Image.Version(), gv89a);
}

TEST_F(GIFModel, BitsPerPixelOfTheImageIsTheLargest) {
  // Three global colours need 2 bits; when frame a gets 17 local colours it needs 5, and the image
  // reports the largest of all maps.
  FillMap(Image.GlobalColorMap(), 3);
  TGIFFrame* a = AddFrame(1, 1);
  AddFrame(1, 1);
  EXPECT_EQ(Image.BitsPerPixel(), 2);
  FillMap(a->ColorMap(), 17);
  EXPECT_EQ(a->BitsPerPixel(), 5);
  EXPECT_EQ(Image.BitsPerPixel(), 5);
  // ColorResolution is one less than the largest bits per pixel, here 5 - 1 = 4.
  EXPECT_EQ(Image.ColorResolution(), 4);
}

TEST_F(GIFModel, FrameClearEmptiesEverything) {
  // Clear must free the counted extension, drop the GCE pointer, empty the local map and pixels
  // and zero the bounds.
  TGIFFrame* frame = AddFrame(8, 8);
  FillMap(frame->ColorMap(), 4);
  int freed = 0;
  new TCountedExtension(frame, &freed);
  new TGIFGraphicControlExtension(frame);
  frame->SetInterlaced(true);
  frame->Clear();
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(frame->Extensions()->Count(), 0);
  EXPECT_EQ(frame->GraphicControlExtension(), nullptr);
  EXPECT_EQ(frame->ColorMap()->Count(), 0);
  EXPECT_EQ(frame->Data(), nullptr);
  EXPECT_EQ(frame->BoundsRect(), (TRect{0, 0, 0, 0}));
  EXPECT_TRUE(frame->Empty());
  // Clearing a frame leaves the logical screen at the width it grew to.
  EXPECT_EQ(Image.Width(), 8);  // the logical screen does not shrink
}

// ---------------------------------------------------------------------------------------------
// Extensions

TEST_F(GIFModel, ExtensionsJoinTheirFrameInOrder) {
  TGIFFrame* frame = AddFrame(1, 1);
  // Each extension constructor appends to its frame's list in order of construction.
  auto* gce = new TGIFGraphicControlExtension(frame);
  auto* loop = new TGIFAppExtNSLoop(frame);
  auto* comment = new TGIFCommentExtension(frame);
  auto* text = new TGIFTextExtension(frame);
  ASSERT_EQ(frame->Extensions()->Count(), 4);
  EXPECT_EQ(frame->Extensions()->Extensions(0), gce);
  EXPECT_EQ(frame->Extensions()->Extensions(1), loop);
  EXPECT_EQ(frame->Extensions()->Image(), &Image);
  EXPECT_EQ(loop->Frame(), frame);
  EXPECT_EQ(loop->Image(), &Image);
  // These are the GIF extension labels: 0xF9 graphic control, 0xFF application, 0xFE comment and
  // 0x01 plain text.
  EXPECT_EQ(gce->ExtensionType(), 0xF9);
  EXPECT_EQ(loop->ExtensionType(), 0xFF);
  EXPECT_EQ(comment->ExtensionType(), 0xFE);
  EXPECT_EQ(text->ExtensionType(), 0x01);
  EXPECT_EQ(text->Version(), gv89a);
  TMemoryStream stream;
  // SaveToStream on a comment extension raises a GIFException.
  EXPECT_THROW(comment->SaveToStream(stream), GIFException);  // nothing to write without a reader
}

TEST_F(GIFModel, GraphicControlDefaultsAndPackedBits) {
  TGIFFrame* frame = AddFrame(1, 1);
  auto* gce = new TGIFGraphicControlExtension(frame);
  EXPECT_EQ(frame->GraphicControlExtension(), gce);
  // rec is a reference to the live record, so the reads below see the setters' effects without
  // fetching it again.
  const TGIFGCERec& rec = gce->GCExtension();
  EXPECT_EQ(rec.BlockSize, 4);
  EXPECT_EQ(rec.PackedFields + rec.DelayTime + rec.TransparentColorIndex + rec.Terminator, 0);
  EXPECT_FALSE(frame->Transparent());

  gce->SetUserInput(true);
  gce->SetDisposal(dmPrevious);
  // By the GIF layout, disposal occupies bits 2 to 4, user input is bit 1 and transparency is bit
  // 0: disposal 3 shifted left by 2 is 0x0C, plus 0x02 gives 0x0E.
  EXPECT_EQ(rec.PackedFields, 0x0E);
  gce->SetTransparent(true);
  gce->SetDisposal(dmBackground);
  // Disposal 2 is 0x08; adding transparency 0x01 and user input 0x02 gives 0x0B.
  EXPECT_EQ(rec.PackedFields, 0x0B);
  EXPECT_EQ(gce->Disposal(), dmBackground);
  EXPECT_TRUE(frame->Transparent());
  gce->SetUserInput(false);
  gce->SetTransparent(false);
  EXPECT_EQ(rec.PackedFields, 0x08);
  gce->SetDelay(0x1234);
  EXPECT_EQ(rec.DelayTime, 0x1234);
  EXPECT_EQ(gce->Delay(), 0x1234);
}

TEST_F(GIFModel, TransparentColorIndexIsCheckedAgainstTheActiveMap) {
  TGIFFrame* frame = AddFrame(1, 1);
  auto* gce = new TGIFGraphicControlExtension(frame);
  // With no colours anywhere there is nothing to check against, so 200 is stored unchanged and
  // nothing is warned.
  gce->SetTransparentColorIndex(200);  // no colours anywhere: stored as is
  EXPECT_EQ(gce->TransparentColorIndex(), 200);
  EXPECT_TRUE(Warnings.empty());

  FillMap(frame->ColorMap(), 16);
  // An index equal to the count (16 of 16) appends one black entry and warns that the map was
  // expanded.
  gce->SetTransparentColorIndex(16);
  EXPECT_EQ(gce->TransparentColorIndex(), 16);
  EXPECT_EQ(frame->ColorMap()->Count(), 17);
  EXPECT_EQ(frame->ColorMap()->Colors(16), clBlack);
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].Sender, gce);
  EXPECT_EQ(Warnings[0].Message, "Invalid color index - color map expanded");

  // An index further past the end is not expanded to; 0 is stored and "Invalid color index" is
  // warned.
  gce->SetTransparentColorIndex(200);
  EXPECT_EQ(gce->TransparentColorIndex(), 0);
  ASSERT_EQ(Warnings.size(), 2u);
  EXPECT_EQ(Warnings[1].Message, "Invalid color index");

  // Turning transparency on re-checks the stored index.
  frame->ColorMap()->Clear();
  // With the map empty, 9 is stored unchecked; after four colours are added, turning transparency
  // on re-checks it, stores 0 and warns a third time.
  gce->SetTransparentColorIndex(9);
  FillMap(frame->ColorMap(), 4);
  gce->SetTransparent(true);
  EXPECT_EQ(gce->TransparentColorIndex(), 0);
  EXPECT_EQ(Warnings.size(), 3u);

  // A full map cannot grow.
  FillMap(frame->ColorMap(), 252);
  // After 252 more colours the map holds 256, so 255 is a valid index and no warning is added.
  gce->SetTransparentColorIndex(255);
  EXPECT_EQ(gce->TransparentColorIndex(), 255);
  EXPECT_EQ(Warnings.size(), 3u);
}

TEST_F(GIFModel, TransparentColorGoesThroughTheActiveMap) {
  TGIFFrame* frame = AddFrame(1, 1);
  FillMap(Image.GlobalColorMap(), 3);
  auto* gce = new TGIFGraphicControlExtension(frame);
  // The frame has no local colours, so the global map is active: an existing colour gives its
  // index, and a new one is appended at index 3.
  gce->SetTransparentColor(Image.GlobalColorMap()->Colors(1));
  EXPECT_EQ(gce->TransparentColorIndex(), 1);
  gce->SetTransparentColor(RGBColor(9, 9, 9));
  EXPECT_EQ(gce->TransparentColorIndex(), 3);
  EXPECT_EQ(Image.GlobalColorMap()->Count(), 4);
  EXPECT_EQ(gce->TransparentColor(), RGBColor(9, 9, 9));
}

TEST_F(GIFModel, SecondGraphicControlExtensionWarnsAndStaysSecondary) {
  TGIFFrame* frame = AddFrame(1, 1);
  auto* first = new TGIFGraphicControlExtension(frame);
  // The second GCE is still listed (count 2) but warns, and the frame keeps reporting the first
  // one.
  auto* second = new TGIFGraphicControlExtension(frame);
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].Sender, second);
  EXPECT_EQ(Warnings[0].Message, "Frame contains multiple Graphic Control Extension blocks");
  EXPECT_EQ(frame->GraphicControlExtension(), first);
  EXPECT_EQ(frame->Extensions()->Count(), 2);

  delete second;
  EXPECT_EQ(frame->GraphicControlExtension(), first);
  // Deleting the frame's own GCE clears the pointer and the list, and a GCE created afterwards
  // becomes the frame's.
  delete first;
  EXPECT_EQ(frame->GraphicControlExtension(), nullptr);
  EXPECT_EQ(frame->Extensions()->Count(), 0);
  new TGIFGraphicControlExtension(frame);
  EXPECT_NE(frame->GraphicControlExtension(), nullptr);
}

TEST_F(GIFModel, ApplicationIdentifierIsBlankPaddedAndStopsAtNul) {
  TGIFFrame* frame = AddFrame(1, 1);
  auto* loop = new TGIFAppExtNSLoop(frame);
  // The identifier is 8 bytes and the authentication code 3 bytes, stored next to each other as
  // the 11 bytes read back through Ident.
  EXPECT_EQ(loop->Identifier(), "NETSCAPE");
  EXPECT_EQ(loop->Authentication(), "2.0");
  EXPECT_EQ(loop->Loops(), 0);
  EXPECT_EQ(loop->BufferSize(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&loop->Ident()), 11), "NETSCAPE2.0");

  const std::pair<std::string, std::string> identifiers[] = {
      {"ANIMEXTS", "ANIMEXTS"},
      {"XMP", "XMP     "},
      {"TOOLONGNAME", "TOOLONGN"},
      {std::string("AB\0CD", 5), "AB      "},
      {"", "        "},
  };
  // Identifiers are cut to 8 characters, end at an embedded NUL and are padded with blanks.
  for (const auto& [set, stored] : identifiers) {
    loop->SetIdentifier(set);
    EXPECT_EQ(loop->Identifier(), stored);
  }
  // Authentication follows the same rule with 3 bytes: "1" is padded to "1  " and "1.0.0" is cut
  // to "1.0".
  loop->SetAuthentication("1");
  EXPECT_EQ(loop->Authentication(), "1  ");
  loop->SetAuthentication("1.0.0");
  EXPECT_EQ(loop->Authentication(), "1.0");

  TGIFApplicationRec raw{};
  auto* unknown = new TGIFUnknownAppExtension(frame, raw);
  EXPECT_EQ(unknown->Identifier(), std::string(8, '\0'));
}

TEST_F(GIFModel, ExtensionsAssignFromTheirOwnKindOnly) {
  TGIFFrame* a = AddFrame(1, 1);
  TGIFFrame* b = AddFrame(1, 1);
  auto* gceA = new TGIFGraphicControlExtension(a);
  gceA->SetDelay(7);
  gceA->SetDisposal(dmBackground);
  auto* loopA = new TGIFAppExtNSLoop(a);
  loopA->SetLoops(3);
  loopA->SetBufferSize(1000);
  auto* gceB = new TGIFGraphicControlExtension(b);
  auto* loopB = new TGIFAppExtNSLoop(b);
  // Assign copies the whole GCE record byte for byte and the loop count and buffer size, but each
  // copy stays in its own frame.
  gceB->Assign(gceA);
  loopB->Assign(loopA);
  EXPECT_EQ(std::memcmp(&gceB->GCExtension(), &gceA->GCExtension(), sizeof(TGIFGCERec)), 0);
  EXPECT_EQ(loopB->Loops(), 3);
  EXPECT_EQ(loopB->BufferSize(), 1000u);
  EXPECT_EQ(loopB->Frame(), b);
  // Assigning across kinds raises EConvertError and leaves the target's data as it was.
  EXPECT_THROW(gceB->Assign(loopA), EConvertError);
  EXPECT_THROW(loopB->Assign(gceA), EConvertError);
  EXPECT_EQ(loopB->Loops(), 3);
}

TEST_F(GIFModel, ScanlineNeverReachesPastThePixels) {
  TGIFFrame* frame = AddFrame(4, 2);
  // Scanline checks rows against the pixel buffer of 4 x 2, not the descriptor, so row 2 is
  // refused even though the descriptor now says height 3.
  frame->ImageDescriptor().Height = 3;  // bypasses the bounds setter, pixels stay 4 x 2
  EXPECT_NO_THROW(frame->Scanline(1));
  EXPECT_EQ(ErrorOf([&] { frame->Scanline(2); }), "Invalid pixel coordinates");
}

// ---------------------------------------------------------------------------------------------
// Image settings and the owner graph

TEST_F(GIFModel, ImageWidthNeverCutsAFrame) {
  // The frame spans x 10 to 40, so 40 is the smallest screen width allowed.
  AddFrame(30, 20)->SetLeft(10);
  Changes = 0;
  Image.SetWidth(100);
  EXPECT_EQ(Image.Width(), 100);
  EXPECT_EQ(Changes, 1);
  // 5 is below 40, and -1 and 70000 are out of range; each ends at 40, and only the first actually
  // changes the width, giving two notifications in all.
  for (int v : {5, -1, 70000}) {
    Image.SetWidth(v);
    EXPECT_EQ(Image.Width(), 40) << v;
  }
  EXPECT_EQ(Changes, 2);  // only the first of them changed anything
  // Height 0 is raised to the frame's height of 20.
  Image.SetHeight(0);
  EXPECT_EQ(Image.Height(), 20);
}

TEST_F(GIFModel, PackMovesTheOnlyFramesColorsToTheGlobalMap) {
  TGIFFrame* frame = AddFrame(2, 2);
  FillMap(frame->ColorMap(), 4);
  frame->ColorMap()->SetOptimized(true);
  Changes = 0;
  // With a single frame, the test shows its four local colours and sort flag moving to the global
  // map and the local map being emptied.
  Image.SetBackgroundColorIndex(2);  // runs Pack
  EXPECT_EQ(Image.BackgroundColorIndex(), 2);
  EXPECT_EQ(Image.GlobalColorMap()->Count(), 4);
  EXPECT_TRUE(Image.GlobalColorMap()->Optimized());
  EXPECT_EQ(frame->ColorMap()->Count(), 0);
  EXPECT_GE(Changes, 1);

  // Equal values do nothing.
  Changes = 0;
  // Setting values equal to the current ones fires no OnChange.
  Image.SetBackgroundColorIndex(2);
  Image.SetAspectRatio(0);
  Image.SetBackgroundColor(Image.GlobalColorMap()->Colors(2));
  EXPECT_EQ(Changes, 0);

  // With two frames nothing moves.
  TGIFImage two;
  auto* a = new TGIFFrame(&two);
  new TGIFFrame(&two);
  a->ColorMap()->Add(clWhite);
  // With two frames Pack leaves the local colours where they are.
  two.Pack();
  EXPECT_EQ(two.GlobalColorMap()->Count(), 0);
  EXPECT_EQ(a->ColorMap()->Count(), 1);
}

TEST_F(GIFModel, BackgroundColorOnAnImageWithoutGlobalColorsAddsIt) {
  // The colour is appended to the empty global map, so it becomes entry 0.
  Image.SetBackgroundColor(RGBColor(7, 8, 9));
  EXPECT_EQ(Image.GlobalColorMap()->Count(), 1);
  EXPECT_EQ(Image.BackgroundColor(), RGBColor(7, 8, 9));
}

TEST_F(GIFModel, ImageClearFreesFramesAndResetsTheScreen) {
  int freed = 0;
  // Each of the three frames gets one counted extension, so the count proves their extensions were
  // freed along with the frames.
  for (int i = 0; i < 3; ++i) new TCountedExtension(AddFrame(10 + i, 5), &freed);
  FillMap(Image.GlobalColorMap(), 4);
  Image.Header()->Prepare();
  Changes = 0;
  Image.Clear();
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(Image.Images()->Count(), 0);
  EXPECT_EQ(Image.GlobalColorMap()->Count(), 0);
  EXPECT_EQ(Image.Width(), 0);
  EXPECT_EQ(Image.Height(), 0);
  // Clear restores the default packed byte 0x77 as well as the size and global colours, with
  // exactly one OnChange, and marks the image modified.
  EXPECT_EQ(Image.Header()->LogicalScreenDescriptor().PackedFields, 0x77);
  EXPECT_EQ(Changes, 1);
  EXPECT_TRUE(Image.Modified());
}

TEST_F(GIFModel, DeletingItemsTakesThemOutOfTheirLists) {
  TGIFFrame* a = AddFrame(1, 1);
  TGIFFrame* b = AddFrame(1, 1);
  TGIFFrame* c = AddFrame(1, 1);
  int freed = 0;
  new TCountedExtension(b, &freed);
  new TCountedExtension(b, &freed);
  // Deleting a frame directly frees its two extensions and takes the frame out of its image's
  // list.
  delete b;
  EXPECT_EQ(freed, 2);
  ASSERT_EQ(Image.Images()->Count(), 2);
  EXPECT_EQ(Image.Images()->Frames(0), a);
  EXPECT_EQ(Image.Images()->Frames(1), c);

  // Images Delete frees the entry's frame, leaving c as the only one.
  Image.Images()->Delete(0);
  ASSERT_EQ(Image.Images()->Count(), 1);
  EXPECT_EQ(Image.Images()->First(), c);

  // Remove does not free; the frame can then be deleted on its own.
  EXPECT_EQ(Image.Images()->Remove(c), 0);
  EXPECT_EQ(Image.Images()->Remove(c), -1);
  EXPECT_EQ(Image.Images()->Count(), 0);
  delete c;
}

TEST_F(GIFModel, ListOperations) {
  TGIFFrame* a = AddFrame(1, 1);
  TGIFFrame* b = AddFrame(1, 1);
  TGIFFrame* c = AddFrame(1, 1);
  TGIFImageList* list = Image.Images();
  // Add of a listed frame returns its current index and adds no second entry.
  EXPECT_EQ(list->Add(b), 1);  // already there: nothing changes
  EXPECT_EQ(list->Count(), 3);
  // Exchange gives [c, b, a]; Move(0, 2) then takes c out and reinserts it at index 2, giving [b,
  // a, c].
  list->Exchange(0, 2);
  EXPECT_EQ(list->First(), c);
  EXPECT_EQ(list->Last(), a);
  list->Move(0, 2);
  EXPECT_EQ(list->Frames(0), b);
  EXPECT_EQ(list->Frames(2), c);
  EXPECT_EQ(list->IndexOf(a), 1);
  // Indices outside 0..Count-1 raise EListError for Items and Delete; Insert at index 4 is past
  // Count and raises too, while Insert at Count itself is allowed.
  for (int bad : {-1, 3}) {
    EXPECT_THROW(list->Items(bad), EListError);
    EXPECT_THROW(list->Delete(bad), EListError);
  }
  EXPECT_THROW(list->Insert(4, a), EListError);
  EXPECT_EQ(list->Count(), 3);
}

TEST_F(GIFModel, AnItemListedSeveralTimesIsFreedOnce) {
  TGIFFrame* a = AddFrame(1, 1);
  TGIFFrame* b = AddFrame(1, 1);
  // After Insert the list is [a, b, a], and SetItems makes it [a, a, a]: b is no longer listed but
  // is not freed.
  Image.Images()->Insert(2, a);
  Image.Images()->SetItems(1, a);
  ASSERT_EQ(Image.Images()->Count(), 3);
  // Deleting entry 0 frees a, and a's destructor removes its other two entries as well.
  Image.Images()->Delete(0);  // frees a, which takes its other entries with it
  EXPECT_EQ(Image.Images()->Count(), 0);
  delete b;  // SetItems freed nothing
}

// Clearing frees from the front, one item at a time, and each item is freed while the ones after
// it are still listed (the destructor of a block may look at its frame's list).
TEST_F(GIFModel, ClearFreesFromTheFrontWithTheRestStillListed) {
  // Records, as it is destroyed, how many blocks its frame still lists.
  class TWitness : public TGIFAppExtNSLoop {
   public:
    TWitness(TGIFFrame* AFrame, std::vector<int>* Seen) : TGIFAppExtNSLoop(AFrame), FSeen(Seen) {}
    ~TWitness() override { FSeen->push_back(Frame()->Extensions()->Count()); }

   private:
    std::vector<int>* FSeen;
  };
  std::vector<int> seen;
  TGIFFrame* frame = AddFrame(1, 1);
  // Seventy blocks on one frame; each block added through its constructor joins the same list.
  for (int i = 0; i < 70; ++i) new TWitness(frame, &seen);
  frame->Extensions()->Clear();
  ASSERT_EQ(seen.size(), 70u);
  // The i-th block freed sees 69 - i others, so each block is already out of the list when freed
  // while all those after it remain.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(seen[size_t(i)], 69 - i) << i;
  EXPECT_EQ(frame->Extensions()->Count(), 0);
}

// Every list operation, at random, on a list long enough to be emptied from both ends, against a
// plain vector: entries of frames listed several times, frames of another image (which this list
// does not own) and frames deleted on their own.
TEST_F(GIFModel, ListOperationsAgreeWithAPlainList) {
  // Frames of another image, which it owns and frees; this list may hold entries for them but must
  // never free them.
  TGIFImage other;
  std::vector<TGIFItem*> foreign;
  for (int i = 0; i < 3; ++i) foreign.push_back(new TGIFFrame(&other));
  TGIFImageList* list = Image.Images();
  std::vector<TGIFItem*> expected;
  // drop removes every entry of an item from the expected list, matching what freeing an owned
  // frame does.
  auto drop = [&](TGIFItem* Item) { std::erase(expected, Item); };
  auto owned = [&](TGIFItem* Item) {
    return std::find(foreign.begin(), foreign.end(), Item) == foreign.end();
  };
  // After each step the whole list must equal the vector, and IndexOf must give the first position
  // of the front item and of a foreign frame, or -1.
  auto check = [&](int Step) {
    ASSERT_EQ(std::vector<TGIFItem*>(list->List().begin(), list->List().end()), expected)
        << "step " << Step;
    for (TGIFItem* item : {expected.empty() ? nullptr : expected.front(), foreign[0]}) {
      if (!item) continue;
      auto at = std::find(expected.begin(), expected.end(), item);
      ASSERT_EQ(list->IndexOf(item), at == expected.end() ? -1 : int(at - expected.begin()));
    }
  };
  // A fixed seed makes the same sequence of operations run every time.
  std::mt19937 rng(11);
  auto pick = [&](size_t N) { return int(rng() % N); };
  for (int i = 0; i < 200; ++i) expected.push_back(new TGIFFrame(&Image));
  for (int step = 0; step < 3000; ++step) {
    const int count = int(expected.size());
    // On an empty list only op 0 (append) can run, because every other op picks an existing index.
    const int op = count == 0 ? 0 : pick(11);
    if (op <= 2) {  // a new frame joins at the end
      expected.push_back(new TGIFFrame(&Image));
    } else if (op == 3) {  // listed once more, or a foreign frame listed
      TGIFItem* item = pick(3) == 0 ? foreign[size_t(pick(3))] : expected[size_t(pick(count))];
      const int at = pick(size_t(count) + 1);
      list->Insert(at, item);
      expected.insert(expected.begin() + at, item);
    } else if (op == 4) {  // Delete frees an owned frame, which takes its other entries along
      const int at = pick(size_t(count));
      TGIFItem* item = expected[size_t(at)];
      // Deleting a foreign entry would free a frame this list does not own, so that step is
      // skipped, along with its check.
      if (!owned(item)) continue;
      list->Delete(at);
      drop(item);
    } else if (op == 5) {  // deleted on its own, near either end or anywhere
      const int at = pick(3) == 0 ? 0 : pick(3) == 0 ? count - 1 : pick(size_t(count));
      TGIFItem* item = expected[size_t(at)];
      if (!owned(item)) continue;
      // A directly deleted frame must remove all of its own entries from the list.
      delete item;
      drop(item);
    } else if (op == 6) {  // Remove takes out the first entry only
      TGIFItem* item = expected[size_t(pick(size_t(count)))];
      auto first = std::find(expected.begin(), expected.end(), item);
      EXPECT_EQ(list->Remove(item), int(first - expected.begin()));
      expected.erase(first);
      // A frame no longer listed anywhere is freed here; otherwise it would never be freed by the
      // list.
      if (owned(item) && std::find(expected.begin(), expected.end(), item) == expected.end())
        delete item;  // no longer listed: freed here, touching no list
    } else if (op == 7) {
      // Exchange of an index with itself is a valid case and must change nothing.
      const int a = pick(size_t(count)), b = pick(size_t(count));
      list->Exchange(a, b);
      std::swap(expected[size_t(a)], expected[size_t(b)]);
    } else if (op == 8) {
      const int from = pick(size_t(count)), to = pick(size_t(count));
      list->Move(from, to);
      TGIFItem* item = expected[size_t(from)];
      expected.erase(expected.begin() + from);
      expected.insert(expected.begin() + to, item);
    } else if (op == 9) {  // SetItems puts an entry of a listed frame in another's place
      const int at = pick(size_t(count));
      TGIFItem* old = expected[size_t(at)];
      TGIFItem* item = expected[size_t(pick(size_t(count)))];
      // Overwriting the only entry of an owned frame would leave it unlisted and unfreed, since
      // SetItems frees nothing, so that case is skipped.
      if (owned(old) && std::count(expected.begin(), expected.end(), old) == 1) continue;
      list->SetItems(at, item);
      expected[size_t(at)] = item;
    } else {  // Add of a listed item changes nothing
      // Add of an item already listed returns the index of its first entry.
      TGIFItem* item = expected[size_t(pick(size_t(count)))];
      EXPECT_EQ(list->Add(item),
                int(std::find(expected.begin(), expected.end(), item) - expected.begin()));
    }
    check(step);
  }
  // Emptied from the front mostly, as Clear does, and from the back.
  for (int step = 0; !expected.empty(); ++step) {
    // The drain takes the front three times in four on average, as Clear does, and otherwise the
    // back.
    TGIFItem* item = pick(4) == 0 ? expected.back() : expected.front();
    // An owned frame removes all its entries when deleted; a foreign one needs one Remove per
    // entry until Remove returns -1.
    if (owned(item))
      delete item;
    else
      while (list->Remove(item) >= 0) {
      }
    drop(item);
    // Drain steps are checked under non-positive numbers, keeping them apart from the random steps
    // in failure messages.
    check(-step);
  }
}

// A failed allocation says that memory ran out, not "storage", which reads as a full disk.
TEST(GIFModelOwnership, OutOfMemorySaysMemory) {
  // Only EOutOfMemory is caught, so any other exception fails the test.
  auto messageOf = [](const std::function<void()>& F) -> std::string {
    try {
      F();
    } catch (const EOutOfMemory& e) {
      return e.what();
    }
    return "<no EOutOfMemory>";
  };
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf32bit);
  // The message must name the requested pixel size; this request is expected to fail in the
  // parent, before any limit is set.
  EXPECT_EQ(messageOf([&] { bitmap.SetSize(2000000, 1); }),
            "Out of memory for a bitmap of 2000000 x 1 pixels");
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer ends the process on a failed allocation, so the child's checks cannot
  // run.
  GTEST_SKIP() << "the address sanitizer ends the process on a failed allocation";
#else
  // In a child whose address space leaves no room for the allocation.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    // The first field of /proc/self/statm is the total program size in pages, which gives the
    // current address space size.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit limit{};
    // The cap is the current size plus 256 << 20 bytes (256 MiB), far less than 40000 x 40000 =
    // 1600000000 bytes of pixels.
    limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (256 << 20);
    // Exit status 2 means the limit could not be read or set; the parent expects 0.
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    TGIFImage image;
    auto* frame = new TGIFFrame(&image);
    // The bitmap copied into the child keeps pf32bit, so 30000 x 30000 also cannot fit under the
    // cap.
    const bool ok = messageOf([&] { frame->ApplyBounds(0, 0, 40000, 40000); }) ==
                        "Out of memory for 1600000000 bytes of frame pixels" &&
                    messageOf([&] { bitmap.SetSize(30000, 30000); }) ==
                        "Out of memory for a bitmap of 30000 x 30000 pixels";
    // _exit ends the child without running test-framework or static destructors, so only the exit
    // status reports.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // The parent requires a normal exit with status 0, meaning both messages matched.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(GIFModelOwnership, DestroyingAPopulatedImageFreesEverything) {
  int freed = 0;
  {
    // The block scope destroys the image, which must free its frames and through them each frame's
    // extensions.
    TGIFImage image;
    for (int i = 0; i < 4; ++i) {
      auto* frame = new TGIFFrame(&image);
      frame->SetWidth(16);
      frame->SetHeight(16);
      frame->ColorMap()->Add(clWhite);
      new TGIFGraphicControlExtension(frame);
      new TCountedExtension(frame, &freed);
    }
    image.GlobalColorMap()->Add(clBlack);
  }
  // Only the four counted extensions are counted here; frames, maps and GCEs are covered by the
  // leak checker.
  EXPECT_EQ(freed, 4);  // leaks of the rest show under the leak checker
}

}  // namespace
