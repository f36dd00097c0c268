/*
 * Checks that the GIF writer emits exact bytes for a TGIFImage model. Each test builds an image
 * from frames, colour maps and extensions, and calls Save to write it to a memory stream. It then
 * checks bytes at fixed offsets and usually reads the file back with giflib through
 * ExpectDecodesToModel. Offsets such as 13 (after the signature and screen descriptor) and 13 + 10
 * (after an image descriptor) recur throughout. Further tests record the OnProgress callback,
 * catch error messages with ErrorOf, watch the modified flag, and save into streams that accept
 * only part of the bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gif/gif_model.h"
#include "gif/giflib_decode.h"
#include "gif/lzw.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using giflibdecode::ExpectDecodesToModel;

// Any exception from SaveToStream passes straight through, which is what the tests wrapped in
// ErrorOf rely on.
Bytes Save(TGIFImage& Image) {
  TMemoryStream stream;
  Image.SaveToStream(stream);
  return stream.Bytes();
}

TColor ColorOf(int i) {
  // Red is i, green is 255 - i and blue is the low byte of i * 37, so every index below 256 gets a
  // distinct colour. For example, ColorOf(0) is 00 FF 00 and ColorOf(255) is FF 00 DB (255 * 37 =
  // 9435, low byte 0xDB), the first and last table entries the tests expect.
  return RGBColor(uint8_t(i), uint8_t(255 - i), uint8_t(i * 37));
}

// Pseudo-random but fixed pixel values below Colors, so that the code stream is long and varied.
uint8_t Scrambled(int x, int y, int Colors) {
  // Mixes x and y with multiplies, xor and a shift; the final modulo keeps the result below
  // Colors, which must be at least 1.
  uint32_t v = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
  v ^= v >> 13;
  return uint8_t((v * 2246822519u >> 24) % uint32_t(Colors));
}

// A frame of W x H with Colors local colours and pixels from Pixel (default: scrambled).
TGIFFrame* AddFrame(TGIFImage& Image, int W, int H, int Colors,
                    const std::function<uint8_t(int, int)>& Pixel = nullptr) {
  // The frame is attached to Image through its constructor and is not freed here; the pointer is
  // returned so tests can add extensions or change fields.
  auto* frame = new TGIFFrame(&Image);
  frame->SetWidth(W);
  frame->SetHeight(H);
  // A Colors of 0 adds no local colours, so the frame draws with the global table.
  for (int i = 0; i < Colors; ++i) frame->ColorMap()->Add(ColorOf(i));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      frame->Data()[y * W + x] = Pixel ? Pixel(x, y) : Scrambled(x, y, std::max(Colors, 1));
  return frame;
}

Bytes Slice(const Bytes& B, size_t At, size_t Count) {
  // A range past the end is reported as a test failure and yields an empty vector, so the
  // iterators below never go past the buffer.
  EXPECT_LE(At + Count, B.size());
  if (At + Count > B.size()) return {};
  return Bytes(B.begin() + long(At), B.begin() + long(At + Count));
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes all;
  for (const Bytes& p : Parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Text(const std::string& S) {
  return Bytes(S.begin(), S.end());
}

// Checks an image-data section at At (minimum code size, sub-blocks, terminator): every sub-block
// but the last holds 255 bytes. Returns the offset after the terminator.
size_t SkipImageData(const Bytes& B, size_t At) {
  // At is the LZW minimum code size byte, so the first sub-block length byte is at At + 1.
  size_t i = At + 1;
  bool partialSeen = false;
  // Each length byte is followed by that many data bytes, and a zero length is the block
  // terminator.
  while (i < B.size() && B[i] != 0) {
    EXPECT_FALSE(partialSeen) << "sub-block after a partial one at " << i;
    // Once a block shorter than 255 has been seen, any further non-zero block fails the check on
    // the next pass of the loop.
    if (B[i] < 255) partialSeen = true;
    i += 1 + B[i];
  }
  EXPECT_LT(i, B.size()) << "no terminator";
  return i + 1;
}

using testsupport::ErrorOf;

// One OnProgress call with all its arguments; the defaulted == lets a whole log be compared with
// an expected vector.
struct TProgressRecord {
  TObject* Sender;
  TProgressStage Stage;
  int Percent;
  bool RedrawNow;
  TRect R;
  std::string Msg;
  bool operator==(const TProgressRecord&) const = default;
};

void RecordProgress(TGIFImage& Image, std::vector<TProgressRecord>& Log) {
  // The lambda captures Log by reference, so the vector must outlive every save of Image.
  Image.OnProgress = [&Log](TObject* Sender, TProgressStage Stage, uint8_t Percent, bool Redraw,
                            const TRect& R, const std::string& Msg) {
    // Percent arrives as uint8_t and is widened to int for the comparison.
    Log.push_back({Sender, Stage, Percent, Redraw, R, Msg});
  };
}

// A stream that takes only its first Limit bytes; later writes move fewer bytes or none.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t Limit) : FLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // room is the number of bytes left before FLimit at the current position, clamped to zero.
    // Write returns the smaller count, so the caller sees a short write instead of an error from
    // this stream.
    int64_t room = std::max<int64_t>(0, FLimit - Position());
    return TMemoryStream::Write(Buffer, std::min(Count, room));
  }

 private:
  int64_t FLimit;
};

// Extension introducer, application label and block size 11, followed by the 11 identifier bytes;
// the looping data sub-blocks come after this.
const Bytes kNetscape = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};

// ---------------------------------------------------------------------------------------------
// Whole files byte by byte

TEST(GIFSave, OnePixelFrameIsTheSmallestFile) {
  // One or two colours: the same 1-bit table of two entries, the second padded black when unused.
  for (int colors : {1, 2}) {
    SCOPED_TRACE(colors);
    TGIFImage image;
    AddFrame(image, 1, 1, colors, [](int, int) { return uint8_t(0); });
    // Colour 1 is ColorOf(1) = 01 FE 25. With a single colour, the second entry of the two-entry
    // table is padded black.
    Bytes second = colors == 2 ? Bytes{0x01, 0xFE, 0x25} : Bytes{0, 0, 0};
    // Signature; screen 1 x 1 with packed 0x77 and zero background and aspect bytes; a descriptor
    // at 0,0 of 1 x 1 with packed 0x80 (local table, size field 0, two entries); the table; code
    // size 2 with one 2-byte sub-block and a terminator; trailer 0x3B.
    Bytes expected = Concat({Text("GIF87a"),
                             {0x01, 0x00, 0x01, 0x00, 0x77, 0x00, 0x00},
                             {0x2C, 0, 0, 0, 0, 0x01, 0x00, 0x01, 0x00, 0x80},
                             {0x00, 0xFF, 0x00},
                             second,
                             {0x02, 0x02, 0x44, 0x01, 0x00},
                             {0x3B}});
    Bytes bytes = Save(image);
    EXPECT_EQ(bytes, expected);
    ExpectDecodesToModel(bytes, image);
  }
}

TEST(GIFSave, TwoFrameAnimationLayout) {
  // What the program writes for a two-frame source: no global table, a looping block on frame 0,
  // 256 local colours per frame.
  const int W = 40, H = 30;
  TGIFImage image;
  TGIFFrame* first = AddFrame(image, W, H, 256);
  AddFrame(image, W, H, 256, [](int x, int y) { return Scrambled(y, x, 256); });
  new TGIFAppExtNSLoop(first);
  Bytes b = Save(image);

  // Offsets follow from the layout: the loop extension is 14 + 5 = 19 bytes, so the descriptor
  // starts at 32 and the table at 42. Colour 255 is at 42 + 3 * 255 = 807, and the code size byte
  // is at 42 + 768 = 810.
  EXPECT_EQ(Slice(b, 0, 6), Text("GIF89a"));
  EXPECT_EQ(Slice(b, 6, 4), (Bytes{W, 0, H, 0}));
  EXPECT_EQ(Slice(b, 10, 3), (Bytes{0x77, 0x00, 0x00}));
  EXPECT_EQ(Slice(b, 13, 14), kNetscape);
  // Sub-block of 3 bytes: id 1, a loop count of 0 in little-endian, then the terminator.
  EXPECT_EQ(Slice(b, 27, 5), (Bytes{0x03, 0x01, 0x00, 0x00, 0x00}));
  // 0x87 is the local table flag with size field 7, meaning 2^(7+1) = 256 entries.
  EXPECT_EQ(Slice(b, 32, 10), (Bytes{0x2C, 0, 0, 0, 0, W, 0, H, 0, 0x87}));
  EXPECT_EQ(Slice(b, 42, 3), (Bytes{0x00, 0xFF, 0x00}));   // colour 0
  EXPECT_EQ(Slice(b, 807, 3), (Bytes{0xFF, 0x00, 0xDB}));  // colour 255
  EXPECT_EQ(b[810], 0x08);
  // 40 x 30 = 1200 pixels.
  EXPECT_EQ(b[811], 0xFF) << "1200 varied 8-bit pixels need more than one sub-block";
  size_t second = SkipImageData(b, 810);
  EXPECT_EQ(Slice(b, second, 10), (Bytes{0x2C, 0, 0, 0, 0, W, 0, H, 0, 0x87}));
  // second + 10 + 768 skips the second frame's descriptor and its 256-entry table to reach its
  // code size byte.
  EXPECT_EQ(b[second + 10 + 768], 0x08);
  size_t end = SkipImageData(b, second + 10 + 768);
  ASSERT_EQ(end + 1, b.size()) << "only the trailer follows the last frame";
  EXPECT_EQ(b.back(), 0x3B);

  auto decoded = giflibdecode::Decode(b);
  ASSERT_TRUE(decoded.Ok) << decoded.Error;
  ASSERT_EQ(decoded.Frames.size(), 2u);
  // giflib reports the application extension as two blocks.
  ASSERT_EQ(decoded.Frames[0].Extensions.size(), 2u);  // the identifier block, then its data
  EXPECT_EQ(decoded.Frames[0].Extensions[0].Function, APPLICATION_EXT_FUNC_CODE);
  EXPECT_EQ(decoded.Frames[0].Extensions[1].Bytes, (Bytes{0x01, 0x00, 0x00}));
  EXPECT_TRUE(decoded.Frames[1].Extensions.empty());
  ExpectDecodesToModel(b, image);
}

TEST(GIFSave, LoopingExtensionBytes) {
  struct Case {
    uint16_t Loops;
    uint32_t BufferSize;
    Bytes SubBlocks;
  };
  // The loop count is written little-endian (0x1234 becomes 34 12). A non-zero BufferSize adds a
  // 5-byte sub-block with id 2 and the size in four little-endian bytes (0x01020304 becomes 04 03
  // 02 01); a zero BufferSize writes no such block.
  const Case cases[] = {
      {0, 0, {0x03, 0x01, 0x00, 0x00, 0x00}},
      {0x1234, 0, {0x03, 0x01, 0x34, 0x12, 0x00}},
      {5, 0x01020304, {0x03, 0x01, 0x05, 0x00, 0x05, 0x02, 0x04, 0x03, 0x02, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Loops);
    TGIFImage image;
    TGIFFrame* frame = AddFrame(image, 2, 2, 4);
    auto* loop = new TGIFAppExtNSLoop(frame);
    loop->SetLoops(c.Loops);
    loop->SetBufferSize(c.BufferSize);
    Bytes b = Save(image);
    EXPECT_EQ(Slice(b, 13, 14 + c.SubBlocks.size()), Concat({kNetscape, c.SubBlocks}));
    // The image descriptor must follow the looping block directly.
    EXPECT_EQ(b[13 + 14 + c.SubBlocks.size()], 0x2C);
    ExpectDecodesToModel(b, image);
  }
}

TEST(GIFSave, ExtensionsGoOutInTheOrderTheyWereAttached) {
  TGIFImage image;
  TGIFFrame* frame = AddFrame(image, 3, 2, 8);
  auto* gce = new TGIFGraphicControlExtension(frame);
  gce->SetTransparent(true);
  gce->SetTransparentColorIndex(5);
  gce->SetDisposal(dmBackground);
  gce->SetUserInput(true);
  gce->SetDelay(0x0203);
  new TGIFAppExtNSLoop(frame);
  Bytes b = Save(image);
  // 21 F9 04; packed 0x0B = disposal 2 shifted left by 2 (0x08) | user input 0x02 | transparent
  // 0x01; delay 03 02 little-endian; index 5; terminator.
  EXPECT_EQ(Slice(b, 13, 8), (Bytes{0x21, 0xF9, 0x04, 0x0B, 0x03, 0x02, 0x05, 0x00}));
  EXPECT_EQ(Slice(b, 21, 14), kNetscape);
  // The looping block is 14 + 5 = 19 bytes, so the descriptor starts at 21 + 19.
  EXPECT_EQ(b[21 + 19], 0x2C);
  ExpectDecodesToModel(b, image);
}

// ---------------------------------------------------------------------------------------------
// Version, descriptors and colour tables

TEST(GIFSave, VersionComesFromTheFramesOnly) {
  struct Case {
    const char* Name;
    std::function<void(TGIFImage&, TGIFFrame&)> Setup;
    const char* Version;
  };
  // Only features on frames raise the version to 89a; an aspect ratio or a sorted global map
  // leaves it at 87a.
  const Case cases[] = {
      {"plain frames", [](TGIFImage&, TGIFFrame&) {}, "87a"},
      {"graphic control on a frame",
       [](TGIFImage&, TGIFFrame& f) { new TGIFGraphicControlExtension(&f); }, "89a"},
      {"looping block on a frame", [](TGIFImage&, TGIFFrame& f) { new TGIFAppExtNSLoop(&f); },
       "89a"},
      {"sorted local map", [](TGIFImage&, TGIFFrame& f) { f.ColorMap()->SetOptimized(true); },
       "89a"},
      {"aspect ratio and sorted global map only",
       [](TGIFImage& image, TGIFFrame&) {
         image.Header()->SetAspectRatio(49);
         image.GlobalColorMap()->Add(clWhite);
         image.GlobalColorMap()->SetOptimized(true);
       },
       "87a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TGIFImage image;
    AddFrame(image, 2, 2, 4);
    TGIFFrame* last = AddFrame(image, 2, 2, 4);
    // Setup touches only the second frame, so the version must depend on every frame, not just the
    // first.
    c.Setup(image, *last);
    Bytes b = Save(image);
    EXPECT_EQ(Slice(b, 0, 6), Text(std::string("GIF") + c.Version));
    ExpectDecodesToModel(b, image);
  }
}

TEST(GIFSave, ColourCountsDecideSizeFieldTableLengthAndCodeSize) {
  struct Case {
    int Colors;
    bool Interlace;
    uint8_t Packed;
    size_t TableEntries;
    uint8_t MinCodeSize;
  };
  // Packed is 0x80, plus 0x40 when interlaced, plus a size field one below the bit count; the
  // table has 2^bits entries, and the code size is the bit count but never below 2. For example,
  // 100 colours need 7 bits, giving 0x86, 128 entries and code size 7. 17 interlaced colours need
  // 5 bits, giving 0xC4 and 32 entries.
  const Case cases[] = {
      {1, false, 0x80, 2, 2},     {2, false, 0x80, 2, 2},     {3, false, 0x81, 4, 2},
      {5, false, 0x82, 8, 3},     {100, false, 0x86, 128, 7}, {129, false, 0x87, 256, 8},
      {256, false, 0x87, 256, 8}, {256, true, 0xC7, 256, 8},  {17, true, 0xC4, 32, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Colors << " colours, interlace " << c.Interlace);
    TGIFImage image;
    // Heights around the interlace passes' steps.
    TGIFFrame* frame = AddFrame(image, 7, 13, c.Colors);
    frame->SetInterlaced(c.Interlace);
    Bytes b = Save(image);
    EXPECT_EQ(b[10], 0x77);
    EXPECT_EQ(b[13 + 9], c.Packed);
    // The table starts after the 13-byte header and the 10-byte descriptor.
    const size_t table = 13 + 10;
    for (int i = c.Colors; i < int(c.TableEntries); ++i)
      EXPECT_EQ(Slice(b, table + 3 * size_t(i), 3), (Bytes{0, 0, 0})) << "padding entry " << i;
    EXPECT_EQ(b[table + 3 * c.TableEntries], c.MinCodeSize);
    // After the image data, only the trailer byte may remain.
    EXPECT_EQ(SkipImageData(b, table + 3 * c.TableEntries) + 1, b.size());
    ExpectDecodesToModel(b, image);
  }
}

TEST(GIFSave, PrepareRewritesTheStoredPackedFields) {
  TGIFImage image;
  TGIFFrame* frame = AddFrame(image, 4, 4, 256);
  image.Header()->LogicalScreenDescriptor().PackedFields = 0x00;
  frame->ImageDescriptor().PackedFields = 0x3F;  // bit 4 survives, the rest is recomputed
  frame->ColorMap()->SetOptimized(true);
  Bytes b = Save(image);
  EXPECT_EQ(b[10], 0x77);
  // 0xB7 = local table 0x80 | sorted 0x20 from SetOptimized | 0x10 kept from the stored 0x3F |
  // size field 7.
  EXPECT_EQ(b[13 + 9], 0xB7);
  // Saving also stores the recomputed packed fields back into the model.
  EXPECT_EQ(image.Header()->LogicalScreenDescriptor().PackedFields, 0x77);
  EXPECT_EQ(frame->ImageDescriptor().PackedFields, 0xB7);
}

TEST(GIFSave, FramesWithoutLocalColoursUseTheGlobalTable) {
  // Global map of 4: header packed 0x91 (flag, resolution 1, size 1), a 4-entry global table, a
  // descriptor without a local table and code size 2.
  TGIFImage image;
  for (int i = 0; i < 4; ++i) image.GlobalColorMap()->Add(ColorOf(i * 50));
  AddFrame(image, 5, 3, 0, [](int x, int y) { return uint8_t((x + y) % 4); });
  Bytes b = Save(image);
  EXPECT_EQ(Slice(b, 10, 3), (Bytes{0x91, 0x00, 0x00}));
  EXPECT_EQ(Slice(b, 13, 3), (Bytes{0x00, 0xFF, 0x00}));
  // The descriptor follows the 13-byte header and the 4-entry global table (12 bytes), and has no
  // local table flag; its code size byte is at 25 + 10 = 35.
  EXPECT_EQ(Slice(b, 25, 10), (Bytes{0x2C, 0, 0, 0, 0, 5, 0, 3, 0, 0x00}));
  EXPECT_EQ(b[35], 0x02);
  ExpectDecodesToModel(b, image);

  // Another frame with 256 local colours widens the image, and with it the code size of the
  // frame that has none.
  AddFrame(image, 5, 3, 256);
  b = Save(image);
  // The first frame's code size becomes 8, even though its own pixels are unchanged.
  EXPECT_EQ(b[35], 0x08);
  ExpectDecodesToModel(b, image);
}

TEST(GIFSave, WithoutAnyColoursOnlyIndicesBelowTwoToTheBitsAreWritten) {
  struct Case {
    int GlobalColors;
    uint8_t Pixel;
    bool Saves;
  };
  // 3 global colours make 2 bits, so index 3 is still accepted; no colours at all leave index 0.
  const Case cases[] = {{3, 3, true}, {3, 4, false}, {0, 0, true}, {0, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.GlobalColors << " global colours, pixel " << int(c.Pixel));
    TGIFImage image;
    for (int i = 0; i < c.GlobalColors; ++i) image.GlobalColorMap()->Add(ColorOf(i));
    AddFrame(image, 2, 2, 0, [&](int x, int y) { return x == 1 && y == 1 ? c.Pixel : 0; });
    if (c.Saves) {
      Bytes b = Save(image);
      auto decoded = giflibdecode::Decode(b);
      ASSERT_TRUE(decoded.Ok) << decoded.Error;
      EXPECT_EQ(decoded.Frames.at(0).Pixels, (Bytes{0, 0, 0, c.Pixel}));
    } else {
      // The save throws with this message instead of writing the out-of-range index.
      EXPECT_EQ(ErrorOf([&] { Save(image); }), "Color not in color table");
    }
  }
}

TEST(GIFSave, EmptyFramesContributeOnlyTheirExtensions) {
  // Three ways to make a frame empty: zero width, zero height, or freed pixel data.
  const std::function<void(TGIFFrame&)> makeEmpty[] = {
      [](TGIFFrame& f) { f.SetWidth(0); },
      [](TGIFFrame& f) { f.SetHeight(0); },
      [](TGIFFrame& f) { f.FreeData(); },
  };
  for (const auto& empty : makeEmpty) {
    TGIFImage image;
    TGIFFrame* frame = AddFrame(image, 4, 4, 4);
    empty(*frame);
    new TGIFGraphicControlExtension(frame);
    ASSERT_TRUE(frame->Empty());
    Bytes b = Save(image);
    // The header still has the 4 x 4 screen and packed 0x77, and the graphic control block makes
    // it 89a, but no descriptor, table or image data follows before the trailer.
    EXPECT_EQ(
        b,
        Concat(
            {Text("GIF89a"), {4, 0, 4, 0, 0x77, 0, 0}, {0x21, 0xF9, 0x04, 0, 0, 0, 0, 0}, {0x3B}}));

    // Between two full frames it adds its block and nothing else.
    TGIFImage three;
    AddFrame(three, 4, 4, 4);
    TGIFFrame* middle = AddFrame(three, 4, 4, 4);
    AddFrame(three, 4, 4, 4);
    empty(*middle);
    Bytes withEmpty = Save(three);
    three.Images()->Delete(1);
    // The middle frame has no extensions, so removing it must leave the file size unchanged.
    EXPECT_EQ(withEmpty.size(), Save(three).size());
  }
}

// ---------------------------------------------------------------------------------------------
// Progress, errors and the save as a whole

TEST(GIFSave, ProgressReportsEachFrameRoundedToTheNearestPercent) {
  struct Case {
    int Frames;
    std::vector<int> Running;
  };
  // Each running step is (frame index + 1) / count as a percent, rounded. For example, 2/3 is 66.7
  // and gives 67, and 1/8 is 12.5 and gives 13.
  const Case cases[] = {{1, {100}},
                        {3, {33, 67, 100}},
                        {8, {13, 25, 38, 50, 63, 75, 88, 100}}};  // halves away from zero
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Frames);
    TGIFImage image;
    for (int i = 0; i < c.Frames; ++i) AddFrame(image, 2, 2, 2);
    std::vector<TProgressRecord> log;
    RecordProgress(image, log);
    Save(image);
    // Starting and ending are sent with the image as Sender, and each running step with Images();
    // only the ending asks for a redraw.
    std::vector<TProgressRecord> expected{{&image, psStarting, 0, false, {}, "Saving"}};
    for (int p : c.Running) expected.push_back({image.Images(), psRunning, p, false, {}, "Saving"});
    expected.push_back({&image, psEnding, 100, true, {}, "Saving"});
    EXPECT_EQ(log, expected);
  }
}

TEST(GIFSave, AnImageWithoutFramesWritesNothing) {
  TGIFImage image;
  image.Header()->SetWidth(10);
  std::vector<TProgressRecord> log;
  RecordProgress(image, log);
  TMemoryStream stream;
  // The check happens before anything is written, so the stream stays empty and the ending reports
  // 0 percent.
  EXPECT_EQ(ErrorOf([&] { image.SaveToStream(stream); }), "Cannot save empty GIF");
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(log, (std::vector<TProgressRecord>{{&image, psStarting, 0, false, {}, "Saving"},
                                               {&image, psEnding, 0, true, {}, "Saving"}}));
}

TEST(GIFSave, ColourOutsideTheTableStopsTheSaveWhereItIs) {
  const int W = 64, H = 64;
  auto build = [&](TGIFImage& image, uint8_t LastPixel) {
    AddFrame(image, W, H, 16);
    AddFrame(image, W, H, 16, [&](int x, int y) {
      return x == W - 1 && y == H - 1 ? LastPixel : Scrambled(x, y, 16);
    });
  };
  TGIFImage good;
  build(good, 0);
  Bytes complete = Save(good);

  TGIFImage bad;
  build(bad, 0);
  Save(bad);  // clears the modified flag, so that the failed save can be seen to leave it set
  // 16 is one past the last index of a 16-colour table, and it is placed at the very last pixel so
  // most of the frame is coded first.
  bad.Images()->Frames(1)->Data()[W * H - 1] = 16;
  bad.Changed(nullptr);
  std::vector<TProgressRecord> log;
  RecordProgress(bad, log);
  TMemoryStream stream;
  EXPECT_EQ(ErrorOf([&] { bad.SaveToStream(stream); }), "Color not in color table");
  // Everything up to the second frame's code size is in the stream, and the code stream made
  // before the bad pixel is there too, without terminator or trailer.
  size_t secondData = SkipImageData(complete, 13 + 10 + 48) + 10 + 48;
  const Bytes& partial = stream.Bytes();
  // The 256 bytes beyond the code size byte show that part of the second code stream reached the
  // stream before the error.
  ASSERT_GT(partial.size(), secondData + 256);
  EXPECT_LT(partial.size(), complete.size());
  EXPECT_EQ(Slice(partial, 0, secondData + 256), Slice(complete, 0, secondData + 256));
  EXPECT_TRUE(bad.Modified());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (TProgressRecord{&bad, psEnding, 0, true, {}, "Saving"}));
  // The running report is sent after each finished frame, so the failing second frame adds none.
  EXPECT_EQ(log.size(), 3u) << "starting, the first frame, ending";
}

TEST(GIFSave, SavingTwiceGivesTheSameBytesAndClearsTheModifiedFlag) {
  TGIFImage image;
  TGIFFrame* frame = AddFrame(image, 33, 17, 200);
  new TGIFAppExtNSLoop(frame);
  AddFrame(image, 20, 20, 3)->SetInterlaced(true);
  EXPECT_TRUE(image.Modified());
  Bytes first = Save(image);
  EXPECT_FALSE(image.Modified());
  EXPECT_EQ(Save(image), first);
  ExpectDecodesToModel(first, image);
}

TEST(GIFSave, EveryShortWriteFailsTheSave) {
  TGIFImage image;
  TGIFFrame* frame = AddFrame(image, 30, 30, 256);
  new TGIFGraphicControlExtension(frame);
  new TGIFAppExtNSLoop(frame);
  // A global colour puts a global table into the bytes that every truncation length is tried
  // against.
  image.GlobalColorMap()->Add(clWhite);
  Bytes complete = Save(image);
  // Each limit from 0 bytes up to one byte short of the full file is tried.
  for (size_t limit = 0; limit < complete.size(); ++limit) {
    TShortStream stream{int64_t(limit)};
    try {
      image.SaveToStream(stream);
      ADD_FAILURE() << "a stream that took only " << limit << " of " << complete.size()
                    << " bytes was reported saved";
    } catch (const EWriteError&) {
    }
  }
}

TEST(GIFSave, PixelsSmallerThanTheDescriptorAreRefused) {
  TGIFImage image;
  TGIFFrame* frame = AddFrame(image, 4, 4, 4);
  frame->ImageDescriptor().Width = 200;
  frame->ImageDescriptor().Height = 100;
  TMemoryStream stream;
  // 4 x 4 gives the 16 bytes named in the message.
  EXPECT_EQ(ErrorOf([&] { image.SaveToStream(stream); }),
            "Frame has 16 bytes of pixel data for a 200 x 100 image");
}

TEST(GIFSave, SaveToFileReplacesTheFile) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "out.gif").string();
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(100000, 'x');
  }
  TGIFImage image;
  AddFrame(image, 10, 10, 7);
  image.SaveToFile(path);
  std::ifstream in(path, std::ios::binary);
  Bytes onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(onDisk, Save(image));

  // A failed save keeps what was written, in a closed file.
  image.Images()->Frames(0)->Data()[0] = 7;
  EXPECT_EQ(ErrorOf([&] { image.SaveToFile(path); }), "Color not in color table");
  // Header 13, descriptor 10, an 8-entry table for 7 colours (24 bytes) and the code size byte;
  // the earlier 100000 bytes are gone.
  EXPECT_EQ(std::filesystem::file_size(path), 13u + 10 + 24 + 1);

  const std::string missing = (dir.path() / "no-such-folder" / "out.gif").string();
  std::string error = ErrorOf([&] { image.SaveToFile(missing); });
  // The error names the path, and no file is created in the missing folder.
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace

TEST(GIFSave, RecordsAroundImageDataCodedElsewhereMakeTheSameFile) {
  // A writer that codes the image data itself asks the model for the header, each frame's records
  // (a frame without pixels) and the trailer: the pieces put together are the model's own save,
  // whatever table the frame draws with, and the header takes the version it is given.
  struct Case {
    const char* Name;
    int GlobalColors, LocalColors;
    bool Control;
  };
  const Case cases[] = {{"local table, graphic control", 0, 5, true},
                        {"global table of one colour", 1, 0, false},
                        {"global and local tables", 256, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Pixels must index the table the frame draws with: the local one if it has colours, otherwise
    // the global one.
    const int colors = c.LocalColors ? c.LocalColors : c.GlobalColors;
    Bytes pieces, whole;
    // The first pass saves the model whole; the second builds the same file from the separate
    // pieces.
    for (const bool withPixels : {true, false}) {
      TGIFImage image;
      image.SetWidth(9);
      image.SetHeight(7);
      for (int i = 0; i < c.GlobalColors; ++i) image.GlobalColorMap()->Add(ColorOf(i));
      auto* frame = new TGIFFrame(&image);
      for (int i = 0; i < c.LocalColors; ++i) frame->ColorMap()->Add(ColorOf(i));
      if (c.Control) {
        auto* gce = new TGIFGraphicControlExtension(frame);
        gce->SetDelay(7);
        gce->SetDisposal(dmBackground);
      }
      Bytes pixels(24);
      // 24 pixels in rows of 6, making 4 rows, to match the 6 x 4 bounds below.
      for (int p = 0; p < 24; ++p) pixels[size_t(p)] = Scrambled(p % 6, p / 6, colors);
      if (withPixels) {
        frame->ApplyBounds(2, 3, 6, 4);
        std::copy(pixels.begin(), pixels.end(), frame->Data());
        whole = Save(image);
        continue;
      }
      // Unlike ApplyBounds, this sets the descriptor bounds without giving the frame pixel
      // storage, as the DataSize check confirms.
      frame->ApplyRecordBounds(2, 3, 6, 4);
      EXPECT_EQ(frame->DataSize(), 0);
      EXPECT_EQ(frame->CodeSize(), std::max(2, TGIFColorMap::BitsPerPixelOfCount(colors)));
      TMemoryStream stream;
      // The version is passed explicitly: 89a only when the frame carries a graphic control block,
      // matching what a whole save chooses.
      image.Header()->SaveToStream(stream, c.Control ? gv89a : gv87a);
      frame->SaveRecordsToStream(stream);
      // Codes the 24 pixels as a non-interlaced 6 x 4 block straight into the stream, after the
      // frame's records.
      TLZWEncoder().Compress(stream, uint8_t(frame->CodeSize()), 6, 4, false, pixels.data(), 256);
      const uint8_t trailer = kGIFTrailer;
      stream.WriteBuffer(&trailer, 1);
      pieces = stream.Bytes();
    }
    EXPECT_EQ(pieces, whole);
  }
}
