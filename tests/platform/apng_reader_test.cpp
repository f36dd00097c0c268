// The APNG reader: Pillow's APNG conformance files, composition (dispose, blend, regions, the
// default image) on files written here and by apngasm, the files it refuses, its saved states and
// its limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/apng_reader.h"
#include "platform/imaging.h"
#include "support/apng_fixtures.h"
#include "support/test_support.h"

// The process environment, handed to posix_spawnp so the spawned tool sees the same environment as
// the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::MakeApng;
using testsupport::SolidFrame;
using testsupport::TApngFixture;
using testsupport::TApngFrameFixture;
using testsupport::TPngChunk;

// Opaque colours as 0xAARRGGBB, the form that PixelAt returns.
constexpr uint32_t kGreen = 0xFF00FF00, kRed = 0xFFFF0000, kBlue = 0xFF0000FF;

// The pixel at X, Y of the current frame, as 0xAARRGGBB.
uint32_t PixelAt(const IFrameSource& S, uint32_t X, uint32_t Y) {
  // Frame rows are Width pixels of 4 bytes with no padding, stored B, G, R, A. These are
  // reassembled into 0xAARRGGBB: bytes {0x00, 0xFF, 0x00, 0xFF} give 0xFF00FF00, which is kGreen.
  const uint8_t* p = S.FrameBits() + (size_t(Y) * S.Width() + X) * 4;
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Copies the whole current frame as 32-bit values. On a little-endian host each B, G, R, A
// quadruple reads as 0xAARRGGBB, so the values match PixelAt.
std::vector<uint32_t> FramePixels(const IFrameSource& S) {
  std::vector<uint32_t> out(size_t(S.Width()) * S.Height());
  std::memcpy(out.data(), S.FrameBits(), out.size() * 4);
  return out;
}

// Every pixel of no alpha is 0 in every byte.
bool TransparentIsZero(const IFrameSource& S) {
  // A pixel with zero alpha but any colour bit set fails the check: transparent pixels must be
  // zero in all four bytes.
  for (uint32_t p : FramePixels(S))
    if ((p >> 24) == 0 && p != 0) return false;
  return true;
}

// Failures compare these strings, so both sides print as eight hex digits instead of decimal.
std::string Hex(uint32_t V) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", V);
  return b;
}

// ---------------------------------------------------------------------------------------------
// Pillow's APNG files. Where Pillow's reading departs from the format, the format holds: Pillow
// pastes a frame of blend "over" with its alpha as a mask, so an opaque canvas under a
// half-transparent frame turns half transparent; the format's "over" keeps it opaque (as apngdis
// composes it). Those four files say what Pillow shows beside the value expected.

constexpr int32_t kAnyLoop = INT32_MIN;

// One expected outcome per file. Refused is None when the file must load. At0 and At64 are checked
// on the last frame; At64 is sampled at (64 % width, 32 % height). A Loop of kAnyLoop and an empty
// Durations leave those values unchecked.
struct TConformance {
  const char* File;
  TFailureKind Refused;  // None: read
  uint32_t Frames = 0;
  uint32_t At0 = 0, At64 = 0;  // the last frame's pixels at (0, 0) and (64, 32)
  int32_t Loop = kAnyLoop;
  std::vector<TFrameDuration> Durations = {};
};

