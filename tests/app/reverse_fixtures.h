// Source files for the reversal tests.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/reverse_file.h"
#include "support/gif_fixtures.h"

namespace revtest {

// Frames composed by the reference compositor, as the output should show them: over black.
inline std::vector<std::vector<uint32_t>> OverBlack(const giffix::TGif& Gif) {
  std::vector<std::vector<uint32_t>> frames = giffix::Compose(Gif);
  for (auto& f : frames)
    for (uint32_t& p : f) p = (p >> 24) ? (p & 0xFFFFFF) : 0;
  return frames;
}

// Five frames of distinct colours, one of them covering only part of the screen, so that what
// each output frame shows tells which source frame it came from.
inline giffix::TGif FiveFrames() {
  giffix::TGif gif;
  gif.Width = 9;
  gif.Height = 7;
  gif.GlobalColors = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF,
                      0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808080};
  gif.LoopCount = 3;
  for (uint8_t i = 1; i <= 5; ++i) gif.Frames.push_back(giffix::SolidFrame(9, 7, i));
  gif.Frames[2] = giffix::SolidFrame(4, 3, 7);
  gif.Frames[2].Left = 2;
  gif.Frames[2].Top = 1;
  gif.Frames[3].Delay = 50;
  gif.Frames[3].Transparent = 0;
  return gif;
}

struct TBadInput {
  std::string Name;
  std::vector<uint8_t> Bytes;  // not written when Missing
  std::string Cause;
  TFailureKind Failure = TFailureKind::Damaged;  // the kind the front ends branch on
  bool Missing = false;
  int Errno = 0;  // the system's error the failure carries
};

inline std::vector<uint8_t> Concat(const std::vector<uint8_t>& A, size_t From, size_t To) {
  return std::vector<uint8_t>(A.begin() + long(From), A.begin() + long(To));
}

// The file giflib writes for Gif (one frame, no graphic control block), with that frame's block
// repeated Frames times.
inline std::vector<uint8_t> Repeated(giffix::TGif Gif, uint32_t Frames) {
  Gif.Frames.at(0).Control = false;
  const std::vector<uint8_t> one = giffix::Encode(Gif);
  const giffix::TLayout layout = giffix::Layout(one);
  std::vector<uint8_t> bytes = Concat(one, 0, layout.ImageStarts[0]);
  const std::vector<uint8_t> frame = Concat(one, layout.ImageStarts[0], layout.DataEnds[0]);
  bytes.reserve(bytes.size() + frame.size() * Frames + 1);
  for (uint32_t i = 0; i < Frames; ++i) bytes.insert(bytes.end(), frame.begin(), frame.end());
  bytes.push_back(0x3B);
  return bytes;
}

inline giffix::TGif OneSolidFrame(int Width, int Height) {
  giffix::TGif gif;
  gif.Width = Width;
  gif.Height = Height;
  gif.GlobalColors = {0x000000, 0xFFFFFF};
  gif.Frames.push_back(giffix::SolidFrame(Width, Height, 1));
  return gif;
}

inline std::vector<TBadInput> BadInputs() {
  std::vector<TBadInput> cases;
  cases.push_back({"missing.gif", {}, "file not found", TFailureKind::Unreadable, true, ENOENT});
  cases.push_back({"text.gif",
                   {'h', 'e', 'l', 'l', 'o', '\n'},
                   "not a GIF, APNG or WebP file",
                   TFailureKind::NotGif});
  cases.push_back({"empty.gif", {}, "the file is empty", TFailureKind::NotGif});

  giffix::TGif three = FiveFrames();
  three.Frames.resize(3);
  const std::vector<uint8_t> whole = giffix::Encode(three);
  const giffix::TLayout layout = giffix::Layout(whole);
  cases.push_back(
      {"cut.gif", Concat(whole, 0, layout.DataStarts[2] + 4), "truncated image data in frame 3"});
  // Header, screen and global table, then the trailer straight away.
  cases.push_back({"noframes.gif", Concat(whole, 0, layout.ImageStarts[0]), "no frames"});
  cases.back().Bytes.push_back(0x3B);

  giffix::TGif huge = OneSolidFrame(1, 1);
  huge.Width = huge.Height = 65535;
  cases.push_back({"hugescreen.gif", giffix::Encode(huge), "memory budget", TFailureKind::Memory});
  // About 6 KB a frame on disk, 9 MB decoded: past the work limit at frame 478.
  cases.push_back({"manyframes.gif", Repeated(OneSolidFrame(3000, 3000), 480),
                   "work limit of 4294967296", TFailureKind::WorkLimit});
  return cases;
}

}  // namespace revtest
