// The animated WebP reader against files made by Debian's webp tools: the frames it composes are
// the pictures the tools were given (lossless) and what libwebp's decoder plays (any), in any
// order of selection; durations, loop counts and the background as the files hold them; stills
// and damaged or oversized files refused with their cause, within the memory budget.
#include "platform/webp_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_support.h"
#include "support/webp_fixtures.h"

namespace {

namespace fs = std::filesystem;
using webpfix::TPlayed;

// The do/while(0) makes the macro one statement. It skips the test rather than failing when the
// tools are absent.
#define REQUIRE_TOOLS()                                                                     \
  do {                                                                                      \
    if (!webpfix::HaveTool("img2webp") || !webpfix::HaveTool("webpmux"))                    \
      GTEST_SKIP() << "img2webp and webpmux (Debian package webp) are needed for the test"; \
  } while (0)

// A picture that differs from frame to frame in colour, shape and, with Alpha, transparency:
// pixels fully transparent, half and opaque.
std::vector<uint8_t> Picture(uint32_t W, uint32_t H, int K, bool Alpha) {
  // RGBA, 4 bytes per pixel, row after row.
  std::vector<uint8_t> px(size_t(W) * H * 4);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* p = &px[(size_t(y) * W + x) * 4];
      // The box covers columns 2 + K through 8 + K and rows 4 through 10, so it moves one column
      // right per frame.
      const bool inBox = x >= uint32_t(2 + K) && x < uint32_t(9 + K) && y > 3 && y < 11;
      p[0] = uint8_t(x * 13 + K * 40);
      p[1] = uint8_t(y * 17);
      p[2] = inBox ? 250 : uint8_t(90 + K * 30);
      // With Alpha, alpha is 0 where (x + y + K) % 5 == 0, otherwise 128 where (x + K) % 4 == 0,
      // otherwise 255. For K = 0, pixel (4, 1) is 0 and pixel (4, 2) is 128.
      p[3] = !Alpha ? 255 : (x + y + K) % 5 == 0 ? 0 : (x + K) % 4 == 0 ? 128 : 255;
    }
  webpfix::ClearTransparent(px);
  return px;
}

// Checks every selection of Order against Expected: the pixels, and that nothing outside the
// changed area differs from the frame selected before.
void CheckWalk(TWebPReader& Reader, const std::vector<std::vector<uint8_t>>& Expected,
               const std::vector<uint32_t>& Order) {
  // The byte size of one RGBA frame.
  const size_t bytes = size_t(Reader.Width()) * Reader.Height() * 4;
  std::vector<uint8_t> before;
  for (uint32_t i : Order) {
    SCOPED_TRACE("frame " + std::to_string(i));
    // The second Select runs only when the first failed, to stream the cause.
    ASSERT_FALSE(Reader.Select(i)) << Reader.Select(i).Cause;
    ASSERT_NE(Reader.FrameBits(), nullptr);
    const std::vector<uint8_t> now(Reader.FrameBits(), Reader.FrameBits() + bytes);
    EXPECT_EQ(now, Expected[i]);
    const TPixelRect box = Reader.ChangedArea();
    // The first selection has no earlier frame to compare with.
    if (!before.empty())
      for (uint32_t y = 0; y < Reader.Height(); ++y)
        for (uint32_t x = 0; x < Reader.Width(); ++x) {
          // The box is half-open. Each 4-byte pixel outside it must equal the one shown before.
          if (x >= box.Left && x < box.Right && y >= box.Top && y < box.Bottom) continue;
          const size_t at = (size_t(y) * Reader.Width() + x) * 4;
          ASSERT_EQ(std::memcmp(&now[at], &before[at], 4), 0) << x << "," << y;
        }
    before = now;
  }
}

// For N = 4 this gives 0 1 2 3 3 2 1 0 2 2, covering the forward pass, repeats of a frame and a
// jump forward from frame 0.
std::vector<uint32_t> ForwardThenBackward(uint32_t N) {
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < N; ++i) order.push_back(i);
  for (uint32_t i = N; i-- > 0;) order.push_back(i);
  order.push_back(N / 2);
  order.push_back(N / 2);
  return order;
}

std::vector<TFrameDuration> Ms(const std::vector<uint32_t>& Durations) {
  std::vector<TFrameDuration> out;
  // Each duration is d / 1000 of a second.
  for (uint32_t d : Durations) out.push_back({d, 1000});
  return out;
}

