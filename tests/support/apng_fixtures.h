// APNG files written in code for the reader's tests: frames of 8-bit RGBA with their regions and
// operations, and the chunk-level edits that make them hostile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct TApngFrameFixture {
  uint32_t Width = 1, Height = 1, X = 0, Y = 0;
  uint16_t DelayNum = 1, DelayDen = 10;
  uint8_t Dispose = 0, Blend = 0;
  std::vector<uint32_t> Pixels;  // 0xAARRGGBB, Width x Height, top row first
};

struct TApngFixture {
  uint32_t Width = 1, Height = 1;
  uint32_t Plays = 0;
  bool Interlaced = false;      // every image in Adam7's seven passes
  int64_t DeclaredFrames = -1;  // acTL's frame count; -1: the frames given
  // A still default image (IDAT) before the frames, not one of them; else frame 0 is the IDAT.
  std::vector<uint32_t> DefaultImage;
  std::vector<TApngFrameFixture> Frames;
};

// A frame of one colour.
TApngFrameFixture SolidFrame(uint32_t Width, uint32_t Height, uint32_t Argb, uint32_t X = 0,
                             uint32_t Y = 0);

// The file: signature, IHDR (colour type 6), acTL, then fcTL and IDAT or fdAT per frame, IEND.
std::vector<uint8_t> MakeApng(const TApngFixture& Fixture);

// One chunk of a PNG file.
struct TPngChunk {
  std::string Type;
  std::vector<uint8_t> Data;
  uint32_t Crc = 0;  // as read; Join writes the right one unless KeepCrc
  bool KeepCrc = false;
};
std::vector<TPngChunk> SplitPng(const std::vector<uint8_t>& Bytes);
std::vector<uint8_t> JoinPng(const std::vector<TPngChunk>& Chunks);
// The zlib stream of Height rows of Width RGBA pixels (filter 0), in Adam7's passes when
// Interlaced.
std::vector<uint8_t> DeflateRows(const std::vector<uint32_t>& Pixels, uint32_t Width,
                                 uint32_t Height, bool Interlaced = false);
void PutBe32(std::vector<uint8_t>& Data, size_t At, uint32_t Value);

}  // namespace testsupport
