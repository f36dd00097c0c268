// Animated WebP fixtures for the tests: frames written as PNG files and made into animations by
// Debian's webp tools, and libwebp's own animation decoder used directly, apart from the reader,
// as the reference of what a file plays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace webpfix {

// Frames as played: Width x Height pixels of blue, green, red, alpha, a pixel of alpha 0 being 0
// in every byte.
struct TPlayed {
  uint32_t Width = 0, Height = 0;
  std::vector<std::vector<uint8_t>> Frames;
  std::vector<uint32_t> DurationsMs;
  uint32_t LoopCount = 0;  // WebP's plays, 0 forever
  uint32_t Background = 0;
};

// The file decoded by WebPAnimDecoder in RGBA order (the reader asks for BGRA), each frame's
// duration from its end timestamps. False when libwebp refuses it.
bool DecodeWithLibwebp(const std::vector<uint8_t>& File, TPlayed& Out);

// Consecutive equal frames as one, their durations summed: what a viewer sees, so that an
// encoder that merges repeated frames compares equal.
TPlayed Merged(const TPlayed& Played);

// The tool is on the PATH.
bool HaveTool(const std::string& Name);
// Runs a shell command, its output to the test's log; true when it exits with 0.
bool Run(const std::string& Command);

void WritePng(const std::filesystem::path& Path, uint32_t Width, uint32_t Height,
              const std::vector<uint8_t>& Bgra);
std::vector<uint8_t> ReadFile(const std::filesystem::path& Path);

// Alpha 0 made 0 in every byte, in place.
void ClearTransparent(std::vector<uint8_t>& Bgra);
// The peak signal-to-noise ratio of B against A over every sample (infinity when equal).
double Psnr(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B);

}  // namespace webpfix