// The test requires one row for every .png in the set, so adding a file to the set needs a row
// here.
const TConformance kConformance[] = {
    {"blend_op_over.png", TFailureKind::None, 2, kGreen, kGreen, -1},
    // Pillow: (0, 255, 0, 97) at (0, 0).
    {"blend_op_over_near_transparent.png", TFailureKind::None, 128, kGreen, kGreen},
    {"blend_op_source_near_transparent.png", TFailureKind::None, 2, 0x0200FF00, 0x0200FF00},
    {"blend_op_source_solid.png", TFailureKind::None, 2, kGreen, kGreen},
    {"blend_op_source_transparent.png", TFailureKind::None, 2, 0, 0},
    {"chunk_actl_after_idat.png", TFailureKind::StillImage},
    {"chunk_multi_actl.png", TFailureKind::StillImage},
    {"chunk_no_actl.png", TFailureKind::StillImage},
    {"chunk_no_fctl.png", TFailureKind::Damaged},
    {"chunk_no_fdat.png", TFailureKind::Damaged},
    {"chunk_repeat_fctl.png", TFailureKind::Damaged},
    {"delay.png",
     TFailureKind::None,
     4,
     0xFFFFFF00,
     0xFFFFFF00,
     0,
     {{50, 100}, {100, 100}, {10000, 20000}, {1, 1}}},
    {"delay_round.png", TFailureKind::None, 2, 0xFFFFFF00, 0xFFFFFF00, 0, {{1, 2}, {1, 1}}},
    {"delay_short_max.png",
     TFailureKind::None,
     2,
     0xFFFFFF00,
     0xFFFFFF00,
     0,
     {{32767, 65534}, {65535, 65535}}},
    // A denominator of 0 is kept as written; it means 100.
    {"delay_zero_denom.png",
     TFailureKind::None,
     2,
     0xFFFFFF00,
     0xFFFFFF00,
     0,
     {{50, 0}, {1000, 1000}}},
    {"delay_zero_numer.png",
     TFailureKind::None,
     4,
     0xFFFFFF00,
     0xFFFFFF00,
     0,
     {{0, 100}, {0, 0}, {500, 1000}, {1000, 1000}}},
    {"different_durations.png",
     TFailureKind::None,
     2,
     0xFF37946E,
     0xFF37946E,
     0,
     {{16384, 4096}, {16384, 16384}}},
    {"dispose_op_background.png", TFailureKind::None, 3, 0, 0},
    {"dispose_op_background_before_region.png", TFailureKind::None, 2, 0, 0},
    {"dispose_op_background_final.png", TFailureKind::None, 2, kGreen, kGreen},
    {"dispose_op_background_p_mode.png", TFailureKind::None, 1, kRed, kRed},
    {"dispose_op_background_region.png", TFailureKind::None, 3, kBlue, 0},
    {"dispose_op_none.png", TFailureKind::None, 3, kGreen, kGreen},
    {"dispose_op_none_region.png", TFailureKind::None, 3, kGreen, kGreen},
    {"dispose_op_previous.png", TFailureKind::None, 3, kGreen, kGreen},
    {"dispose_op_previous_final.png", TFailureKind::None, 2, kGreen, kGreen},
    {"dispose_op_previous_first.png", TFailureKind::None, 2, 0, 0},
    {"dispose_op_previous_frame.png", TFailureKind::None, 3, kRed, kGreen},
    {"dispose_op_previous_region.png", TFailureKind::None, 3, kGreen, kGreen},
    {"fctl_actl.png", TFailureKind::None, 2, kGreen, kGreen},
    // Pillow: (0, 0, 128, 191).
    {"mode_16bit.png", TFailureKind::None, 2, 0xFF000080, 0xFF000080},
    {"mode_grayscale.png", TFailureKind::None, 2, 0xFF808080, 0xFFFFFFFF},
    // Pillow: (128, 191) as grey and alpha.
    {"mode_grayscale_alpha.png", TFailureKind::None, 2, 0xFF808080, 0xFF808080},
    {"mode_palette.png", TFailureKind::None, 2, kGreen, kGreen},
    // Pillow: (0, 0, 255, 128), the frame pasted without blending.
    {"mode_palette_1bit_alpha.png", TFailureKind::None, 2, 0xFF000080, 0xFF000080},
    {"mode_palette_alpha.png", TFailureKind::None, 2, kGreen, kGreen},
    {"num_plays.png", TFailureKind::None, 2, kBlue, kBlue, 0},
    {"num_plays_1.png", TFailureKind::None, 2, kBlue, kBlue, -1},
    {"sequence_fdat_fctl.png", TFailureKind::Damaged},
    {"sequence_gap.png", TFailureKind::Damaged},
    {"sequence_reorder.png", TFailureKind::Damaged},
    {"sequence_reorder_chunk.png", TFailureKind::Damaged},
    {"sequence_repeat.png", TFailureKind::Damaged},
    {"sequence_repeat_chunk.png", TFailureKind::Damaged},
    {"sequence_start.png", TFailureKind::Damaged},
    {"single_frame.png", TFailureKind::None, 1, kGreen, kGreen},
    // The red default image is not a frame.
    {"single_frame_default.png", TFailureKind::None, 1, kGreen, kGreen},
    {"split_fdat.png", TFailureKind::None, 1, kGreen, kGreen},
    {"split_fdat_zero_chunk.png", TFailureKind::None, 1, kGreen, kGreen},
    {"syntax_num_frames_high.png", TFailureKind::Damaged},
    {"syntax_num_frames_invalid.png", TFailureKind::StillImage},
    // Frames past the count acTL declares are left out.
    {"syntax_num_frames_low.png", TFailureKind::None, 1, kRed, kRed},
    {"syntax_num_frames_zero.png", TFailureKind::Damaged},
    {"syntax_num_frames_zero_default.png", TFailureKind::StillImage},
};

TEST(ApngReader, ReadsPillowsConformanceFilesAsTheFormatSays) {
  KESTRINE_REQUIRE_CORPUS();
  const fs::path dir = testsupport::CorpusDir() / "conformance" / "pillow-apng" / "images";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "pillow-apng not found at " << dir;
  size_t files = 0;
  // Counts the .png entries; the comparison adds 1 or 0 for each entry.
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.path().extension() == ".png";
  // Only the counts are compared, so a renamed file shows up as a failed load below, not here.
  EXPECT_EQ(files, std::size(kConformance)) << "a file of the set has no row in the table";
  for (const TConformance& c : kConformance) {
    SCOPED_TRACE(c.File);
    TApngReader reader;
    const TFailure failure = reader.LoadFile((dir / c.File).string());
    // Compared as ints so a mismatch prints numbers, with the reader's cause attached.
    EXPECT_EQ(int(failure.Kind), int(c.Refused)) << failure.Cause;
    // A refused file must still give a cause, and has no frames to check.
    if (failure) {
      EXPECT_FALSE(failure.Cause.empty());
      continue;
    }
    ASSERT_EQ(reader.FrameCount(), c.Frames);
    EXPECT_EQ(reader.Durations().size(), c.Frames);
    if (!c.Durations.empty()) {
      EXPECT_EQ(reader.Durations(), c.Durations);
    }
    if (c.Loop != kAnyLoop) {
      EXPECT_EQ(reader.LoopCount(), c.Loop);
    }
    // Selects every frame in order, so the sampled pixels below are those of the last frame. Each
    // frame on the way must keep its transparent pixels at zero.
    for (uint32_t i = 0; i < reader.FrameCount(); ++i) {
      ASSERT_FALSE(reader.Select(i)) << "frame " << i;
      EXPECT_TRUE(TransparentIsZero(reader)) << "frame " << i;
    }
    // The modulo keeps the sample inside small canvases: on a 32 × 32 canvas both samples fall on
    // (0, 0).
    const uint32_t x = 64 % reader.Width(), y = 32 % reader.Height();
    EXPECT_EQ(Hex(PixelAt(reader, 0, 0)), Hex(c.At0));
    EXPECT_EQ(Hex(PixelAt(reader, x, y)), Hex(c.At64));
  }
}

