// The faithful mode takes every file the default mode takes: damaged files that browsers play
// (here: image data that ends early, and disposal values past 3) reverse and play backwards.
#include <gtest/gtest.h>

#include "app/core/reverse_file.h"
#include "app/reverse_fixtures.h"
#include "support/faithful_check.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A Width x 1 screen over four colours: frame 1's data (code size 2) is given raw, frame 2 is
// given by the description, written by giflib after it.
std::vector<uint8_t> RawFirstFrame(int Width, const std::vector<uint8_t>& Blocks,
                                   const giffix::TFrame& Second) {
  giffix::TGif gif;
  gif.Width = Width, gif.Height = 1;
  gif.GlobalColors = {0x000000, 0xFFFFFF, 0xFF0000, 0x0000FF};
  gif.LoopCount = 0;
  gif.Frames = {giffix::SolidFrame(Width, 1, 0), Second};
  gif.Frames[0].Delay = 7;
  std::vector<uint8_t> bytes = giffix::Encode(gif);
  const giffix::TLayout at = giffix::Layout(bytes);
  std::vector<uint8_t> data = {2};
  data.insert(data.end(), Blocks.begin(), Blocks.end());
  bytes.erase(bytes.begin() + long(at.DataStarts[0]), bytes.begin() + long(at.DataEnds[0]));
  bytes.insert(bytes.begin() + long(at.DataStarts[0]), data.begin(), data.end());
  return bytes;
}

TEST(FaithfulInput, DamagedFilesThatTheDefaultModeTakesPlayBackwards) {
  testsupport::TempDir dir;
  giffix::TFrame red = giffix::SolidFrame(1, 1, 2);
  red.Left = 3;
  red.Delay = 9;
  giffix::TFrame whole = giffix::SolidFrame(4, 1, 3);
  std::mt19937 rng(77);
  giffix::TGif restoring = giffix::RandomAnimation(rng, 6, 12, 8);
  for (giffix::TFrame& f : restoring.Frames) f.Disposal = 4 + f.Disposal;  // 4 to 7
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
  } cases[] = {
      // clear, 1, 1, end: two white pixels of four, then an end code; the rest stays transparent.
      {"first-frame-end-code.gif", RawFirstFrame(4, {2, 0x4C, 0x0A, 0}, red)},
      // clear, 1, then the blocks run out.
      {"first-frame-blocks-run-out.gif", RawFirstFrame(4, {1, 0x0C, 0}, whole)},
      {"disposals-4-to-7.gif", giffix::Encode(restoring)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path source = giffix::WriteFile(dir.path(), c.Name, c.Bytes);
    for (const bool pingPong : {false, true}) {
      const fs::path out = dir.path() / (std::string(c.Name) + (pingPong ? "-pp" : "-r"));
      fs::create_directory(out);
      TReverseOptions options;
      options.Handoff = TFrameHandoff::InMemory;
      options.Mode = TOutputMode::Faithful;
      options.PingPong = pingPong;
      const TReverseResult r =
          TFileReverser(options).ReverseFile(source.string(), out.string(), {});
      ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
      TGPImage decoded(source.string());
      faithfulcheck::Check(source, r.OutputPath, pingPong, decoded.LoopCount(), 24.0);
    }
  }
}

}  // namespace