struct TToolCase {
  const char* Name;
  const char* FrameOptions;  // before every frame
  bool Alpha;
  std::vector<uint32_t> DurationsMs;
  int Loop;  // img2webp's -loop: WebP plays
  // The LoopCount the reader is expected to report. In the cases it is the tool's loop minus one,
  // with 0 staying 0 and 1 giving -1.
  int32_t GifLoop;
  bool Lossless;
};

// img2webp writes each picture as a frame: lossless, the composed frames are the pictures.
TEST(WebPReader, PlaysWhatTheToolsWereGiven) {
  REQUIRE_TOOLS();
  const std::vector<TToolCase> cases = {
      {"lossless_opaque", "-lossless", false, {30, 70, 120, 40}, 0, 0, true},
      {"lossless_alpha_once", "-lossless", true, {100, 100, 20}, 1, -1, true},
      {"lossless_alpha_loop5", "-lossless", true, {10, 500}, 5, 4, true},
      {"lossy_alpha", "-lossy -q 70", true, {50, 60, 70}, 2, 1, false},
      {"lossy_opaque", "-lossy -q 95", false, {40, 40, 40, 40}, 0, 0, false},
  };
  const uint32_t w = 23, h = 17;
  for (const TToolCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDir dir;
    std::vector<std::vector<uint8_t>> pictures;
    // -loop applies to the whole file. Each frame's options and its -d duration go before its
    // picture.
    std::string command = "img2webp -loop " + std::to_string(c.Loop);
    for (size_t k = 0; k < c.DurationsMs.size(); ++k) {
      pictures.push_back(Picture(w, h, int(k), c.Alpha));
      const fs::path png = dir.path() / ("f" + std::to_string(k) + ".png");
      webpfix::WritePng(png, w, h, pictures.back());
      command += std::string(" ") + c.FrameOptions + " -d " + std::to_string(c.DurationsMs[k]) +
                 " " + png.string();
    }
    const fs::path file = dir.path() / "a.webp";
    ASSERT_TRUE(webpfix::Run(command + " -o " + file.string()));
    const std::vector<uint8_t> bytes = webpfix::ReadFile(file);
    TPlayed played;
    // libwebp's decoding gives the background and, for the lossy cases, the frames the reader must
    // match.
    ASSERT_TRUE(webpfix::DecodeWithLibwebp(bytes, played));

    TWebPReader reader;
    const TFailure loaded = reader.LoadFile(file.string());
    ASSERT_FALSE(loaded) << loaded.Cause;
    EXPECT_EQ(reader.Width(), w);
    EXPECT_EQ(reader.Height(), h);
    ASSERT_EQ(reader.FrameCount(), c.DurationsMs.size());
    EXPECT_EQ(reader.Durations(), Ms(c.DurationsMs));
    EXPECT_EQ(reader.LoopCount(), c.GifLoop);
    EXPECT_EQ(reader.Facts().Format, TAnimationFormat::WebP);
    EXPECT_EQ(reader.Facts().WebPLossless, c.Lossless);
    EXPECT_EQ(reader.Facts().WebPBackground, played.Background);
    // Loading selects no frame.
    EXPECT_EQ(reader.FrameBits(), nullptr);
    // Lossy coding changes pixels, so only lossless files are checked against the input pictures.
    CheckWalk(reader, c.Lossless ? pictures : played.Frames,
              ForwardThenBackward(reader.FrameCount()));
  }
}

