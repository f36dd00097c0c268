/*
 * Turns TGif descriptions into GIF bytes through giflib's encoder, and composes the frames a
 * viewer would show straight from the same description. Compose never reads the encoded bytes, so
 * Encode and Compose give the two independent sides of a comparison. Encode sends each frame's
 * rows through RowOrder, so interlaced frames leave in storage order. Layout walks the block
 * structure of encoded files. giflib failures become std::runtime_error with giflib's message.
 */
#include "support/gif_fixtures.h"

#include <gif_lib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace giffix {

namespace {

// Output function for EGifOpen: appends each chunk to the vector held in UserData and reports
// every byte as written.
int Sink(GifFileType* Gif, const GifByteType* Data, int Length) {
  auto* out = static_cast<std::vector<uint8_t>*>(Gif->UserData);
  out->insert(out->end(), Data, Data + Length);
  return Length;
}

// An empty list gives nullptr, so no table is written. Each 0xRRGGBB splits into its red, green
// and blue bytes, e.g. 0x336699 gives 0x33, 0x66, 0x99.
ColorMapObject* MakeMap(const std::vector<uint32_t>& Colors) {
  if (Colors.empty()) return nullptr;
  std::vector<GifColorType> c;
  for (uint32_t v : Colors)
    c.push_back(GifColorType{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  ColorMapObject* map = GifMakeMapObject(int(c.size()), c.data());
  if (!map) throw std::runtime_error("colour tables must have a power of two entries");
  return map;
}

void Check(int Result, GifFileType* Gif, const char* What) {
  if (Result == GIF_ERROR)
    throw std::runtime_error(std::string(What) + ": " + GifErrorString(Gif->Error));
}

// Display rows in the order interlaced data gives them.
std::vector<int> RowOrder(int Height, bool Interlaced) {
  // For Height 5 interlaced, the four passes give 0, then 4, then 2, then 1 and 3.
  std::vector<int> rows;
  if (!Interlaced) {
    for (int y = 0; y < Height; ++y) rows.push_back(y);
    return rows;
  }
  const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int p = 0; p < 4; ++p)
    for (int y = start[p]; y < Height; y += step[p]) rows.push_back(y);
  return rows;
}

}  // namespace

std::vector<uint8_t> Encode(const TGif& Gif) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, Sink, &error);
  if (!gif) throw std::runtime_error("EGifOpen failed");
  // Writes the GIF89a signature, which the extensions written below need.
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = MakeMap(Gif.GlobalColors);
  Check(EGifPutScreenDesc(gif, Gif.Width, Gif.Height, 8, 0, global), gif, "screen");
  GifFreeMapObject(global);
  // The NETSCAPE2.0 sub-block holds 1 and then the count, low byte first. For example, LoopCount
  // 300 (0x12C) gives 1, 44, 1.
  if (Gif.LoopCount >= 0) {
    Check(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), gif, "loop");
    Check(EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0"), gif, "loop");
    uint8_t sub[3] = {1, uint8_t(Gif.LoopCount), uint8_t(Gif.LoopCount >> 8)};
    Check(EGifPutExtensionBlock(gif, 3, sub), gif, "loop");
    Check(EGifPutExtensionTrailer(gif), gif, "loop");
  }
  for (const TFrame& f : Gif.Frames) {
    if (f.Control) {
      // GraphicsControlBlock's fields in order are disposal, user input flag, delay and
      // transparent index, where -1 means none.
      GraphicsControlBlock gcb{f.Disposal, false, f.Delay, f.Transparent};
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      Check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), gif, "control");
    }
    ColorMapObject* local = MakeMap(f.LocalColors);
    if (!local && gif->Image.ColorMap) {
      // giflib drops the previous image's local table here without freeing it.
      GifFreeMapObject(gif->Image.ColorMap);
      gif->Image.ColorMap = nullptr;
    }
    Check(EGifPutImageDesc(gif, f.Left, f.Top, f.Width, f.Height, f.Interlaced, local), gif,
          "descriptor");
    GifFreeMapObject(local);
    // At least one byte, so that row.data() points into storage even for a zero-width frame.
    std::vector<uint8_t> row(size_t(std::max(f.Width, 1)));
    // Each row is copied from its display position y in Pixels and sent in storage order.
    for (int y : RowOrder(f.Height, f.Interlaced)) {
      std::copy_n(f.Pixels.begin() + ptrdiff_t(y) * f.Width, f.Width, row.begin());
      Check(EGifPutLine(gif, row.data(), f.Width), gif, "line");
    }
  }
  if (EGifCloseFile(gif, &error) == GIF_ERROR) throw std::runtime_error("EGifCloseFile failed");
  return out;
}