// The facts must keep the source's PNG colour type (0 grey, 3 palette, 4 grey with alpha, 6 RGBA),
// its bit depth and, for palette files only, the palette as 0xAARRGGBB entries.
TEST(ApngReader, KeepsTheSourcesColourTypeDepthAndPalette) {
  KESTRINE_REQUIRE_CORPUS();
  const fs::path dir = testsupport::CorpusDir() / "conformance" / "pillow-apng" / "images";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "pillow-apng not found at " << dir;
  struct TCase {
    const char* File;
    uint8_t Type, Depth;
    std::vector<uint32_t> Palette;
  } cases[] = {
      {"mode_16bit.png", 6, 16, {}},
      {"mode_grayscale.png", 0, 8, {}},
      {"mode_grayscale_alpha.png", 4, 8, {}},
      {"mode_palette.png", 3, 1, {0xFFFF0000, 0xFF00FF00}},
      {"mode_palette_1bit_alpha.png", 3, 1, {0xFF000000, 0x800000FF}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    TApngReader reader;
    ASSERT_FALSE(reader.LoadFile((dir / c.File).string()));
    EXPECT_EQ(reader.Facts().Format, TAnimationFormat::Png);
    EXPECT_EQ(reader.Facts().PngColorType, c.Type);
    EXPECT_EQ(reader.Facts().PngBitDepth, c.Depth);
    EXPECT_EQ(reader.Facts().PngPalette, c.Palette);
  }
}

// ---------------------------------------------------------------------------------------------
// Composition on files written here

// Porter-Duff "over" of straight-alpha pixels, in floating point, rounded to nearest (halves up).
uint32_t Over(uint32_t Src, uint32_t Dst) {
  const double sa = (Src >> 24) / 255.0, da = (Dst >> 24) / 255.0;
  const double a = sa + da * (1 - sa);
  if (a == 0) return 0;
  uint32_t out = uint32_t(std::floor(a * 255 + 0.5 + 1e-9)) << 24;
  for (int s = 0; s < 24; s += 8) {
    const double c = (((Src >> s) & 255) * sa + ((Dst >> s) & 255) * da * (1 - sa)) / a;
    out |= uint32_t(std::floor(c + 0.5 + 1e-9)) << s;
  }
  return out;
}

// Puts every pair of alpha and colour for the canvas and the frame side by side in one row: 9 × 9
// × 5 × 5 = 2025 pixels. Frame 0 sets the canvas, and frame 1 is blended over it with blend
// operation 1.
TEST(ApngReader, BlendsOverWithStraightAlphaRoundedToNearest) {
  // Every pair of a few alphas and colours, the second frame blended over the first.
  const uint32_t alphas[] = {0, 1, 2, 64, 127, 128, 200, 254, 255};
  const uint32_t colours[] = {0x000000, 0xFFFFFF, 0x123456, 0xFF8001, 0x7F7F80};
  std::vector<uint32_t> under, over;
  for (uint32_t da : alphas)
    for (uint32_t sa : alphas)
      for (uint32_t dc : colours)
        for (uint32_t sc : colours) {
          under.push_back(da << 24 | dc);
          // XOR with 0x5A5A5A makes the source colour differ from the destination colour even when
          // both come from the same entry of colours.
          over.push_back(sa << 24 | (sc ^ 0x5A5A5A));
        }
  const uint32_t w = uint32_t(under.size());
  TApngFixture fixture;
  fixture.Width = w;
  fixture.Frames = {SolidFrame(w, 1, 0), SolidFrame(w, 1, 0)};
  fixture.Frames[0].Pixels = under;
  fixture.Frames[1].Pixels = over;
  fixture.Frames[1].Blend = 1;
  TApngReader reader;
  const std::vector<uint8_t> bytes = MakeApng(fixture);
  ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
  ASSERT_FALSE(reader.Select(1));
  int wrong = 0;
  for (uint32_t x = 0; x < w; ++x) {
    // A destination of zero alpha counts as 0, as the reader stores it, and a fully transparent
    // result is expected as 0.
    uint32_t want = Over(over[x], (under[x] >> 24) ? under[x] : 0);
    if ((want >> 24) == 0) want = 0;
    // Every mismatch is counted, but only the first five are reported, to keep the output short.
    if (PixelAt(reader, x, 0) != want && ++wrong <= 5)
      ADD_FAILURE() << Hex(over[x]) << " over " << Hex(under[x]) << " gives "
                    << Hex(PixelAt(reader, x, 0)) << ", not " << Hex(want);
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ApngReader, ComposesDisposalsBlendsAndRegions) {
  // half is red at alpha 0x80. clear has colour but zero alpha, so it must read back as 0.
  const uint32_t half = 0x80FF0000, clear = 0x000000FF;  // a colour of no alpha: transparent
  struct TCase {
    const char* Name;
    TApngFixture Fixture;
    uint32_t Frame, X, Y, Expected;
  };
  // Builds a 4 × 4 canvas from the frames given. A non-empty Default becomes the default image,
  // which is not one of the frames.
  auto fixture = [](std::vector<TApngFrameFixture> Frames, std::vector<uint32_t> Default = {}) {
    TApngFixture s;
    s.Width = 4;
    s.Height = 4;
    s.Frames = std::move(Frames);
    s.DefaultImage = std::move(Default);
    return s;
  };
  // Returns a copy of the frame with its dispose and blend operations set. Dispose 1 clears to the
  // background and dispose 2 restores the previous canvas; blend 0 writes the source and blend 1
  // blends over.
  auto with = [](TApngFrameFixture F, uint8_t Dispose, uint8_t Blend) {
    F.Dispose = Dispose;
    F.Blend = Blend;
    return F;
  };
  const TApngFrameFixture blue = SolidFrame(4, 4, kBlue);
  // Each case names a frame, a pixel and the colour expected there. For example, the 2 × 2 red
  // frame at offset (1, 1) covers (1, 1) to (2, 2), so (2, 2) is red and (0, 0) keeps frame 0's
  // blue.
  const TCase cases[] = {
      {"a region keeps the canvas around it", fixture({blue, SolidFrame(2, 2, kRed, 1, 1)}), 1, 0,
       0, kBlue},
      {"a region draws at its offset", fixture({blue, SolidFrame(2, 2, kRed, 1, 1)}), 1, 2, 2,
       kRed},
      {"dispose background clears the region to transparent",
       fixture({blue, with(SolidFrame(2, 2, kRed, 1, 1), 1, 0), SolidFrame(1, 1, kGreen)}), 2, 1, 1,
       0},
      {"dispose background leaves the rest",
       fixture({blue, with(SolidFrame(2, 2, kRed, 1, 1), 1, 0), SolidFrame(1, 1, kGreen)}), 2, 3, 3,
       kBlue},
      {"dispose previous restores what the region showed",
       fixture({blue, with(SolidFrame(2, 2, kRed, 1, 1), 2, 0), SolidFrame(1, 1, kGreen)}), 2, 2, 2,
       kBlue},
      {"dispose previous on the first frame clears",
       fixture({with(blue, 2, 0), SolidFrame(1, 1, kGreen)}), 1, 2, 2, 0},
      {"blend source writes transparency", fixture({blue, SolidFrame(2, 2, clear, 1, 1)}), 1, 1, 1,
       0},
      {"blend over keeps what a transparent pixel covers",
       fixture({blue, with(SolidFrame(2, 2, clear, 1, 1), 0, 1)}), 1, 1, 1, kBlue},
      {"blend over a transparent canvas takes the pixel",
       fixture({SolidFrame(4, 4, 0), with(SolidFrame(2, 2, half, 2, 2), 0, 1)}), 1, 3, 3, half},
      {"a colour of no alpha is 0", fixture({SolidFrame(4, 4, clear)}), 0, 0, 0, 0},
      {"the default image is not a frame",
       fixture({SolidFrame(4, 4, kGreen)}, std::vector<uint32_t>(16, kRed)), 0, 0, 0, kGreen},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> bytes = MakeApng(c.Fixture);
    TApngReader reader;
    ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
    // Straight to the frame, and again from the last frame backwards (a restart).
    ASSERT_FALSE(reader.Select(c.Frame));
    EXPECT_EQ(Hex(PixelAt(reader, c.X, c.Y)), Hex(c.Expected));
    // Going to the last frame and back must give the same pixel as going straight there, so the
    // result cannot depend on the path taken to the frame.
    ASSERT_FALSE(reader.Select(reader.FrameCount() - 1));
    ASSERT_FALSE(reader.Select(c.Frame));
    EXPECT_EQ(Hex(PixelAt(reader, c.X, c.Y)), Hex(c.Expected));
  }
}

// Adam7: frames of sizes whose passes are partly empty come out as the same frames stored plain.
TEST(ApngReader, ReadsInterlacedFramesAsTheirPlainTwins) {
  TApngFixture fixture;
  fixture.Width = 11;
  fixture.Height = 9;
  fixture.Frames.push_back(SolidFrame(11, 9, 0));
  const uint32_t sizes[][4] = {
      {1, 1, 0, 0}, {2, 1, 5, 3}, {3, 5, 8, 4}, {11, 9, 0, 0}, {9, 2, 1, 7}};
  for (const auto& z : sizes) fixture.Frames.push_back(SolidFrame(z[0], z[1], 0, z[2], z[3]));
  for (size_t i = 0; i < fixture.Frames.size(); ++i) {
    auto& f = fixture.Frames[i];
    // Gives each pixel a distinct opaque value. The sum stays below 0x1000000, so it never reaches
    // the alpha byte: the largest is frame 5, pixel 17, at 0xAF5577.
    for (size_t p = 0; p < f.Pixels.size(); ++p)
      f.Pixels[p] = 0xFF000000 | uint32_t(i * 0x230000 + p * 0x0507);
  }
  TApngFixture interlaced = fixture;
  interlaced.Interlaced = true;
  const std::vector<uint8_t> a = MakeApng(fixture), b = MakeApng(interlaced);
  TApngReader plain, adam7;
  // The same frames are written plain and interlaced, and every composed frame must match pixel
  // for pixel.
  ASSERT_FALSE(plain.LoadMemory(a.data(), a.size()));
  ASSERT_FALSE(adam7.LoadMemory(b.data(), b.size()));
  ASSERT_EQ(adam7.FrameCount(), fixture.Frames.size());
  for (uint32_t i = 0; i < adam7.FrameCount(); ++i) {
    ASSERT_FALSE(plain.Select(i));
    ASSERT_FALSE(adam7.Select(i));
    EXPECT_EQ(FramePixels(adam7), FramePixels(plain)) << "frame " << i;
  }
}

// Files are told by their bytes, not their names; what is not a readable file says so.
TEST(ApngReader, OpensFilesByTheirContent) {
  testsupport::TempDir dir;
  // The name ends in .gif but the bytes are an APNG, and it must load.
  const std::vector<uint8_t> bytes = MakeApng({1, 1, 0, false, -1, {}, {SolidFrame(1, 1, kRed)}});
  const fs::path named = dir.path() / "looks-like.gif";
  std::ofstream(named, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Writes one byte and then truncates, so the file exists and is empty.
  std::ofstream(dir.path() / "empty.png").put('\0').flush();
  fs::resize_file(dir.path() / "empty.png", 0);
  struct TCase {
    fs::path Path;
    TFailureKind Kind;
    const char* Cause;
  } cases[] = {
      {named, TFailureKind::None, ""},
      {dir.path() / "missing.png", TFailureKind::Unreadable, "file not found"},
      {dir.path(), TFailureKind::Unreadable, "is a folder"},
      {"/dev/null", TFailureKind::Unreadable, "not a regular file"},
      {dir.path() / "empty.png", TFailureKind::NotGif, "the file is empty"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path.string());
    TApngReader reader;
    const TFailure failure = reader.LoadFile(c.Path.string());
    EXPECT_EQ(int(failure.Kind), int(c.Kind)) << failure.Cause;
    EXPECT_NE(failure.Cause.find(c.Cause), std::string::npos) << failure.Cause;
  }
}

TEST(ApngReader, PlayCountsBecomeGifLoopCounts) {
  // Play counts map to loop counts as follows: 0 plays (endless) gives 0, 1 play gives −1, and n
  // plays give n − 1 (7 gives 6). The largest count clamps to INT32_MAX, while NumPlays keeps the
  // count as written.
  for (auto [plays, loop] :
       {std::pair<uint32_t, int32_t>{0, 0}, {1, -1}, {2, 1}, {7, 6}, {0xFFFFFFFF, INT32_MAX}}) {
    TApngFixture fixture;
    fixture.Plays = plays;
    fixture.Frames = {SolidFrame(1, 1, kRed), SolidFrame(1, 1, kGreen)};
    const std::vector<uint8_t> bytes = MakeApng(fixture);
    TApngReader reader;
    ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
    EXPECT_EQ(reader.LoopCount(), loop) << plays;
    EXPECT_EQ(reader.NumPlays(), plays);
  }
}

// The changed area covers every pixel that differs from the frame selected before.
TEST(ApngReader, ChangedAreaCoversWhatDiffersFromThePreviousSelection) {
  TApngFixture fixture;
  fixture.Width = 8;
  fixture.Height = 8;
  fixture.Frames = {SolidFrame(8, 8, kBlue), SolidFrame(2, 2, kRed, 1, 1),
                    SolidFrame(3, 2, kGreen, 4, 5), SolidFrame(1, 1, kRed, 7, 0)};
  fixture.Frames[1].Dispose = 1;
  fixture.Frames[2].Dispose = 2;
  const std::vector<uint8_t> bytes = MakeApng(fixture);
  TApngReader reader;
  ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
  // Right after loading, the first frame is already current: its bits are read here before any
  // Select.
  std::vector<uint32_t> before = FramePixels(reader);
  // The order moves forward, back to 0, repeats frame 2 and jumps. After each step, every pixel
  // outside ChangedArea, with Right and Bottom exclusive, must equal the selection before it.
  for (uint32_t i : {1u, 2u, 3u, 0u, 2u, 2u, 3u}) {
    ASSERT_FALSE(reader.Select(i));
    const std::vector<uint32_t> now = FramePixels(reader);
    const TPixelRect box = reader.ChangedArea();
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x)
        if (!(x >= box.Left && x < box.Right && y >= box.Top && y < box.Bottom)) {
          ASSERT_EQ(now[y * 8 + x], before[y * 8 + x]) << "frame " << i << " at " << x << "," << y;
        }
    before = now;
  }
}

// A saved state brings the reader back to where it was: the frames after it come out as before.
TEST(ApngReader, RestoredStatesComposeTheFramesThatFollow) {
  TApngFixture fixture;
  fixture.Width = 6;
  fixture.Height = 6;
  for (uint32_t i = 0; i < 8; ++i) {
    // Frame sizes, offsets, dispose operations (0, 1, 2 in turn) and blend operations (0, 1) vary
    // with i, and every region fits the 6 × 6 canvas. For example, i = 7 is 3 × 2 at (3, 1). Frame
    // 0 is replaced by a full canvas of half-transparent colour.
    TApngFrameFixture f = SolidFrame(2 + i % 3, 2, 0xFF000000 | (i * 0x1F3D5B), i % 4, i % 3);
    f.Dispose = uint8_t(i % 3);
    f.Blend = uint8_t(i % 2);
    if (i == 0) f = SolidFrame(6, 6, 0x80402010);
    fixture.Frames.push_back(f);
  }
  const std::vector<uint8_t> bytes = MakeApng(fixture);
  TApngReader reader;
  ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
  std::vector<std::vector<uint32_t>> frames;
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_FALSE(reader.Select(i));
    frames.push_back(FramePixels(reader));
  }
  // The state buffer is sized by the reader, and the same buffer is reused for each j.
  std::vector<uint8_t> state(reader.StateBytes());
  for (uint32_t j = 0; j + 1 < 8; ++j) {
    SCOPED_TRACE(j);
    ASSERT_FALSE(reader.Select(j));
    reader.SaveState(state.data());
    EXPECT_EQ(FramePixels(reader), frames[j]) << "saving changes nothing";
    // Moving to the last frame leaves the reader somewhere else, so the restore has to bring it
    // back.
    ASSERT_FALSE(reader.Select(7));
    reader.RestoreState(state.data());
    // After a restore no frame is current until the next Select.
    EXPECT_EQ(reader.FrameBits(), nullptr);
    const uint64_t composed = reader.CompositionCount();
    for (uint32_t k = j + 1; k < 8; ++k) {
      ASSERT_FALSE(reader.Select(k));
      EXPECT_EQ(FramePixels(reader), frames[k]) << "frame " << k;
    }
    // One composition per frame selected proves the reader resumed from frame j, not from frame 0.
    // For j = 2, frames 3 to 7 cost 5 compositions, which is 7 − 2.
    EXPECT_EQ(reader.CompositionCount() - composed, 7 - j);
  }
}

// ---------------------------------------------------------------------------------------------
// apngasm's files: it crops each frame to what changed and picks dispose and blend operations;
// the frames must come back as they went in.

bool RunTool(const std::vector<std::string>& Args) {
  std::vector<char*> argv;
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ApngReader, ReadsApngasmsFilesBackToTheirFrames) {
  if (!fs::exists("/usr/bin/apngasm")) GTEST_SKIP() << "apngasm is not installed";
  constexpr uint32_t w = 24, h = 16;
  // A square moving over a gradient. With alpha: a band that changes its alpha, a frame that
  // repeats one before and one with a transparent part (apngasm disposes to the background and
  // to the previous frame, in regions). Opaque: apngasm writes RGB with a transparent key.
  for (bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "with alpha" : "opaque");
    testsupport::TempDir dir;
    std::vector<std::vector<uint32_t>> frames;
    for (uint32_t i = 0; i < 7; ++i) {
      std::vector<uint32_t> f(w * h);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          // A gradient of red x·10 and green y·15; at most 230 and 225, both fit in a byte.
          uint32_t p = 0xFF000000 | (x * 10) << 16 | (y * 15) << 8;
          // With alpha, the bottom band alternates between alpha 0x60 and 0xC0 from frame to
          // frame.
          if (alpha && y >= 12) p = (i % 2 ? 0x60u : 0xC0u) << 24 | 0x2040FF;
          // A 5 × 5 yellow square moves 3 pixels right per frame; in frame 6 it spans x = 18 to
          // 22, inside the 24 columns.
          if (x >= i * 3 && x < i * 3 + 5 && y >= 2 && y < 7) p = 0xFFFFFF00;
          if (alpha && i == 5 && x < 8) p = 0;
          f[y * w + x] = p;
        }
      // Frame 4 repeats frame 2, and frame 5 has its left 8 columns fully transparent and zero.
      if (alpha && i == 4) f = frames[2];
      frames.push_back(f);
    }
    std::vector<std::string> args = {"apngasm", (dir.path() / "anim.png").string()};
    for (size_t i = 0; i < frames.size(); ++i) {
      const std::string name = (dir.path() / ("frame" + std::to_string(i) + ".png")).string();
      std::vector<uint8_t> bgra(frames[i].size() * 4);
      // On a little-endian host the 0xAARRGGBB values are stored as B, G, R, A bytes, which is the
      // order passed to SaveFramePng.
      std::memcpy(bgra.data(), frames[i].data(), bgra.size());
      SaveFramePng(name, w, h, bgra.data());
      args.push_back(name);
    }
    // The "3" "20" delay is checked below as a duration of 3/20 for every frame. With "-l3" the
    // file must report a loop count of 2.
    args.insert(args.end(), {"3", "20", "-l3", "-z0"});
    ASSERT_TRUE(RunTool(args));
    TApngReader reader;
    ASSERT_FALSE(reader.LoadFile((dir.path() / "anim.png").string()));
    ASSERT_EQ(reader.FrameCount(), frames.size());
    EXPECT_EQ(reader.LoopCount(), 2);
    for (uint32_t i = 0; i < reader.FrameCount(); ++i) {
      ASSERT_FALSE(reader.Select(i));
      EXPECT_EQ(FramePixels(reader), frames[i]) << "frame " << i;
      EXPECT_EQ(reader.Durations()[i], (TFrameDuration{3, 20}));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What is refused

std::vector<uint8_t> Edited(const std::function<void(std::vector<TPngChunk>&)>& Edit) {
  TApngFixture fixture;
  fixture.Width = 4;
  fixture.Height = 4;
  fixture.Frames = {SolidFrame(4, 4, kBlue), SolidFrame(2, 2, kRed, 1, 1),
                    SolidFrame(4, 4, kGreen)};
  std::vector<TPngChunk> chunks = testsupport::SplitPng(MakeApng(fixture));
  Edit(chunks);
  return testsupport::JoinPng(chunks);
}

// Returns the chunk of Type numbered Nth from zero, by reference so that edits land in the vector.
// Nth only counts down on chunks of that type, and a missing chunk throws.
TPngChunk& Find(std::vector<TPngChunk>& Chunks, const std::string& Type, int Nth = 0) {
  for (TPngChunk& c : Chunks)
    if (c.Type == Type && Nth-- == 0) return c;
  throw std::runtime_error("no such chunk");
}

TEST(ApngReader, RefusesDamagedAndHostileFilesWithACause) {
  using testsupport::PutBe32;
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    TFailureKind Kind;
    const char* Cause;
    int64_t Budget = kDefaultMemoryBudget;
  };
  std::vector<uint8_t> good = Edited([](auto&) {});
  std::vector<uint8_t> badLength = good;
  PutBe32(badLength, 8 + 25 + 20, 0xFFFFFFF0);  // the acTL's length
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  // Cuts 32 bytes off the end; the case using it expects the file to end inside frame 3's image
  // data.
  const size_t lastData = good.size() - 12 - 20;
  const TCase cases[] = {
      {"a wrong CRC", Edited([](auto& c) {
         Find(c, "fdAT").KeepCrc = true;
         Find(c, "fdAT").Crc ^= 1;
       }),
       TFailureKind::Damaged, "checksum of the fdAT chunk"},
      {"a wrong header CRC", Edited([](auto& c) {
         c[0].KeepCrc = true;
         c[0].Crc = 0;
       }),
       TFailureKind::Damaged, "checksum of the PNG header"},
      {"a gap in the sequence", Edited([](auto& c) { PutBe32(Find(c, "fcTL", 2).Data, 0, 9); }),
       TFailureKind::Damaged, "sequence number 9 where 3 was due"},
      {"a region outside the canvas",
       Edited([](auto& c) { PutBe32(Find(c, "fcTL", 1).Data, 12, 3); }), TFailureKind::Damaged,
       "frame 2 (2 × 2 at 3, 1) lies outside the 4 × 4 canvas"},
      {"a region past 2^32",
       Edited([](auto& c) { PutBe32(Find(c, "fcTL", 1).Data, 12, 0xFFFFFFFF); }),
       TFailureKind::Damaged, "outside the 4 × 4 canvas"},
      {"a frame of no pixels", Edited([](auto& c) { PutBe32(Find(c, "fcTL", 1).Data, 4, 0); }),
       TFailureKind::Damaged, "frame 2 has no pixels"},
      {"a first frame smaller than the canvas",
       Edited([](auto& c) { PutBe32(Find(c, "fcTL").Data, 4, 3); }), TFailureKind::Damaged,
       "does not cover the canvas"},
      {"an unknown dispose operation", Edited([](auto& c) { Find(c, "fcTL", 1).Data[24] = 3; }),
       TFailureKind::Damaged, "dispose operation 3"},
      {"more frames declared than held",
       Edited([](auto& c) { PutBe32(Find(c, "acTL").Data, 0, 4); }), TFailureKind::Damaged,
       "declares 4 frames but it holds 3"},
      {"a file cut inside the last frame's data",
       std::vector<uint8_t>(good.begin(), good.begin() + long(lastData)), TFailureKind::Damaged,
       "ends inside frame 3's image data"},
      {"a file cut before its last frame",
       std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() - 60)),
       TFailureKind::Damaged, "the file ends"},
      {"a length past the format's limit", badLength, TFailureKind::Damaged, "length"},
      {"an unknown critical chunk", Edited([](auto& c) {
         // A chunk type whose first letter is upper case is critical, so an unknown one must
         // refuse the file.
         c.insert(c.begin() + 1, TPngChunk{"ZZZZ", {1, 2}});
       }),
       TFailureKind::Damaged, "critical chunk that is not known: ZZZZ"},
      {"frame data before the image",
       Edited([](auto& c) { std::swap(Find(c, "IDAT"), Find(c, "fdAT")); }), TFailureKind::Damaged,
       "fdAT"},
      {"a first frame that cannot be decoded",
       Edited([](auto& c) { Find(c, "IDAT").Data.resize(10); }), TFailureKind::Damaged,
       "frame 1 cannot be decoded"},
      {"a still PNG", Edited([](auto& c) { c.erase(c.begin() + 1); }), TFailureKind::StillImage,
       "still PNG image"},
      {"a GIF", gif, TFailureKind::NotGif, "not a PNG file"},
      {"nothing", {}, TFailureKind::NotGif, "empty"},
      {"a huge canvas", Edited([](auto& c) {
         // The canvas and the first frame grow to 30000 × 30000, which is 3.6e9 bytes at 4 bytes a
         // pixel against a 64 MiB budget.
         PutBe32(c[0].Data, 0, 30000);
         PutBe32(c[0].Data, 4, 30000);
         PutBe32(Find(c, "fcTL").Data, 4, 30000);
         PutBe32(Find(c, "fcTL").Data, 8, 30000);
       }),
       TFailureKind::Memory, "composing frames of 30000 × 30000 needs", int64_t(64) << 20},
      {"frames past the work limit", Edited([](auto& c) {
         PutBe32(c[0].Data, 0, 0x7FFFFFFF);
         PutBe32(c[0].Data, 4, 0x7FFFFFFF);
         PutBe32(Find(c, "fcTL").Data, 4, 0x7FFFFFFF);
         PutBe32(Find(c, "fcTL").Data, 8, 0x7FFFFFFF);
       }),
       TFailureKind::WorkLimit, "pass the work limit"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TApngReader::TLimits limits;
    limits.MemoryBudget = c.Budget;
    TApngReader reader(limits);
    const TFailure failure = reader.LoadMemory(c.Bytes.data(), c.Bytes.size());
    EXPECT_EQ(int(failure.Kind), int(c.Kind)) << failure.Cause;
    EXPECT_NE(failure.Cause.find(c.Cause), std::string::npos) << failure.Cause;
    // A refused reader is left empty: no frames, no bits and no memory charged.
    EXPECT_EQ(reader.FrameCount(), 0u);
    EXPECT_EQ(reader.FrameBits(), nullptr);
    EXPECT_EQ(reader.MemoryInUse(), 0);
  }
  // The unedited file loads, so each refusal above comes from its own edit.
  TApngReader reader;
  EXPECT_FALSE(reader.LoadMemory(good.data(), good.size())) << "the file edited is whole";
}