// Frames of zero duration, a named background and frames placed, disposed and blended by hand
// (webpmux), which the encoder of the tools never writes.
TEST(WebPReader, ComposesFramesPlacedByHand) {
  REQUIRE_TOOLS();
  if (!webpfix::HaveTool("cwebp")) GTEST_SKIP() << "cwebp is needed";
  testsupport::TempDir dir;
  const uint32_t w = 20, h = 14;
  // Three small pictures as stills, placed at even offsets on a 20 x 14 canvas.
  const struct {
    uint32_t W, H, X, Y;
    const char* Options;  // duration, offsets, dispose (0 none, 1 background), blend
  } frames[] = {{20, 14, 0, 0, "+100+0+0+0-b"},
                {8, 6, 4, 2, "+0+4+2+1+b"},
                {6, 8, 10, 4, "+250+10+4+0+b"},
                {10, 4, 2, 10, "+30+2+10+0-b"}};
  std::string command = "webpmux";
  std::vector<std::vector<uint8_t>> pictures;
  for (size_t k = 0; k < std::size(frames); ++k) {
    pictures.push_back(Picture(frames[k].W, frames[k].H, int(k), true));
    const fs::path png = dir.path() / ("p" + std::to_string(k) + ".png");
    const fs::path still = dir.path() / ("p" + std::to_string(k) + ".webp");
    webpfix::WritePng(png, frames[k].W, frames[k].H, pictures.back());
    ASSERT_TRUE(
        webpfix::Run("cwebp -quiet -lossless -exact " + png.string() + " -o " + still.string()));
    command += " -frame " + still.string() + " " + frames[k].Options;
  }
  const fs::path file = dir.path() / "hand.webp";
  // The colour is given as A,R,G,B and reads back as 0xFF102030. A loop of 7 reads back as 6, as
  // in the img2webp cases.
  ASSERT_TRUE(webpfix::Run(command + " -loop 7 -bgcolor 255,16,32,48 -o " + file.string()));

  // Composed by hand as the format says: blend over what is there, disposal to transparent.
  std::vector<std::vector<uint8_t>> expected;
  // The canvas starts fully transparent, all zero bytes.
  std::vector<uint8_t> canvas(size_t(w) * h * 4, 0);
  for (size_t k = 0; k < std::size(frames); ++k) {
    const auto& f = frames[k];
    // Only frame 1 has dispose 1, so its rectangle is zeroed before frame 2 is drawn.
    if (k == 2) {  // frame 1 is disposed to the background before frame 2
      for (uint32_t y = 0; y < frames[1].H; ++y)
        std::memset(&canvas[((frames[1].Y + y) * w + frames[1].X) * 4], 0, frames[1].W * 4);
    }
    // "-b" does not contain "+b", so frames 0 and 3 overwrite their rectangles.
    const bool blend = std::string(f.Options).find("+b") != std::string::npos;
    for (uint32_t y = 0; y < f.H; ++y)
      for (uint32_t x = 0; x < f.W; ++x) {
        const uint8_t* s = &pictures[k][(y * f.W + x) * 4];
        uint8_t* d = &canvas[((f.Y + y) * w + f.X + x) * 4];
        // The source is copied whole when not blending, when it is opaque or when the destination
        // is transparent. A transparent source over a visible pixel leaves that pixel.
        if (!blend || s[3] == 255 || d[3] == 0) {
          std::memcpy(d, s, 4);
        } else if (s[3] != 0) {
          // Alpha 128 over opaque: libwebp's non-premultiplied blend, checked below against
          // its decoder rather than recomputed here.
          d[3] = 0xEE;  // marks a pixel to take from libwebp's decoding
        }
      }
    // A snapshot of the canvas after each frame.
    expected.push_back(canvas);
  }
  const std::vector<uint8_t> bytes = webpfix::ReadFile(file);
  TPlayed played;
  ASSERT_TRUE(webpfix::DecodeWithLibwebp(bytes, played));
  ASSERT_EQ(played.Frames.size(), std::size(frames));
  for (size_t k = 0; k < expected.size(); ++k) {
    for (size_t i = 0; i < expected[k].size(); i += 4)
      if (expected[k][i + 3] == 0xEE) std::memcpy(&expected[k][i], &played.Frames[k][i], 4);
    EXPECT_EQ(played.Frames[k], expected[k]) << "libwebp's own decoding, frame " << k;
  }

  TWebPReader reader;
  ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
  // Frame 1's zero duration is kept as zero.
  EXPECT_EQ(reader.Durations(), Ms({100, 0, 250, 30}));
  EXPECT_EQ(reader.LoopCount(), 6);
  EXPECT_EQ(reader.Facts().WebPBackground, 0xFF102030u);
  EXPECT_TRUE(reader.Facts().WebPLossless);
  CheckWalk(reader, expected, ForwardThenBackward(reader.FrameCount()));
  // A second walk in a scattered order, ending on a repeat of frame 3 after frame 0.
  CheckWalk(reader, expected, {3, 1, 2, 0, 3});
}

