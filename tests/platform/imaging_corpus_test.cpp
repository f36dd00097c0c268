// The decoder against the shared corpus: the three conformance suites frame by frame, and every
// real-world file of the index.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/imaging.h"
#include "platform/png.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct TImage {
  uint32_t Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;  // 0xAARRGGBB
};

TImage Current(TGPImage& Img) {
  TImage out;
  out.Width = Img.GetWidth();
  out.Height = Img.GetHeight();
  out.Pixels.resize(size_t(out.Width) * out.Height);
  std::memcpy(out.Pixels.data(), Img.FrameBits(), out.Pixels.size() * 4);
  return out;
}

uint64_t Hash(TGPImage& Img) {
  uint64_t h = 1469598103934665603ull;
  const uint8_t* p = Img.FrameBits();
  for (size_t i = 0, n = size_t(Img.GetWidth()) * Img.GetHeight() * 4; i < n; ++i)
    h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

TImage FromRGBA(uint32_t W, uint32_t H, const std::vector<uint8_t>& RGBA) {
  TImage out{W, H, {}};
  for (size_t i = 0; i + 3 < RGBA.size(); i += 4)
    out.Pixels.push_back((uint32_t(RGBA[i + 3]) << 24) | (uint32_t(RGBA[i]) << 16) |
                         (uint32_t(RGBA[i + 1]) << 8) | RGBA[i + 2]);
  return out;
}

TImage ReadPng(const fs::path& Path) {
  TPngImage png;
  png.LoadFromFile(Path.string());
  return FromRGBA(uint32_t(png.Width()), uint32_t(png.Height()), png.RGBAPixels());
}

std::vector<uint8_t> ReadBytes(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Equal when sizes match and every pixel matches, two fully transparent pixels being equal
// whatever their colour. Compares the top-left Width x Height of Got when Crop is set.
::testing::AssertionResult SameFrame(const TImage& Got, const TImage& Want, bool Crop = false) {
  if (!Crop && (Got.Width != Want.Width || Got.Height != Want.Height))
    return ::testing::AssertionFailure() << "size " << Got.Width << "x" << Got.Height
                                         << ", expected " << Want.Width << "x" << Want.Height;
  int bad = 0;
  std::ostringstream first;
  for (uint32_t y = 0; y < Want.Height; ++y)
    for (uint32_t x = 0; x < Want.Width; ++x) {
      uint32_t g = Got.Pixels[size_t(y) * Got.Width + x],
               w = Want.Pixels[size_t(y) * Want.Width + x];
      if ((g >> 24) == 0 && (w >> 24) == 0) continue;
      if (g != w && bad++ == 0)
        first << std::hex << "at " << std::dec << x << "," << y << std::hex << " got 0x" << g
              << ", expected 0x" << w;
    }
  if (bad) return ::testing::AssertionFailure() << bad << " pixels differ, first " << first.str();
  return ::testing::AssertionSuccess();
}

TEST(GPImageConformance, PeterdnSuiteFrameByFrame) {
  KESTRINE_REQUIRE_CORPUS();
  fs::path dir = testsupport::CorpusDir() / "conformance/peterdn-gif-test-suite/gifs";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".gif") continue;
    ++files;
    std::string name = entry.path().stem().string();
    TGPImage img(entry.path().string());
    ASSERT_EQ(img.GetLastStatus(), Ok) << name << ": " << img.LastError();
    uint32_t n = img.GetFrameCount(FrameDimensionTime);
    for (uint32_t k = 0; k < n; ++k) {
      fs::path want =
          dir / "frames" / (n == 1 ? name + ".png" : name + "-" + std::to_string(k) + ".png");
      ASSERT_TRUE(fs::exists(want)) << want;
      ASSERT_EQ(img.SelectActiveFrame(FrameDimensionTime, k), Ok);
      EXPECT_TRUE(SameFrame(Current(img), ReadPng(want))) << name << " frame " << k;
    }
    EXPECT_FALSE(fs::exists(dir / "frames" / (name + "-" + std::to_string(n) + ".png"))) << name;
  }
  EXPECT_EQ(files, 13);
}