// Frames are decoded when selected: a frame whose data ends early fails then, naming it, and the
// frames before it still come.
TEST(ApngReader, AFrameThatCannotBeDecodedFailsWhenSelected) {
  // Keeps the 4-byte sequence number of frame 3's fdAT but replaces its image data with one
  // deflated red pixel, far too little for 4 × 4.
  const std::vector<uint8_t> bytes = Edited([](auto& c) {
    auto& d = Find(c, "fdAT", 1).Data;
    const std::vector<uint8_t> rows = testsupport::DeflateRows({kRed}, 1, 1);
    d.resize(4);
    d.insert(d.end(), rows.begin(), rows.end());
  });
  TApngReader reader;
  // Loading succeeds and frame 2 still decodes, because frame 3's data is only decoded when it is
  // selected.
  ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
  ASSERT_FALSE(reader.Select(1));
  const TFailure failure = reader.Select(2);
  EXPECT_EQ(failure.Kind, TFailureKind::Damaged);
  EXPECT_NE(failure.Cause.find("frame 3 cannot be decoded"), std::string::npos) << failure.Cause;
  // A failed Select leaves no current frame, and the reader can still go back to frame 2, whose
  // red region covers (1, 1).
  EXPECT_EQ(reader.FrameBits(), nullptr);
  ASSERT_FALSE(reader.Select(1));
  EXPECT_EQ(Hex(PixelAt(reader, 1, 1)), Hex(kRed));
}