// gif2webp's animations of corpus GIFs, lossless and lossy, play in the reader as in libwebp.
TEST(WebPReader, ReadsGif2webpAnimationsOfTheCorpus) {
  KESTRINE_REQUIRE_CORPUS();
  if (!webpfix::HaveTool("gif2webp")) GTEST_SKIP() << "gif2webp is needed";
  const char* gifs[] = {"real/advi/advilogo.anim.gif", "real/congruity/throbber.gif",
                        "real/image-rs-image-gif/moon_impact.gif",
                        "real/libelementary-data/fire.gif"};
  for (const char* gif : gifs) {
    const fs::path source = testsupport::CorpusDir() / gif;
    // A corpus file that is absent is skipped without failing.
    if (!fs::exists(source)) continue;
    // The empty mode is gif2webp's lossless default.
    for (const char* mode : {"", "-lossy", "-mixed"}) {
      SCOPED_TRACE(std::string(gif) + " " + mode);
      testsupport::TempDir dir;
      const fs::path file = dir.path() / "g.webp";
      ASSERT_TRUE(webpfix::Run(std::string("gif2webp -quiet ") + mode + " " + source.string() +
                               " -o " + file.string()));
      const std::vector<uint8_t> bytes = webpfix::ReadFile(file);
      TPlayed played;
      ASSERT_TRUE(webpfix::DecodeWithLibwebp(bytes, played));
      TWebPReader reader;
      ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
      ASSERT_EQ(reader.FrameCount(), played.Frames.size());
      std::vector<TFrameDuration> durations = Ms(played.DurationsMs);
      EXPECT_EQ(reader.Durations(), durations);
      if (std::string(mode) != "-mixed") {  // which may keep every frame lossless
        EXPECT_EQ(reader.Facts().WebPLossless, std::string(mode).empty());
      }
      CheckWalk(reader, played.Frames, ForwardThenBackward(reader.FrameCount()));
      // After the whole walk the reader must still be within its budget.
      EXPECT_LE(reader.MemoryInUse(), reader.MemoryBudget());
    }
  }
}

// A small lossless animation of three 12 x 10 frames with alpha.
std::vector<uint8_t> SmallAnimation() {
  // The static lambda runs once. The PNGs and the file go when dir is destroyed, after the bytes
  // are read, and a failed tool run yields an empty vector that callers check.
  static const std::vector<uint8_t> bytes = [] {
    testsupport::TempDir dir;
    std::string command = "img2webp -lossless";
    for (int k = 0; k < 3; ++k) {
      const fs::path png = dir.path() / ("s" + std::to_string(k) + ".png");
      webpfix::WritePng(png, 12, 10, Picture(12, 10, k, true));
      command += " " + png.string();
    }
    const fs::path file = dir.path() / "s.webp";
    return webpfix::Run(command + " -o " + file.string()) ? webpfix::ReadFile(file)
                                                          : std::vector<uint8_t>{};
  }();
  return bytes;
}

void PutLe(std::vector<uint8_t>& B, size_t At, uint32_t V, int Bytes) {
  // Writes the low Bytes bytes of V little-endian from At onward.
  for (int i = 0; i < Bytes; ++i) B[At + i] = uint8_t(V >> (8 * i));
}

// Starting at 12 skips the RIFF header. The result is the tag's offset, with its chunk size at +4,
// or B.size() when the tag is absent.
size_t FindChunk(const std::vector<uint8_t>& B, const char* Tag, size_t From = 12) {
  for (size_t i = From; i + 4 <= B.size(); ++i)
    if (std::memcmp(&B[i], Tag, 4) == 0) return i;
  return B.size();
}

struct THostileCase {
  const char* Name;
  // Builds the hostile bytes from the good animation.
  std::vector<uint8_t> (*Make)(std::vector<uint8_t>);
  TFailureKind Kind;
  const char* Cause;  // words the cause holds
  int64_t Budget = kDefaultMemoryBudget;
  uint64_t MaxPixels = kDefaultWorkLimit;
};

