// What the benchmark programs share: animations written with giflib into memory, then to a
// temporary file for the decoder, and the CPU time of the calling thread.
#pragma once

#include <gif_lib.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchsupport {

// giflib's output function for EGifOpen with a std::vector<uint8_t> as user data.
inline int Sink(GifFileType* Gif, const GifByteType* Data, int Length) {
  auto* out = static_cast<std::vector<uint8_t>*>(Gif->UserData);
  out->insert(out->end(), Data, Data + Length);
  return Length;
}

// A GIF89a writer into Out with a Width x Height screen and a global table of 256 colours
// (i, 255 - i, i x BlueStep).
inline GifFileType* OpenAnimation(std::vector<uint8_t>& Out, int Width, int Height, int BlueStep) {
  int error = 0;
  GifFileType* gif = EGifOpen(&Out, Sink, &error);
  EGifSetGifVersion(gif, true);
  std::vector<GifColorType> colors(256);
  for (int i = 0; i < 256; ++i)
    colors[size_t(i)] = GifColorType{uint8_t(i), uint8_t(255 - i), uint8_t(i * BlueStep)};
  ColorMapObject* map = GifMakeMapObject(256, colors.data());
  EGifPutScreenDesc(gif, Width, Height, 8, 0, map);
  GifFreeMapObject(map);
  return gif;
}

// Bytes into a new file under /tmp whose name starts with Prefix; its path. Left for the system
// to clean up, as the benchmark reads it until it ends.
inline std::string WriteTemporary(const std::vector<uint8_t>& Bytes, const std::string& Prefix) {
  std::string name = "/tmp/" + Prefix + "-XXXXXX";
  const int fd = mkstemp(name.data());
  const bool written = fd >= 0 && write(fd, Bytes.data(), Bytes.size()) == ssize_t(Bytes.size());
  if (fd >= 0) close(fd);
  if (!written) throw std::runtime_error("cannot write a benchmark animation");
  return name;
}

inline double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace benchsupport