TEST(GPImageConformance, ImageRsSuiteEveryReference) {
  KESTRINE_REQUIRE_CORPUS();
  fs::path root = testsupport::CorpusDir() / "conformance/image-rs";
  // Every composed frame of the animations that have them: NAME.gif.anim_K_CRC.png, K from 1.
  std::map<std::string, std::map<int, fs::path>> all;
  for (const auto& e : fs::directory_iterator(root / "reference/2021-all-frames/anim")) {
    std::string f = e.path().filename().string();
    size_t at = f.find(".gif.anim_");
    all[f.substr(0, at)][std::stoi(f.substr(at + 10))] = e.path();
  }
  ASSERT_EQ(all.size(), 4u);
  for (const auto& [name, frames] : all) {
    TGPImage img((root / "images/anim" / (name + ".gif")).string());
    ASSERT_EQ(img.GetLastStatus(), Ok) << name << ": " << img.LastError();
    ASSERT_EQ(img.GetFrameCount(FrameDimensionTime), frames.size()) << name;
    for (const auto& [k, png] : frames) {
      ASSERT_EQ(img.SelectActiveFrame(FrameDimensionTime, uint32_t(k - 1)), Ok);
      EXPECT_TRUE(SameFrame(Current(img), ReadPng(png))) << name << " frame " << k;
    }
  }
  // The first frame of every file that has a reference at the current revision.
  int firsts = 0;
  for (const char* kind : {"anim", "simple"}) {
    for (const auto& e : fs::directory_iterator(root / "reference/head-first-frame" / kind)) {
      std::string gif = e.path().stem().string();  // NAME.gif
      TGPImage img((root / "images" / kind / gif).string());
      ASSERT_EQ(img.GetLastStatus(), Ok) << gif << ": " << img.LastError();
      ++firsts;
      if (gif == "issue_1455_oversized.gif") {
        // Its 16 x 16 image on a 10 x 10 screen: the canvas grows to the first frame, where the
        // reference clips it to the screen. The screen's part must match.
        EXPECT_EQ(img.GetWidth(), 16u);
        EXPECT_EQ(img.GetHeight(), 16u);
        EXPECT_TRUE(SameFrame(Current(img), ReadPng(e.path()), true)) << gif;
        continue;
      }
      EXPECT_TRUE(SameFrame(Current(img), ReadPng(e.path()))) << gif;
    }
  }
  EXPECT_EQ(firsts, 9);
  // The two large animations have no reference; they must still decode whole.
  for (const char* name : {"large-gif-anim-combine.gif", "large-gif-anim-full-frame-replace.gif"}) {
    TGPImage img((root / "images/anim" / name).string());
    ASSERT_EQ(img.GetLastStatus(), Ok) << name;
    EXPECT_EQ(img.GetFrameCount(FrameDimensionTime), 2u);
    EXPECT_EQ(img.SelectActiveFrame(FrameDimensionTime, 1), Ok) << img.LastError();
  }
}

std::map<std::string, std::map<std::string, std::string>> ReadIni(const fs::path& Path) {
  std::map<std::string, std::map<std::string, std::string>> ini;
  std::ifstream in(Path);
  std::string line, section;
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) ini[section][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return ini;
}