// Every kind of refusal, each with its cause; nothing held after it.
TEST(WebPReader, RefusesWhatItCannotPlay) {
  REQUIRE_TOOLS();
  const std::vector<uint8_t> good = SmallAnimation();
  ASSERT_FALSE(good.empty());
  const std::vector<THostileCase> cases = {
      {"empty", [](std::vector<uint8_t>) { return std::vector<uint8_t>{}; }, TFailureKind::NotGif,
       "empty"},
      {"gif",
       [](std::vector<uint8_t>) {
         // A tiny GIF file, for the signature check to refuse.
         const char gif[] = "GIF89a\1\0\1\0\0\0\0;";
         return std::vector<uint8_t>(gif, gif + sizeof gif);
       },
       TFailureKind::NotGif, "not a WebP file"},
      {"header_only",
       [](std::vector<uint8_t> B) { return std::vector<uint8_t>(B.begin(), B.begin() + 16); },
       TFailureKind::Damaged, "cut short"},
      {"cut_in_first_frame",
       [](std::vector<uint8_t> B) {
         // Cuts the file 20 bytes after the first ANMF tag.
         B.resize(FindChunk(B, "ANMF") + 20);
         return B;
       },
       TFailureKind::Damaged, "cut short"},
      {"cut_in_last_frame",
       [](std::vector<uint8_t> B) {
         // Removes only the final byte, so everything but the last frame's end is whole.
         B.pop_back();
         return B;
       },
       TFailureKind::Damaged, "cut short"},
      {"frame_size_past_the_end",
       [](std::vector<uint8_t> B) {
         // The first frame's chunk size is set far past the end of the file.
         PutLe(B, FindChunk(B, "ANMF") + 4, 0x7FFFFFF0, 4);
         return B;
       },
       TFailureKind::Damaged, "damaged"},
      {"frame_size_too_small",
       [](std::vector<uint8_t> B) {
         // A size of 4 is too small to hold a frame.
         PutLe(B, FindChunk(B, "ANMF") + 4, 4, 4);
         return B;
       },
       TFailureKind::Damaged, "damaged"},
      {"frame_bitstream_damaged",
       [](std::vector<uint8_t> B) {
         // Flips 27 bytes inside the first frame's lossless bitstream, leaving the container
         // intact.
         const size_t at = FindChunk(B, "VP8L", FindChunk(B, "ANMF"));
         for (size_t i = at + 13; i < at + 40 && i < B.size(); ++i) B[i] ^= 0x5A;
         return B;
       },
       TFailureKind::Damaged, "frame 1 cannot be decoded"},
      {"no_frames",
       [](std::vector<uint8_t> B) {
         B.resize(FindChunk(B, "ANMF"));
         // With every frame removed, the RIFF size at offset 4 is rewritten to match, so only the
         // missing frames are wrong.
         PutLe(B, 4, uint32_t(B.size() - 8), 4);
         return B;
       },
       TFailureKind::Damaged, "no frames"},
      {"still_flag",
       [](std::vector<uint8_t> B) {
         // Byte 20 is the VP8X flags byte, and 0x02 is its animation flag.
         B[20] &= ~0x02;
         return B;
       },
       TFailureKind::StillImage, "still"},
      {"huge_canvas",
       [](std::vector<uint8_t> B) {
         // Both fields store the size minus one in 3 bytes. With an unlimited pixel limit only the
         // 64 MiB budget can refuse.
         PutLe(B, 24, (1u << 24) - 1, 3);
         PutLe(B, 27, (1u << 24) - 1, 3);
         return B;
       },
       TFailureKind::Memory, "exceeds the memory budget", int64_t(64) << 20, UINT64_MAX},
      {"canvas_past_small_budget",
       [](std::vector<uint8_t> B) {
         // A 4000 x 3000 canvas. One RGBA canvas alone is 48,000,000 of the 67,108,864 bytes.
         PutLe(B, 24, 3999, 3);
         PutLe(B, 27, 2999, 3);
         return B;
       },
       TFailureKind::Memory, "4000 × 3000 need", int64_t(64) << 20},
      {"work_limit", [](std::vector<uint8_t> B) { return B; }, TFailureKind::WorkLimit,
       "3 frames of 12 × 10 pass the work limit of 300 pixels", kDefaultMemoryBudget, 300},
  };
  for (const THostileCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> bytes = c.Make(good);
    // The shared budget and the reader's own limit are the same figure for each case.
    TMemoryBudget shared(c.Budget);
    TWebPReader reader({c.Budget, &shared, c.MaxPixels});
    TFailure failure = reader.LoadMemory(bytes.data(), bytes.size());
    const bool loaded = !failure;
    // A file that loads must then fail on its first frame.
    if (loaded) failure = reader.Select(0);
    EXPECT_EQ(failure.Kind, c.Kind) << failure.Cause;
    EXPECT_NE(failure.Cause.find(c.Cause), std::string::npos) << failure.Cause;
    if (!loaded) {
      // A refused load must leave nothing charged to the shared budget.
      EXPECT_EQ(shared.InUse(), 0);
    }
    // In every case no frame is left selected.
    EXPECT_EQ(reader.FrameBits(), nullptr);
  }
}

