// giflib's input from GIF bytes held in memory (DGifOpen's read function), for the tests, the
// fuzz targets and the benchmarks. Header-only, with no test framework.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace giflibmemory {

// The bytes (not owned) and how far giflib has read them.
struct TReadCursor {
  const std::vector<uint8_t>* Bytes;
  size_t Position = 0;
};

inline int ReadFromMemory(GifFileType* File, GifByteType* Buffer, int Count) {
  auto* cursor = static_cast<TReadCursor*>(File->UserData);
  size_t n = std::min(size_t(Count), cursor->Bytes->size() - cursor->Position);
  std::memcpy(Buffer, cursor->Bytes->data() + cursor->Position, n);
  cursor->Position += n;
  return int(n);
}

}  // namespace giflibmemory