// The canvas starts at 0, which is transparent. It grows to the first frame's size when that frame
// is larger than the screen.
std::vector<std::vector<uint32_t>> Compose(const TGif& Gif) {
  int w = Gif.Width, h = Gif.Height;
  if (!Gif.Frames.empty())
    w = std::max(w, Gif.Frames[0].Width), h = std::max(h, Gif.Frames[0].Height);
  std::vector<uint32_t> canvas(size_t(w) * h, 0);
  std::vector<std::vector<uint32_t>> shown;
  for (const TFrame& f : Gif.Frames) {
    // at() throws std::out_of_range for an index past the table instead of reading beyond it.
    const std::vector<uint32_t>& colors = f.LocalColors.empty() ? Gif.GlobalColors : f.LocalColors;
    // A snapshot taken before drawing, restored under disposal 3.
    std::vector<uint32_t> before = canvas;
    for (int y = 0; y < f.Height; ++y)
      for (int x = 0; x < f.Width; ++x) {
        int cx = f.Left + x, cy = f.Top + y;
        uint8_t v = f.Pixels[size_t(y) * f.Width + x];
        // Pixels past the right or bottom edge are clipped. A Transparent of -1 never equals a
        // byte, so no pixel is then skipped for transparency.
        if (cx >= w || cy >= h || v == f.Transparent) continue;
        canvas[size_t(cy) * w + cx] = 0xFF000000u | colors.at(v);
      }
    // The frame is recorded before its disposal, which only changes what the next frame draws
    // over.
    shown.push_back(canvas);
    // Disposal 2 sets the frame's rectangle, clipped to the canvas, back to 0.
    if (f.Disposal == 2) {
      for (int y = f.Top; y < std::min(h, f.Top + f.Height); ++y)
        for (int x = f.Left; x < std::min(w, f.Left + f.Width); ++x) canvas[size_t(y) * w + x] = 0;
    } else if (f.Disposal == 3) {
      canvas = before;
    }
  }
  return shown;
}

// The first frame always covers the whole screen at 0,0, so Compose's canvas stays the screen
// size.
TGif RandomAnimation(std::mt19937& Rng, int Frames, int Width, int Height) {
  auto pick = [&](int Lo, int Hi) { return std::uniform_int_distribution<int>(Lo, Hi)(Rng); };
  auto palette = [&](int Size) {
    std::vector<uint32_t> c;
    for (int i = 0; i < Size; ++i) c.push_back(uint32_t(pick(0, 0xFFFFFF)));
    return c;
  };
  TGif gif;
  gif.Width = Width;
  gif.Height = Height;
  gif.GlobalColors = palette(16);
  gif.LoopCount = 0;
  for (int i = 0; i < Frames; ++i) {
    TFrame f;
    if (i == 0 || pick(0, 5) == 0) {
      f.Width = Width, f.Height = Height;
    } else {
      f.Width = pick(1, Width), f.Height = pick(1, Height);
      // Now and then a rectangle reaching past the screen.
      f.Left = pick(0, Width - 1 + (pick(0, 7) == 0 ? Width / 2 : 0) - (f.Width - 1) / 2);
      f.Top = pick(0, Height - 1 + (pick(0, 7) == 0 ? Height / 2 : 0) - (f.Height - 1) / 2);
      f.Left = std::max(f.Left, 0), f.Top = std::max(f.Top, 0);
    }
    // Pixels and the transparent index range over the 16-entry global table, unless a local table
    // of 2 to 256 entries replaces it.
    int colors = 16;
    if (pick(0, 3) == 0) {
      colors = 1 << pick(1, 8);
      f.LocalColors = palette(colors);
    }
    f.Disposal = pick(0, 3);
    f.Delay = pick(0, 20);
    f.Transparent = pick(0, 2) == 0 ? pick(0, colors - 1) : -1;
    f.Interlaced = pick(0, 4) == 0;
    f.Pixels.resize(size_t(f.Width) * f.Height);
    // Runs of one colour, so that the data compresses the way real frames do.
    for (size_t p = 0; p < f.Pixels.size();) {
      uint8_t v = uint8_t(pick(0, colors - 1));
      size_t run = size_t(pick(1, 12));
      for (size_t r = 0; r < run && p < f.Pixels.size(); ++r) f.Pixels[p++] = v;
    }
    gif.Frames.push_back(std::move(f));
  }
  return gif;
}

TFrame SolidFrame(int Width, int Height, uint8_t Index) {
  TFrame f;
  f.Width = Width, f.Height = Height;
  f.Pixels.assign(size_t(Width) * Height, Index);
  return f;
}

// Skips the 6-byte signature and the 7-byte screen descriptor, then a global table of 3 << (n + 1)
// bytes when its flag is set. For example, packed byte 0xF7 gives 768.
TLayout Layout(const std::vector<uint8_t>& B) {
  TLayout l;
  size_t p = 13;
  if (B[10] & 0x80) p += 3u << ((B[10] & 7) + 1);
  // Walks sub-blocks, each a length byte followed by its data, up to the zero terminator and
  // returns the offset after it. at() throws when the chain is cut short.
  auto skipBlocks = [&](size_t q) {
    while (B.at(q) != 0) q += 1 + B[q];
    return q + 1;
  };
  while (p < B.size()) {
    if (B[p] == 0x21) {
      // p + 2 steps past the 0x21 introducer and the extension label.
      p = skipBlocks(p + 2);
    } else if (B[p] == 0x2C) {
      l.ImageStarts.push_back(p);
      // The descriptor is 10 bytes with its packed field at offset 9. A local table follows when
      // flagged, then the code size byte at q, then the sub-blocks from q + 1.
      size_t q = p + 10;
      if (B[p + 9] & 0x80) q += 3u << ((B[p + 9] & 7) + 1);
      l.DataStarts.push_back(q);
      p = skipBlocks(q + 1);
      l.DataEnds.push_back(p);
    } else {
      // Any other byte ends the walk and is taken as the trailer. If the bytes run out first,
      // Trailer stays 0.
      l.Trailer = p;
      break;
    }
  }
  return l;
}

std::filesystem::path WriteFile(const std::filesystem::path& Dir, const std::string& Name,
                                const std::vector<uint8_t>& Bytes) {
  std::filesystem::path path = Dir / Name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
  return path;
}

}  // namespace giffix
