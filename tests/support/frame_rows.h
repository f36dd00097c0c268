// One frame's data section decoded row by row by each of the two decoders, for the tests and the
// fuzz target that hold them to each other, and the benchmark that times them. Header-only: the
// fuzz target and the benchmark link no test support.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/lzw_decoder.h"
#include "tests/support/giflib_memory.h"

namespace framerows {

using TRows = std::vector<std::vector<uint8_t>>;

// A one-image GIF of a Width x Rows image with this data section: a synthetic header (no colour
// table) and image descriptor, then the section.
inline std::vector<uint8_t> OneImageGif(const uint8_t* Section, size_t Size, uint32_t Width,
                                        uint32_t Rows) {
  const uint8_t w0 = uint8_t(Width), w1 = uint8_t(Width >> 8);
  const uint8_t h0 = uint8_t(Rows), h1 = uint8_t(Rows >> 8);
  const uint8_t head[] = {'G', 'I', 'F', '8', '9', 'a', w0, w1, h0, h1, 0, 0, 0,  // screen
                          ',', 0,   0,   0,   0,   w0,  w1, h0, h1, 0};           // image
  std::vector<uint8_t> bytes(sizeof head + Size);
  std::memcpy(bytes.data(), head, sizeof head);
  if (Size) std::memcpy(bytes.data() + sizeof head, Section, Size);
  return bytes;
}

// giflib's rows of a Width x Rows image with this data section, up to the first row it fails.
inline TRows GiflibRows(const std::vector<uint8_t>& Section, uint32_t Width, uint32_t Rows) {
  const std::vector<uint8_t> file = OneImageGif(Section.data(), Section.size(), Width, Rows);
  giflibmemory::TReadCursor in{&file};
  int error = 0;
  GifFileType* gif = DGifOpen(&in, giflibmemory::ReadFromMemory, &error);
  TRows rows;
  GifRecordType type;
  if (gif && DGifGetRecordType(gif, &type) == GIF_OK && DGifGetImageHeader(gif) == GIF_OK) {
    std::vector<uint8_t> row(Width);
    for (uint32_t r = 0; r < Rows && DGifGetLine(gif, row.data(), int(Width)) == GIF_OK; ++r)
      rows.push_back(row);
  }
  if (gif) DGifCloseFile(gif, &error);
  return rows;
}

// The row decoder's rows, up to the first it gives up on.
inline TRows FastRows(const std::vector<uint8_t>& Section, uint32_t Width, uint32_t Rows) {
  TLzwRowDecoder decoder(Section.data(), Section.size());
  TRows rows;
  std::vector<uint8_t> row(Width);
  for (uint32_t r = 0; r < Rows && decoder.Read(row.data(), Width); ++r) rows.push_back(row);
  return rows;
}

// True when every row the row decoder gives is giflib's (it may give fewer).
inline bool Agree(const TRows& Fast, const TRows& Giflib) {
  return Fast.size() <= Giflib.size() && std::equal(Fast.begin(), Fast.end(), Giflib.begin());
}

}  // namespace framerows
