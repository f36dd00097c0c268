/*
 * Checks that the kind of a file is told from its leading bytes alone, once through KindOfBytes
 * and once through KindOfFile on the same bytes written to a file. It also checks that kinds map
 * to animation formats, and that format names parse to a format or to nothing.
 */
#include "platform/animation_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace {

// Builds a chunk as the reader meets it: a big-endian length, the type, Length zero bytes of data,
// and four zero bytes where the CRC goes. For example, PngChunk("acTL", 8) is 4 + 4 + 8 + 4 = 20
// bytes. The expected kinds hold with these zero CRCs, so only the order of the chunks decides.
std::string PngChunk(const std::string& Type, uint32_t Length) {
  std::string chunk = {char(Length >> 24), char(Length >> 16), char(Length >> 8), char(Length)};
  return chunk + Type + std::string(Length + 4, '\0');
}
const std::string kPng = "\x89PNG\r\n\x1a\n";
const std::string kIhdr = PngChunk("IHDR", 13);
// Builds a 30-byte WebP. The RIFF size 0x16 (22) counts the bytes after the first eight; then come
// the chunk tag and a chunk length of 10, which covers the Flags byte and the nine zero bytes.
std::string WebP(const char* Chunk, char Flags) {
  return std::string("RIFF\x16\0\0\0WEBP", 12) + Chunk + std::string("\x0a\0\0\0", 4) + Flags +
         std::string(9, '\0');
}

struct TKindCase {
  const char* What;
  std::string Bytes;
  TFileKind Kind;
};

// The kinds by bytes alone, and the same read from a file (which reads chunk headers only).
TEST(AnimationFormat, KindsAreToldByTheBytesWhateverTheName) {
  // Each case gives a name for failure messages, the bytes, and the kind they must give. Once the
  // PNG signature matches, short or damaged chunk lists still give StillPng. A RIFF of another
  // type and unknown bytes give Other.
  const TKindCase cases[] = {
      {"GIF89a", "GIF89a", TFileKind::Gif},
      {"GIF87a", "GIF87a\x01\0", TFileKind::Gif},
      {"GIF signature cut short", "GIF8", TFileKind::Other},
      {"acTL before IDAT", kPng + kIhdr + PngChunk("acTL", 8) + PngChunk("IDAT", 3),
       TFileKind::AnimatedPng},
      // A large ancillary chunk before the animation control is stepped over, not read.
      {"acTL after a large chunk",
       kPng + kIhdr + PngChunk("iTXt", 70000) + PngChunk("acTL", 8) + PngChunk("IDAT", 3),
       TFileKind::AnimatedPng},
      {"acTL after IDAT (a still image)", kPng + kIhdr + PngChunk("IDAT", 3) + PngChunk("acTL", 8),
       TFileKind::StillPng},
      {"no acTL", kPng + kIhdr + PngChunk("IDAT", 3) + PngChunk("IEND", 0), TFileKind::StillPng},
      {"chunks cut short", kPng + kIhdr.substr(0, 5), TFileKind::StillPng},
      {"a length past the end", kPng + PngChunk("IHDR", 13).replace(0, 4, "\x7f\xff\xff\xff"),
       TFileKind::StillPng},
      {"animated WebP", WebP("VP8X", 0x12), TFileKind::AnimatedWebP},
      {"extended still WebP", WebP("VP8X", 0x10), TFileKind::StillWebP},
      {"simple lossless WebP", WebP("VP8L", 0x02), TFileKind::StillWebP},
      {"RIFF of another kind", std::string("RIFF\x04\0\0\0WAVE", 12), TFileKind::Other},
      {"empty", "", TFileKind::Other},
      {"JPEG", "\xff\xd8\xff\xe0", TFileKind::Other},
  };
  testsupport::TempDir temp;
  for (const TKindCase& c : cases) {
    EXPECT_EQ(KindOfBytes(reinterpret_cast<const uint8_t*>(c.Bytes.data()), c.Bytes.size()), c.Kind)
        << c.What;
    // Every case writes to the same file, truncated each time, so its .gif name disagrees with the
    // content of the PNG and WebP cases.
    const std::filesystem::path file = temp.path() / "file.gif";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.Bytes;
    EXPECT_EQ(KindOfFile(file.string()), c.Kind) << c.What << " (file)";
  }
  // A missing path and a folder both give Other.
  EXPECT_EQ(KindOfFile((temp.path() / "missing.png").string()), TFileKind::Other);
  EXPECT_EQ(KindOfFile(temp.path().string()), TFileKind::Other);  // a folder
}

TEST(AnimationFormat, FormatsAreNamedAndParsed) {
  EXPECT_EQ(AnimationFormat(TFileKind::AnimatedPng), TAnimationFormat::Png);
  // A still WebP has no animation format.
  EXPECT_EQ(AnimationFormat(TFileKind::StillWebP), std::nullopt);
  EXPECT_EQ(ParseFormat("WebP"), TAnimationFormat::WebP);
  // Mixed case ("WebP") and "apng" are accepted, while unknown or empty names give nullopt.
  EXPECT_EQ(ParseFormat("apng"), TAnimationFormat::Png);
  EXPECT_EQ(ParseFormat("gif"), TAnimationFormat::Gif);
  EXPECT_EQ(ParseFormat("jpeg"), std::nullopt);
  EXPECT_EQ(ParseFormat(""), std::nullopt);
  EXPECT_STREQ(FormatExtension(TAnimationFormat::WebP), "webp");
}

}  // namespace
