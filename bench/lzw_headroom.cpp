// How much shorter the image data of GIF files could get with the freedoms the LZW coder itself
// has, each frame's pixels kept as they are: every frame of the files given is coded again, and
// the totals compared with the greedy coder's (TLZWEncoder's bytes). Run it on outputs kept by
// faithful_size.sh (KEEP=DIR), e.g. build/bench/lzw_headroom DIR/kestrine/*.gif.
// - lookahead: a string cut short where the next string then reaches further by more than Margin
//   pixels (one-step flexible parsing). A GIF decoder adds an entry for every code, so each cut
//   adds a duplicate of an entry the table has.
// - kept table: the full table kept, cleared only once it codes worse (CompressWithChoices).
// - interlaced: the rows in interlaced order.
#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "gif/lzw.h"
#include "gif/lzw_choices.h"
#include "platform/interlace.h"
#include "platform/streams.h"

namespace {

// The bytes of an image-data section of Bits-bit pixels parsed with one-step lookahead (only
// counted: the codes are never written).
size_t LookaheadBytes(const uint8_t* Pixels, size_t Count, int Bits, size_t Margin) {
  const uint32_t clear = 1u << Bits;
  std::vector<uint16_t> child(size_t(4096) << 8);
  uint32_t next = clear + 2;
  auto width = [](uint32_t Next) { return 32 - __builtin_clz(Next - 1); };
  uint64_t bits = width(next);
  // The codes of the longest string from Pixels[At] on, one a length.
  auto longest = [&](size_t At, std::vector<uint16_t>& Codes) {
    Codes.assign(1, Pixels[At]);
    while (At + Codes.size() < Count) {
      const uint16_t c = child[size_t(Codes.back()) << 8 | Pixels[At + Codes.size()]];
      if (!c) break;
      Codes.push_back(c);
    }
  };
  std::vector<uint16_t> codes, after;
  for (size_t i = 0; i < Count;) {
    longest(i, codes);
    size_t take = codes.size(), best = 0;
    for (size_t k = codes.size(); k >= 1 && i + codes.size() < Count; --k) {
      longest(i + k, after);
      const size_t reach = k + after.size() + (k == codes.size() ? Margin : 0);
      if (reach > best) best = reach, take = k;
    }
    bits += width(next);
    const uint16_t emitted = codes[take - 1];
    i += take;
    if (i >= Count) break;
    if (next < 4096) {
      child[size_t(emitted) << 8 | Pixels[i]] = uint16_t(next++);
    } else {
      bits += width(next);
      std::fill(child.begin(), child.end(), uint16_t(0));
      next = clear + 2;
    }
  }
  bits += std::min(12, width(next + 1));
  const size_t bytes = (bits + 7) / 8;
  return 1 + bytes + (bytes + 254) / 255 + 1;
}

size_t GreedyBytes(const uint8_t* Pixels, size_t Count, int Bits) {
  TMemoryStream stream;
  TLZWEncoder().Compress(stream, uint8_t(Bits), int32_t(Count), 1, false, Pixels, 256);
  return stream.Bytes().size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lzw_headroom FILE.gif...\n");
    return 2;
  }
  const char* names[] = {"lookahead, margin 0", "lookahead, margin 4", "kept table", "interlaced",
                         "best of all per frame"};
  uint64_t greedy = 0, other[5] = {};
  for (int a = 1; a < argc; ++a) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(argv[a], &error);
    if (!gif || DGifSlurp(gif) != GIF_OK) {
      std::fprintf(stderr, "lzw_headroom: %s: not read\n", argv[a]);
      if (gif) DGifCloseFile(gif, &error);
      continue;
    }
    for (int f = 0; f < gif->ImageCount; ++f) {
      const SavedImage& image = gif->SavedImages[f];
      const int w = image.ImageDesc.Width, h = image.ImageDesc.Height;
      const size_t count = size_t(w) * size_t(h);
      if (count == 0 || !image.RasterBits) continue;
      // giflib gives the rows top to bottom, interlaced or not.
      const std::vector<uint8_t> pixels(image.RasterBits, image.RasterBits + count);
      const uint8_t largest = *std::max_element(pixels.begin(), pixels.end());
      int bits = 2;
      while ((largest >> bits) != 0) ++bits;
      std::vector<uint8_t> interlaced;
      TStoredRowOrder order(uint32_t(h), true);
      for (int r = 0; r < h; ++r) {
        const uint8_t* row = pixels.data() + size_t(order.Next()) * size_t(w);
        interlaced.insert(interlaced.end(), row, row + w);
      }
      const size_t base = GreedyBytes(pixels.data(), count, bits);
      const size_t sizes[4] = {
          LookaheadBytes(pixels.data(), count, bits, 0),
          LookaheadBytes(pixels.data(), count, bits, 4),
          CompressWithChoices(uint8_t(bits), pixels.data(), nullptr, count, true).size(),
          GreedyBytes(interlaced.data(), count, bits)};
      greedy += base;
      size_t best = base;
      for (int k = 0; k < 4; ++k) {
        other[k] += sizes[k];
        best = std::min(best, sizes[k]);
      }
      other[4] += best;
    }
    DGifCloseFile(gif, &error);
  }
  std::printf("lzw_headroom: image data of %d files, greedy coder: %llu bytes\n", argc - 1,
              static_cast<unsigned long long>(greedy));
  for (int k = 0; k < 5; ++k)
    std::printf("  %-24s %12llu bytes  %.4fx\n", names[k],
                static_cast<unsigned long long>(other[k]),
                double(other[k]) / double(std::max<uint64_t>(greedy, 1)));
  return 0;
}