// A still WebP, lossy or lossless, with or without alpha, is refused as a still picture and left
// out of a folder's expansion; animations are recognised by their signature.
TEST(WebPReader, TellsStillsFromAnimations) {
  REQUIRE_TOOLS();
  if (!webpfix::HaveTool("cwebp")) GTEST_SKIP() << "cwebp is needed";
  testsupport::TempDir dir;
  const fs::path png = dir.path() / "p.png";
  webpfix::WritePng(png, 9, 7, Picture(9, 7, 1, true));
  // The three encodings are lossless, lossy with alpha and lossy without alpha.
  for (const char* options : {"-lossless", "-q 80", "-q 80 -noalpha"}) {
    SCOPED_TRACE(options);
    const fs::path still = dir.path() / "still.webp";
    ASSERT_TRUE(webpfix::Run(std::string("cwebp -quiet ") + options + " " + png.string() + " -o " +
                             still.string()));
    const std::vector<uint8_t> bytes = webpfix::ReadFile(still);
    EXPECT_TRUE(LooksLikeWebP(bytes.data(), bytes.size()));
    EXPECT_FALSE(IsAnimatedWebP(bytes.data(), bytes.size()));
    TWebPReader reader;
    const TFailure failure = reader.LoadFile(still.string());
    EXPECT_EQ(failure.Kind, TFailureKind::StillImage);
    EXPECT_EQ(failure.Cause, "a still WebP image, not an animation");
  }
  const std::vector<uint8_t> animation = SmallAnimation();
  EXPECT_TRUE(IsAnimatedWebP(animation.data(), animation.size()));
  // Twenty bytes are too few to find the animation flag, and 11 are fewer than the 12-byte
  // RIFF/WEBP header.
  EXPECT_FALSE(IsAnimatedWebP(animation.data(), 20));
  EXPECT_FALSE(LooksLikeWebP(animation.data(), 11));
  // A RIFF file whose form type is WAVE.
  const uint8_t riffWave[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_FALSE(LooksLikeWebP(riffWave, sizeof riffWave));

  TWebPReader reader;
  EXPECT_EQ(reader.LoadFile((dir.path() / "missing.webp").string()).Kind, TFailureKind::Unreadable);
  // A folder gets its own cause rather than the generic unreadable one.
  EXPECT_EQ(reader.LoadFile(dir.path().string()).Cause, "is a folder, not a file");
}

// The shared budget is charged for the file and the canvases while the reader holds them, and
// replays from the start count their decoding.
TEST(WebPReader, ChargesTheSharedBudgetWhileItHoldsTheAnimation) {
  REQUIRE_TOOLS();
  const std::vector<uint8_t> bytes = SmallAnimation();
  TMemoryBudget shared(int64_t(1) << 30);
  {
    TWebPReader reader({int64_t(1) << 30, &shared, kDefaultWorkLimit});
    ASSERT_FALSE(reader.LoadMemory(bytes.data(), bytes.size()));
    // The charge is the file's bytes plus the canvases for three 12 x 10 frames.
    EXPECT_EQ(shared.InUse(), int64_t(bytes.size()) + TWebPReader::MemoryFor(12, 10, 3));
    EXPECT_EQ(reader.MemoryInUse(), shared.InUse());
    for (uint32_t i : {0u, 1u, 2u, 1u}) ASSERT_FALSE(reader.Select(i));
    EXPECT_EQ(reader.DecodedFrames(), 5u);  // 0, 1, 2, then 0 and 1 again
    // Index 3 is past the last of three frames.
    EXPECT_EQ(reader.Select(3).Kind, TFailureKind::Damaged);
  }
  // Destroying the reader returns everything it charged.
  EXPECT_EQ(shared.InUse(), 0);
}

}  // namespace
