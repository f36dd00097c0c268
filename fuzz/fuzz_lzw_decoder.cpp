// Any bytes as one frame's LZW data: the row decoder against giflib. Every row the row decoder
// gives must be giflib's row; the row decoder may give up early, never give a different row.
#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/lzw_decoder.h"

namespace {

struct TInput {
  std::vector<uint8_t> Bytes;
  size_t At = 0;
};

int ReadFn(GifFileType* Gif, GifByteType* Buffer, int Length) {
  auto* in = static_cast<TInput*>(Gif->UserData);
  size_t n = std::min(size_t(Length), in->Bytes.size() - in->At);
  std::memcpy(Buffer, in->Bytes.data() + in->At, n);
  in->At += n;
  return int(n);
}

}  // namespace

// The first byte is the width less one, the second the row count less one; the rest is the data
// section (minimum code size, sub-blocks). The section is cut after its last whole sub-block and
// given a terminator, as the reader's index hands sections over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const uint32_t width = Data[0] + 1u, rows = Data[1] + 1u;
  std::vector<uint8_t> whole{Data[2]};
  for (size_t at = 3; at < Size && Data[at] != 0 && Size - at > Data[at]; at += 1u + Data[at])
    whole.insert(whole.end(), Data + at, Data + at + 1 + Data[at]);
  whole.push_back(0);
  const uint8_t* section = whole.data();
  const size_t size = whole.size();

  std::vector<std::vector<uint8_t>> fast;
  {
    TLzwRowDecoder decoder(section, size);
    std::vector<uint8_t> row(width);
    for (uint32_t r = 0; r < rows && decoder.Read(row.data(), width); ++r) fast.push_back(row);
  }

  TInput in;
  in.Bytes = {'G',
              'I',
              'F',
              '8',
              '9',
              'a',
              uint8_t(width),
              uint8_t(width >> 8),
              uint8_t(rows),
              uint8_t(rows >> 8),
              0,
              0,
              0,
              ',',
              0,
              0,
              0,
              0,
              uint8_t(width),
              uint8_t(width >> 8),
              uint8_t(rows),
              uint8_t(rows >> 8),
              0};
  in.Bytes.insert(in.Bytes.end(), section, section + size);
  int error = 0;
  GifFileType* gif = DGifOpen(&in, ReadFn, &error);
  GifRecordType type;
  size_t agreed = 0;
  if (gif && DGifGetRecordType(gif, &type) == GIF_OK && DGifGetImageHeader(gif) == GIF_OK) {
    std::vector<uint8_t> row(width);
    for (uint32_t r = 0; r < fast.size() && DGifGetLine(gif, row.data(), int(width)) == GIF_OK;
         ++r) {
      if (row != fast[r]) std::abort();
      ++agreed;
    }
  }
  if (gif) DGifCloseFile(gif, &error);
  if (agreed != fast.size()) std::abort();
  return 0;
}
