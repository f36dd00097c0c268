// Reading GIF bytes back with giflib, an independent decoder, and comparing what it sees with the
// model that was saved.
#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gif/gif_model.h"
#include "support/giflib_memory.h"

namespace giflibdecode {

// One giflib extension block, with its bytes copied out of giflib's memory.
struct TExtensionBlock {
  int Function;  // the label, or 0 for a continuation sub-block
  std::vector<uint8_t> Bytes;
};

struct TDecodedFrame {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  bool Interlace = false;
  std::vector<TGIFColor> LocalMap;  // as giflib holds it: 2^bits entries, or none
  std::vector<uint8_t> Pixels;      // rows top to bottom, de-interlaced
  std::vector<TExtensionBlock> Extensions;
};

// Ok and Error report whether giflib could read the file; the screen, maps and frames are filled
// only when Ok is true.
struct TDecoded {
  bool Ok = false;
  std::string Error;
  std::string Version;
  int ScreenWidth = 0, ScreenHeight = 0, ColorResolution = 0, Background = 0, AspectByte = 0;
  std::vector<TGIFColor> GlobalMap;
  std::vector<TDecodedFrame> Frames;
  std::vector<TExtensionBlock> TrailingExtensions;
};

// A null map (no table) gives an empty vector, which matches PaddedMap of a model map with no
// colours.
inline std::vector<TGIFColor> MapOf(const ColorMapObject* Map) {
  std::vector<TGIFColor> colors;
  if (!Map) return colors;
  for (int i = 0; i < Map->ColorCount; ++i)
    colors.push_back({Map->Colors[i].Red, Map->Colors[i].Green, Map->Colors[i].Blue});
  return colors;
}

// The bytes are copied so they remain valid after DGifCloseFile frees giflib's blocks.
inline std::vector<TExtensionBlock> BlocksOf(const ExtensionBlock* Blocks, int Count) {
  std::vector<TExtensionBlock> out;
  for (int i = 0; i < Count; ++i)
    out.push_back({Blocks[i].Function,
                   std::vector<uint8_t>(Blocks[i].Bytes, Blocks[i].Bytes + Blocks[i].ByteCount)});
  return out;
}

using giflibmemory::ReadFromMemory;
using giflibmemory::TReadCursor;

// Decodes a whole GIF held in memory with DGifOpen and DGifSlurp.
inline TDecoded Decode(const std::vector<uint8_t>& Bytes) {
  TDecoded result;
  // The version is taken straight from bytes 3 to 5, even when giflib later fails; input shorter
  // than 6 bytes leaves it empty.
  if (Bytes.size() >= 6) result.Version.assign(Bytes.begin() + 3, Bytes.begin() + 6);
  TReadCursor cursor{&Bytes, 0};
  int error = 0;
  GifFileType* file = DGifOpen(&cursor, ReadFromMemory, &error);
  if (!file) {
    // Falls back to a fixed text when giflib has no message for the code.
    result.Error = GifErrorString(error) ? GifErrorString(error) : "DGifOpen failed";
    return result;
  }
  if (DGifSlurp(file) != GIF_OK) {
    const char* text = GifErrorString(file->Error);
    result.Error = text ? text : "DGifSlurp failed";
    // The file is closed on this failure path too, before returning.
    DGifCloseFile(file, &error);
    return result;
  }
  result.Ok = true;
  result.ScreenWidth = file->SWidth;
  result.ScreenHeight = file->SHeight;
  result.ColorResolution = file->SColorResolution;
  result.Background = file->SBackGroundColor;
  result.AspectByte = file->AspectByte;
  result.GlobalMap = MapOf(file->SColorMap);
  for (int i = 0; i < file->ImageCount; ++i) {
    const SavedImage& image = file->SavedImages[i];
    TDecodedFrame frame;
    frame.Left = image.ImageDesc.Left;
    frame.Top = image.ImageDesc.Top;
    frame.Width = image.ImageDesc.Width;
    frame.Height = image.ImageDesc.Height;
    frame.Interlace = image.ImageDesc.Interlace;
    frame.LocalMap = MapOf(image.ImageDesc.ColorMap);
    // Exactly Width * Height bytes are copied; a frame without raster bits keeps an empty vector.
    if (image.RasterBits)
      frame.Pixels.assign(image.RasterBits,
                          image.RasterBits + size_t(frame.Width) * size_t(frame.Height));
    frame.Extensions = BlocksOf(image.ExtensionBlocks, image.ExtensionBlockCount);
    result.Frames.push_back(std::move(frame));
  }
  // Extensions that come after the last image are kept separately from any frame.
  result.TrailingExtensions = BlocksOf(file->ExtensionBlocks, file->ExtensionBlockCount);
  DGifCloseFile(file, &error);
  return result;
}

// The map as written: Count colours, then black up to 2^BitsPerPixel entries.
inline std::vector<TGIFColor> PaddedMap(const TGIFColorMap& Map) {
  std::vector<TGIFColor> colors(Map.Data(), Map.Data() + Map.Count());
  // An empty map stays empty (no table is written). Otherwise it is padded with black to
  // 2^BitsPerPixel entries; for example, 3 colours at 2 bits become 4 entries.
  if (Map.Count() > 0) colors.resize(size_t(1) << Map.BitsPerPixel(), TGIFColor{0, 0, 0});
  return colors;
}

// Decodes Bytes with giflib and expects exactly the screen, colour tables, frame bounds and pixel
// indices of Image; empty frames have no image block of their own.
inline void ExpectDecodesToModel(const std::vector<uint8_t>& Bytes, const TGIFImage& Image) {
  TDecoded decoded = Decode(Bytes);
  ASSERT_TRUE(decoded.Ok) << "giflib: " << decoded.Error;
  EXPECT_EQ(decoded.ScreenWidth, Image.Width());
  EXPECT_EQ(decoded.ScreenHeight, Image.Height());
  EXPECT_EQ(decoded.GlobalMap, PaddedMap(*Image.GlobalColorMap()));
  std::vector<const TGIFFrame*> frames;
  for (int i = 0; i < Image.Images()->Count(); ++i)
    if (!Image.Images()->Frames(i)->Empty()) frames.push_back(Image.Images()->Frames(i));
  ASSERT_EQ(decoded.Frames.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const TGIFFrame& frame = *frames[i];
    const TDecodedFrame& got = decoded.Frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(got.Left, frame.Left());
    EXPECT_EQ(got.Top, frame.Top());
    EXPECT_EQ(got.Width, frame.Width());
    EXPECT_EQ(got.Height, frame.Height());
    EXPECT_EQ(got.Interlace, frame.Interlaced());
    EXPECT_EQ(got.LocalMap, PaddedMap(*frame.ColorMap()));
    std::vector<uint8_t> pixels(frame.Data(),
                                frame.Data() + size_t(frame.Width()) * frame.Height());
    // Compares the whole index arrays, with both in top-to-bottom row order.
    EXPECT_TRUE(got.Pixels == pixels) << "pixel indices differ";
  }
}

}  // namespace giflibdecode