TEST(ApngReader, RecognisesAnimationsByTheirChunks) {
  const std::vector<uint8_t> animated = Edited([](auto&) {});
  const std::vector<uint8_t> still = Edited([](auto& c) { c.erase(c.begin() + 1); });
  // Moves the acTL to just before the last chunk, after the image data.
  const std::vector<uint8_t> late = Edited([](auto& c) {
    TPngChunk actl = c[1];
    c.erase(c.begin() + 1);
    c.insert(c.end() - 1, actl);
  });
  // Sets the acTL's frame count to 0.
  const std::vector<uint8_t> zero = Edited([](auto& c) { testsupport::PutBe32(c[1].Data, 0, 0); });
  EXPECT_TRUE(LooksLikePng(animated.data(), animated.size()));
  EXPECT_TRUE(IsAnimatedPng(animated.data(), animated.size()));
  EXPECT_TRUE(LooksLikePng(still.data(), still.size()));
  EXPECT_FALSE(IsAnimatedPng(still.data(), still.size()));
  EXPECT_FALSE(IsAnimatedPng(late.data(), late.size())) << "acTL after the image data";
  EXPECT_FALSE(IsAnimatedPng(zero.data(), zero.size())) << "acTL of no frames";
  // Seven bytes are fewer than the 8-byte signature.
  EXPECT_FALSE(LooksLikePng(animated.data(), 7));
  // sizeof includes the terminating zero, so 11 bytes are checked.
  const uint8_t gif[] = "GIF89a\x01\x00\x01\x00";
  EXPECT_FALSE(LooksLikePng(gif, sizeof gif));
  EXPECT_FALSE(IsAnimatedPng(gif, sizeof gif));
}