std::vector<std::string> Split(const std::string& S) {
  std::vector<std::string> out;
  std::stringstream in(S);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

TEST(GPImageConformance, PygifSuiteWithItsFrameGrouping) {
  KESTRINE_REQUIRE_CORPUS();
  fs::path dir = testsupport::CorpusDir() / "conformance/pygif-test-suite";
  std::ifstream list(dir / "TESTS");
  std::string test;
  int tests = 0, rejected = 0;
  while (list >> test) {
    ++tests;
    auto ini = ReadIni(dir / (test + ".conf"));
    auto& config = ini["config"];
    std::vector<std::string> frames = Split(config["frames"]);
    TGPImage img((dir / config["input"]).string());
    // Two files the suite shows and we refuse: no-data has a screen and no image at all (one
    // transparent frame to the suite; nothing to reverse to us), and max-codes codes its pixels
    // with 11-bit literals where GIF allows at most 8 (giflib refuses them; browsers differ).
    if ((frames.empty() && test != "plain-text") || test == "no-data" || test == "max-codes") {
      // The suite expects no frames: the file must be refused, with a cause.
      EXPECT_NE(img.GetLastStatus(), Ok) << test;
      EXPECT_FALSE(img.LastError().empty()) << test;
      ++rejected;
      continue;
    }
    ASSERT_EQ(img.GetLastStatus(), Ok) << test << ": " << img.LastError();
    if (test == "plain-text") {
      // A plain text extension before an ordinary image: browsers ignore the text and show the
      // image, and so do we, where the suite expects the file refused.
      EXPECT_EQ(img.GetFrameCount(FrameDimensionTime), 1u);
      continue;
    }
    EXPECT_EQ(img.GetWidth(), uint32_t(std::stoul(config["width"]))) << test;
    EXPECT_EQ(img.GetHeight(), uint32_t(std::stoul(config["height"]))) << test;
    // The loop count as the file gives it (a forced animation loops in the suite's player only).
    std::string loop = config["loop-count"];
    if (config["force-animation"] != "yes") {
      EXPECT_EQ(img.LoopCount(), loop == "infinite" ? 0
                                 : loop == "0"      ? -1
                                                    : std::stoi(loop))
          << test;
    }
    // A displayed frame is a group of images ending at one with a delay, or at the last one;
    // with forced animation every image is a frame.
    std::vector<uint32_t> delays = img.FrameDelays();
    std::vector<uint32_t> shown;
    for (uint32_t i = 0; i < delays.size(); ++i)
      if (config["force-animation"] == "yes" || delays[i] > 0 || i + 1 == delays.size())
        shown.push_back(i);
    ASSERT_EQ(shown.size(), frames.size()) << test;
    for (size_t k = 0; k < frames.size(); ++k) {
      auto& section = ini[frames[k]];
      ASSERT_EQ(img.SelectActiveFrame(FrameDimensionTime, shown[k]), Ok) << test;
      TImage want;
      if (!section["pixels"].empty()) {
        want = FromRGBA(img.GetWidth(), img.GetHeight(), ReadBytes(dir / section["pixels"]));
        ASSERT_EQ(want.Pixels.size(), size_t(img.GetWidth()) * img.GetHeight()) << test;
      } else {
        want = ReadPng(dir / section["image"]);
      }
      EXPECT_TRUE(SameFrame(Current(img), want)) << test << " " << frames[k];
      if (!section["delay"].empty()) {
        EXPECT_EQ(delays[shown[k]], uint32_t(std::stoul(section["delay"])))
            << test << " " << frames[k];
      }
    }
  }
  EXPECT_EQ(tests, 84);
  EXPECT_EQ(rejected, 10);
}

// Every real-world file: files the index counts frames in open with that count and give the same
// frames walked either way; the rest fail with a cause.
TEST(GPImageCorpus, EveryRealFileOpensOrFailsCleanly) {
  KESTRINE_REQUIRE_CORPUS();
  fs::path root = testsupport::CorpusDir();
  std::ifstream index(root / "INDEX.tsv");
  std::string line;
  std::getline(index, line);
  // Files the index counts images in that we refuse, with the reason.
  const std::map<std::string, std::string> refused = {
      // An impossible LZW code inside the only frame (browsers differ; both reference decoders
      // refuse these files too).
      {"real/gdk-pixbuf-tests/hang_114.gif", "invalid LZW code in frame 1"},
      {"real/netsurf-browser-libnsgif/lzwof.gif", "invalid LZW code in frame 1"},
      {"real/netsurf-browser-libnsgif/lzwoob.gif",
       "unsupported LZW minimum code size 12 in frame 1"},
      // A 185 x 0 screen whose only image has no pixels: there is nothing to show.
      {"real/image-rs-image-gif/issue-96-small-codesize.gif", "the image is empty"},
  };
  // Files the index counts no frames in that decode whole: the file ends inside a last data block
  // that no pixel needs (every pixel of the image is coded before the cut), as browsers show them.
  const std::map<std::string, uint32_t> whole = {
      {"real/pidgin-themes/maya_cartman_cop.gif", 1},
      {"real/pidgin-themes/maya_cartman_hitler.gif", 1},
  };
  int opened = 0, failed = 0;
  while (std::getline(index, line)) {
    std::vector<std::string> col;
    std::stringstream in(line);
    for (std::string c; std::getline(in, c, '\t');) col.push_back(c);
    if (col[0].rfind("real/", 0) != 0) continue;
    uint32_t frames = whole.count(col[0]) ? whole.at(col[0]) : uint32_t(std::stoul(col[3]));
    TGPImage img((root / col[0]).string());
    if (frames == 0 || refused.count(col[0])) {
      EXPECT_NE(img.GetLastStatus(), Ok) << col[0];
      EXPECT_FALSE(img.LastError().empty()) << col[0];
      if (refused.count(col[0])) {
        EXPECT_EQ(img.LastError().rfind(refused.at(col[0]), 0), 0u)
            << col[0] << ": " << img.LastError();
      }
      ++failed;
      continue;
    }
    ASSERT_EQ(img.GetLastStatus(), Ok) << col[0] << ": " << img.LastError();
    ++opened;
    ASSERT_EQ(img.GetFrameCount(FrameDimensionTime), frames) << col[0];
    // The canvas is the screen, grown when the first image is larger.
    EXPECT_GE(img.GetWidth(), uint32_t(std::stoul(col[1]))) << col[0];
    EXPECT_GE(img.GetHeight(), uint32_t(std::stoul(col[2]))) << col[0];
    std::vector<uint64_t> backwards(frames);
    for (uint32_t k = frames; k-- > 0;) {
      ASSERT_EQ(img.SelectActiveFrame(FrameDimensionTime, k), Ok)
          << col[0] << " frame " << k << ": " << img.LastError();
      backwards[k] = Hash(img);
    }
    TGPImage forwards((root / col[0]).string());
    for (uint32_t k = 0; k < frames; ++k) {
      ASSERT_EQ(forwards.SelectActiveFrame(FrameDimensionTime, k), Ok) << col[0] << " frame " << k;
      ASSERT_EQ(Hash(forwards), backwards[k]) << col[0] << " frame " << k;
    }
  }
  EXPECT_EQ(opened + failed, 112);
  EXPECT_EQ(failed, 9);
}

}  // namespace
