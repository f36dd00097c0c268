// GIF files for the decoder tests: described as data, written with giflib's encoder, and composed
// by a deliberately naive reference (every frame from scratch) to compare the decoder against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace giffix {

struct TFrame {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;        // Width x Height indices, top row first
  std::vector<uint32_t> LocalColors;  // 0xRRGGBB, a power of two in size; empty: the global table
  bool Interlaced = false;
  bool Control = true;  // write a graphic control extension
  int Disposal = 0;
  int Delay = 0;
  int Transparent = -1;
};

struct TGif {
  int Width = 0, Height = 0;
  std::vector<uint32_t> GlobalColors;  // 0xRRGGBB, a power of two in size, or empty
  int LoopCount = -1;                  // -1: no looping extension
  std::vector<TFrame> Frames;
};

// The file giflib's encoder writes for the description.
std::vector<uint8_t> Encode(const TGif& Gif);

// Every frame as displayed: canvas pixels 0xAARRGGBB (transparent pixels 0), the canvas being the
// screen grown to the first frame's size.
std::vector<std::vector<uint32_t>> Compose(const TGif& Gif);

// A random animation: frames with partial rectangles (some reaching past the screen), every
// disposal, transparency, local tables and interlacing.
TGif RandomAnimation(std::mt19937& Rng, int Frames, int Width, int Height);

// One frame of a single colour filling the screen.
TFrame SolidFrame(int Width, int Height, uint8_t Index);

// Offsets of the blocks of a file written by Encode, for cutting and patching.
struct TLayout {
  std::vector<size_t> ImageStarts;  // the 0x2C of each image
  std::vector<size_t> DataStarts;   // the LZW code size byte of each image
  std::vector<size_t> DataEnds;     // past each image's block terminator
  size_t Trailer = 0;               // the 0x3B
};
TLayout Layout(const std::vector<uint8_t>& Bytes);

std::filesystem::path WriteFile(const std::filesystem::path& Dir, const std::string& Name,
                                const std::vector<uint8_t>& Bytes);

}  // namespace giffix