TEST(ApngReader, ChargesWhatItHoldsToASharedBudget) {
  TApngFixture fixture;
  fixture.Width = 64;
  fixture.Height = 64;
  fixture.Frames = {SolidFrame(64, 64, kBlue), SolidFrame(10, 10, kRed, 3, 3)};
  fixture.Frames[1].Dispose = 2;
  const std::vector<uint8_t> bytes = MakeApng(fixture);
  // A 1 MiB shared budget, charged by every reader that is given it.
  TMemoryBudget budget(int64_t(1) << 20);
  {
    TApngReader::TLimits limits;
    limits.SharedBudget = &budget;
    TApngReader reader(limits);
    ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
    EXPECT_GE(budget.InUse(), reader.MemoryInUse());
    // At least two 64 × 64 canvases of 4 bytes a pixel, 32768 bytes, are charged while the file is
    // held.
    EXPECT_GE(budget.InUse(), 64 * 64 * 4 * 2);
    // Too little left for another: refused as memory, with the budget's words.
    budget.SetLimit(budget.InUse() + 1000);
    TApngReader::TLimits second = limits;
    TApngReader other(second);
    const TFailure failure = other.LoadMemory(bytes.data(), bytes.size());
    EXPECT_TRUE(failure.OutOfBudget()) << failure.Cause;
    EXPECT_NE(failure.Cause.find("memory budget"), std::string::npos) << failure.Cause;
  }
  // Both readers are destroyed at the end of the block, and the budget must be back to 0, so every
  // charge is returned.
  EXPECT_EQ(budget.InUse(), 0);
}

}  // namespace
