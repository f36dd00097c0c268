/*
 * Builds PNG files with libpng's own writer in a chosen layout, loads them through TPngImage from
 * a memory stream, and checks what the image and a TBitmap assigned from it hold: pixel format,
 * row bytes, transparency, colour table. TPngFile describes a file, MakePng turns it into bytes
 * through WriteCore and AppendFn, Load reads bytes back, and Row takes a bitmap scanline without
 * its padding. The same helpers test saving, SavePngBGRA32, the two frame comparisons against a
 * load-and-compare reference, error messages that name the file, and TPicture picking its reader
 * by file extension.
 */
#include "platform/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/test_support.h"

namespace {

// A PNG file written with libpng's own writer, in any layout the format allows.
struct TPngFile {
  // A 2 by 2 RGB image at depth 8 by default, so most cases set only their rows.
  uint32_t Width = 2, Height = 2;
  int ColorType = PNG_COLOR_TYPE_RGB;
  int Depth = 8;
  bool Interlaced = false;
  // Each row holds the bytes libpng expects for Depth and ColorType; at depth 4, for example, the
  // byte 0x01 holds the palette indices 0 and 1.
  std::vector<std::vector<uint8_t>> Rows;  // packed as they go into the file
  std::vector<png_color> Palette;
  // Written as a tRNS chunk of alpha values, one per palette index from index 0.
  std::vector<png_byte> PaletteAlpha;
  // When set, Key is written as a tRNS colour key: its gray field for grey images, or red, green
  // and blue for RGB, at the file's depth.
  bool HasKey = false;
  png_color_16 Key{};
};

// libpng's write callback: appends each piece of output to the vector that WriteCore registers as
// the io pointer.
void AppendFn(png_structp Png, png_bytep Data, png_size_t Length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(Png));
  out->insert(out->end(), Data, Data + Length);
}

// Holds the setjmp so that libpng's longjmp on an error lands in a frame with no C++ objects to
// destroy; the vectors live in MakePng, and a false return tells it that writing failed.
bool WriteCore(const TPngFile* S, std::vector<uint8_t>* Out, png_structp Png, png_infop Info,
               png_bytepp Rows) {
  // setjmp returns nonzero when libpng jumps back on an error; the structs are then destroyed by
  // the caller.
  if (setjmp(png_jmpbuf(Png))) return false;
  png_set_write_fn(Png, Out, AppendFn, nullptr);
  png_set_IHDR(Png, Info, S->Width, S->Height, S->Depth, S->ColorType,
               S->Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A PLTE chunk is written only when a palette is given.
  if (!S->Palette.empty())
    png_set_PLTE(Png, Info, const_cast<png_colorp>(S->Palette.data()), int(S->Palette.size()));
  // Palette alpha and a colour key both go through png_set_tRNS; only the one that matches the
  // case is set.
  if (!S->PaletteAlpha.empty())
    png_set_tRNS(Png, Info, const_cast<png_bytep>(S->PaletteAlpha.data()),
                 int(S->PaletteAlpha.size()), nullptr);
  if (S->HasKey) png_set_tRNS(Png, Info, nullptr, 0, const_cast<png_color_16p>(&S->Key));
  png_write_info(Png, Info);
  // With ADAM7 set, png_write_image runs the interlace passes itself, so Rows stays in plain row
  // order.
  png_write_image(Png, Rows);
  png_write_end(Png, Info);
  return true;
}

// S arrives by value, so the row pointers taken from S.Rows stay valid until the write ends.
std::vector<uint8_t> MakePng(TPngFile S) {
  std::vector<uint8_t> out;
  std::vector<png_bytep> rows;
  for (auto& r : S.Rows) rows.push_back(r.data());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = WriteCore(&S, &out, png, info, rows.data());
  // The write struct is destroyed on both paths before any throw, so a failed write leaves no
  // libpng state behind.
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("libpng could not write the test image");
  return out;
}

// Copies the bytes into a memory stream and rewinds it, so the load starts at the signature.
TPngImage Load(const std::vector<uint8_t>& Bytes) {
  TMemoryStream s;
  s.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
  s.SetPosition(0);
  TPngImage png;
  png.LoadFromStream(s);
  return png;
}

// Takes only Width times bits per pixel divided by 8 bytes, leaving out any scanline padding: 6
// bytes for a pf24bit row of 2 pixels, 2 bytes for a pf8bit one.
std::vector<uint8_t> Row(const TBitmap& B, int Y) {
  int bytes = B.Width() * PixelFormatBits(B.PixelFormat()) / 8;
  return std::vector<uint8_t>(B.ScanLine(Y), B.ScanLine(Y) + bytes);
}

// The ofstream is a temporary, so it closes and flushes at the end of the statement, before the
// path is returned and loaded.
std::filesystem::path Write(const testsupport::TempDir& Dir, const std::string& Name,
                            const std::vector<uint8_t>& Bytes) {
  std::filesystem::path p = Dir.path() / Name;
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
  return p;
}

TEST(PngImage, AssignsEveryKindOfPngToTheBitmapItMakes) {
  TPngFile rgba;
  rgba.ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
  rgba.Rows = {{200, 100, 50, 128, 1, 2, 3, 0}, {10, 20, 30, 255, 255, 255, 255, 255}};
  TPngFile rgb;
  rgb.Rows = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
  TPngFile rgb16 = rgb;
  rgb16.Depth = 16;
  rgb16.Rows = {{0x12, 0x34, 0xFF, 0xFF, 0x00, 0x80, 0, 0, 0, 0, 0, 0},
                {0x80, 0x7F, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}};
  TPngFile pal;
  pal.ColorType = PNG_COLOR_TYPE_PALETTE;
  pal.Palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  pal.Rows = {{0, 1}, {2, 0}};
  TPngFile pal4 = pal;  // 4-bit with entry 1 fully transparent
  pal4.Depth = 4;
  pal4.Rows = {{0x01}, {0x20}};
  pal4.PaletteAlpha = {255, 0};
  TPngFile pal2 = pal;  // 2-bit with a half-transparent entry
  pal2.Depth = 2;
  pal2.Rows = {{0x10}, {0x80}};
  pal2.PaletteAlpha = {255, 128};
  TPngFile grey1;
  grey1.ColorType = PNG_COLOR_TYPE_GRAY;
  grey1.Depth = 1;
  grey1.Rows = {{0x40}, {0x80}};
  TPngFile greyKey;
  greyKey.ColorType = PNG_COLOR_TYPE_GRAY;
  greyKey.Rows = {{9, 77}, {77, 200}};
  greyKey.HasKey = true;
  greyKey.Key.gray = 77;
  TPngFile greyAlpha;
  greyAlpha.ColorType = PNG_COLOR_TYPE_GRAY_ALPHA;
  greyAlpha.Rows = {{100, 255, 100, 0}, {255, 51, 0, 255}};

  // Rows are the bitmap's bytes: BGR or BGRA with colour multiplied by alpha, or palette indices
  // for pf8bit; the rgba case maps 200,100,50 at alpha 128 to 100,50,25 reversed.
  struct TCase {
    const char* Name;
    TPngFile File;
    TPixelFormat Format;
    std::vector<std::vector<uint8_t>> Rows;  // bitmap bytes
    bool Transparent;
    TColor TransparentColor;
  } cases[] = {
      {"rgba",
       rgba,
       pf32bit,
       {{25, 50, 100, 128, 0, 0, 0, 0}, {30, 20, 10, 255, 255, 255, 255, 255}},
       false,
       clNone},
      {"rgb", rgb, pf24bit, {{3, 2, 1, 6, 5, 4}, {9, 8, 7, 12, 11, 10}}, false, clNone},
      {"rgb 16-bit", rgb16, pf24bit, {{0, 255, 18, 0, 0, 0}, {0, 0, 128, 5, 3, 1}}, false, clNone},
      {"palette", pal, pf8bit, {{0, 1}, {2, 0}}, false, clNone},
      {"palette, one transparent entry", pal4, pf8bit, {{0, 1}, {2, 0}}, true, RGBColor(0, 255, 0)},
      {"palette, partial alpha",
       pal2,
       pf32bit,
       {{0, 0, 255, 255, 0, 128, 0, 128}, {255, 0, 0, 255, 0, 0, 255, 255}},
       false,
       clNone},
      {"grey 1-bit", grey1, pf8bit, {{0, 255}, {255, 0}}, false, clNone},
      {"grey with a key", greyKey, pf8bit, {{9, 77}, {77, 200}}, true, RGBColor(77, 77, 77)},
      {"grey with alpha",
       greyAlpha,
       pf32bit,
       {{100, 100, 100, 255, 0, 0, 0, 0}, {51, 51, 51, 51, 0, 0, 0, 255}},
       false,
       clNone},
  };
  // Every case is a 2 by 2 file, so the size checks are asserts: a wrong size would make Row read
  // the wrong bytes.
  for (TCase& c : cases) {
    TPngImage png = Load(MakePng(c.File));
    TBitmap bmp;
    bmp.Assign(&png);
    EXPECT_EQ(bmp.PixelFormat(), c.Format) << c.Name;
    ASSERT_EQ(bmp.Width(), 2) << c.Name;
    ASSERT_EQ(bmp.Height(), 2) << c.Name;
    EXPECT_EQ(Row(bmp, 0), c.Rows[0]) << c.Name;
    EXPECT_EQ(Row(bmp, 1), c.Rows[1]) << c.Name;
    EXPECT_EQ(bmp.Transparent(), c.Transparent) << c.Name;
    if (c.Transparent) {
      EXPECT_EQ(bmp.TransparentColor(), c.TransparentColor) << c.Name;
    }
    // A palette file keeps only its own 3 entries; entry 2, blue (0,0,255), shows as {255,0,0,0},
    // blue byte first and the fourth byte 0.
    if (c.Format == pf8bit && c.File.ColorType == PNG_COLOR_TYPE_PALETTE) {
      ASSERT_EQ(bmp.ColorTable().size(), 3u) << c.Name;
      EXPECT_EQ(bmp.ColorTable()[2], (TRGBQuad{255, 0, 0, 0})) << c.Name;
    }
    // A grey file gets a 256-entry ramp, so index 77 is the grey 77,77,77 and the key 77 maps to
    // that colour.
    if (c.Format == pf8bit && c.File.ColorType == PNG_COLOR_TYPE_GRAY) {
      ASSERT_EQ(bmp.ColorTable().size(), 256u) << c.Name;
      EXPECT_EQ(bmp.ColorTable()[77], (TRGBQuad{77, 77, 77, 0})) << c.Name;
    }
  }
}

TEST(PngImage, SixteenBitKeysAndInterlacingReadAsTheirEightBitPlainTwins) {
  // A 16-bit RGB key matches the pixel that carries it after both are brought to 8 bits.
  TPngFile keyed;
  keyed.Depth = 16;
  keyed.Rows = {{0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
                {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  keyed.HasKey = true;
  // The key equals pixel 0 exactly at 16 bits; pixel 1 is black and so stays opaque.
  keyed.Key.red = 0x1234, keyed.Key.green = 0xABCD, keyed.Key.blue = 0x0001;
  TPngImage png = Load(MakePng(keyed));
  TBitmap bmp;
  bmp.Assign(&png);
  EXPECT_TRUE(bmp.Transparent());
  EXPECT_EQ(bmp.TransparentColor(), bmp.Pixel(0, 0));
  // RGBAPixels holds 4 bytes per pixel: byte 3 is pixel 0's alpha (keyed, so 0) and byte 7 is
  // pixel 1's alpha (255).
  EXPECT_EQ(png.RGBAPixels()[3], 0);
  EXPECT_EQ(png.RGBAPixels()[7], 255);

  TPngFile plain;
  // 13 by 11 fits no whole 8 by 8 Adam7 block, so partly filled passes are read as well.
  plain.Width = 13, plain.Height = 11;
  for (uint32_t y = 0; y < plain.Height; ++y) {
    std::vector<uint8_t> r;
    for (uint32_t x = 0; x < plain.Width * 3; ++x) r.push_back(uint8_t(x * 7 + y * 31));
    plain.Rows.push_back(r);
  }
  TPngFile interlaced = plain;
  interlaced.Interlaced = true;
  // After deinterlacing, the RGBA bytes must match those of the plain file.
  EXPECT_EQ(Load(MakePng(plain)).RGBAPixels(), Load(MakePng(interlaced)).RGBAPixels());
}

TEST(PngImage, AssignReplacesEverythingTheBitmapHeld) {
  TPngFile pal;
  pal.ColorType = PNG_COLOR_TYPE_PALETTE;
  pal.Palette = {{255, 0, 0}, {0, 255, 0}};
  // A single alpha value of 0 makes palette entry 0 fully transparent, so the first assign leaves
  // the bitmap transparent.
  pal.PaletteAlpha = {0};
  pal.Rows = {{0, 1}, {1, 0}};
  TPngFile rgb;
  rgb.Width = 3, rgb.Height = 1;
  rgb.Rows = {{1, 2, 3, 4, 5, 6, 7, 8, 9}};
  TPngImage first = Load(MakePng(pal)), second = Load(MakePng(rgb));
  TBitmap bmp;
  bmp.Assign(&first);
  ASSERT_TRUE(bmp.Transparent());
  // The second assign must reset transparency, the transparent mode and the colour table, not just
  // the pixels.
  bmp.Assign(&second);
  EXPECT_EQ(bmp.PixelFormat(), pf24bit);
  EXPECT_EQ(bmp.Width(), 3);
  EXPECT_EQ(bmp.Height(), 1);
  EXPECT_FALSE(bmp.Transparent());
  EXPECT_EQ(bmp.TransparentMode(), tmAuto);
  EXPECT_TRUE(bmp.ColorTable().empty());
  EXPECT_EQ(Row(bmp, 0), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7}));
  // A PNG assigns itself to bitmaps only, and is not resized.
  TPngImage copy;
  // Assigning one TPngImage from another copies its pixels; assigning from a bitmap and resizing
  // both throw.
  copy.Assign(&second);
  EXPECT_EQ(copy.RGBAPixels(), second.RGBAPixels());
  EXPECT_THROW(copy.Assign(&bmp), EConvertError);
  EXPECT_THROW(first.SetWidth(4), EInvalidGraphicOperation);
}

TEST(PngImage, SavesWhatItReadAndWritesBgraFrames) {
  TPngFile pal;
  pal.ColorType = PNG_COLOR_TYPE_PALETTE;
  // At depth 2, row byte 0x24 holds the indices 0 and 2, and 0x80 holds 2 and 0; index 1 has
  // partial alpha but no pixel uses it, and index 2 has no tRNS entry so it stays opaque.
  pal.Depth = 2;
  pal.Palette = {{255, 0, 0}, {0, 255, 0}, {1, 2, 3}};
  pal.PaletteAlpha = {255, 7};
  pal.Rows = {{0x24}, {0x80}};
  TPngFile key;
  key.Rows = {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 0, 0, 0}};
  key.HasKey = true;
  key.Key.red = 1, key.Key.green = 2, key.Key.blue = 3;
  for (const TPngFile& file : {pal, key}) {
    TPngImage png = Load(MakePng(file));
    TMemoryStream out;
    png.SaveToStream(out);
    // Saving and reloading must keep both the RGBA pixels and the kind the image was read as.
    EXPECT_EQ(Load(out.Bytes()).RGBAPixels(), png.RGBAPixels());
    EXPECT_EQ(Load(out.Bytes()).Kind(), png.Kind());
  }

  // Three BGRA pixels; the last argument of SavePngBGRA32 is the level, here 1.
  const uint8_t bgra[] = {1, 2, 3, 4, 0, 0, 0, 0, 255, 128, 0, 255};
  TMemoryStream out;
  SavePngBGRA32(out, 3, 1, bgra, 1);
  TPngImage back = Load(out.Bytes());
  EXPECT_EQ(back.Kind(), TPngImage::pkRGBA);
  // Blue and red swap and alpha is stored as given: 1,2,3,4 reads back as 3,2,1,4, with no
  // division by alpha.
  EXPECT_EQ(back.RGBAPixels(), (std::vector<uint8_t>{3, 2, 1, 4, 0, 0, 0, 0, 0, 128, 255, 255}));
}

// Comparing a PNG with a frame, whole or row by row through libpng, gives what loading it into a
// bitmap and comparing the rows gives, for the frame saved and for files that differ from it in
// one byte, size or layout.
TEST(PngImage, ComparesWithAFrameAsLoadingAndComparingWould) {
  // 37 by 23 keeps the rows from being a power of two in length.
  const uint32_t w = 37, h = 23;
  std::vector<uint8_t> frame(size_t(w) * h * 4);
  for (size_t i = 0; i < frame.size(); i += 4) {
    // Every 11th pixel, starting at pixel 3, is all zero; the rest are opaque, so multiplying by
    // alpha leaves them unchanged and the bitmap rows can equal the frame byte for byte.
    const bool clear = (i / 4) % 11 == 3;  // transparent pixels are 0 in every byte
    for (size_t c = 0; c < 3; ++c) frame[i + c] = clear ? 0 : uint8_t(i * 7 + c * 91 + i / 13);
    frame[i + 3] = clear ? 0 : 255;
  }
  auto saved = [&](const std::vector<uint8_t>& Pixels, uint32_t W, uint32_t H, int Level = 1) {
    TMemoryStream out;
    SavePngBGRA32(out, W, H, Pixels.data(), Level);
    return out.Bytes();
  };
  std::vector<uint8_t> lastByte = frame, firstRow = frame;
  // Flips the last pixel's alpha from 255 to 254.
  lastByte.back() ^= 1;
  // Byte 5 is the green of pixel 1, an opaque pixel; its high bit is flipped.
  firstRow[5] ^= 0x80;
  // Its bitmap is not 32-bit, so the reference below finds it unequal.
  TPngFile rgb;  // the same colours without alpha
  rgb.Width = w, rgb.Height = h;
  for (uint32_t y = 0; y < h; ++y) {
    std::vector<uint8_t> row;
    for (uint32_t x = 0; x < w; ++x)
      for (int c : {2, 1, 0}) row.push_back(frame[(size_t(y) * w + x) * 4 + size_t(c)]);
    rgb.Rows.push_back(row);
  }
  TPngFile rgba = rgb;  // the frame through libpng's own writer: its rows are filtered
  rgba.ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
  for (uint32_t y = 0; y < h; ++y) {
    rgba.Rows[y].clear();
    for (uint32_t x = 0; x < w; ++x)
      for (int c : {2, 1, 0, 3}) rgba.Rows[y].push_back(frame[(size_t(y) * w + x) * 4 + size_t(c)]);
  }
  TPngFile interlaced = rgba;
  interlaced.Interlaced = true;
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Png;
    // A case with Layout false is expected unequal even when its bitmap matches the frame.
    bool Layout = true;  // in the layout compared: 8-bit RGBA, not interlaced
  } cases[] = {
      {"the frame", saved(frame, w, h)},
      {"its last byte changed", saved(lastByte, w, h)},
      {"its first row changed", saved(firstRow, w, h)},
      {"a row shorter", saved(frame, w - 1, h)},
      {"a row fewer", saved(frame, w, h - 1)},
      {"the frame, stored", saved(frame, w, h, 0)},
      {"its last byte changed, stored", saved(lastByte, w, h, 0)},
      {"its first row changed, stored", saved(firstRow, w, h, 0)},
      {"a row shorter, stored", saved(frame, w - 1, h, 0)},
      {"a row fewer, stored", saved(frame, w, h - 1, 0)},
      {"no alpha", MakePng(rgb)},
      {"filtered rows", MakePng(rgba)},
      {"interlaced", MakePng(interlaced), false},
  };
  for (const TCase& c : cases) {
    // The reference: the PNG loaded and assigned to a 32-bit bitmap, row by row.
    TPngImage png = Load(c.Png);
    TBitmap bitmap;
    bitmap.Assign(&png);
    // The reference: a 32-bit bitmap of the frame's size whose scanlines each match the frame
    // row's w*4 bytes.
    bool expected =
        bitmap.PixelFormat() == pf32bit && bitmap.Width() == int(w) && bitmap.Height() == int(h);
    for (uint32_t y = 0; expected && y < h; ++y)
      expected = std::memcmp(bitmap.ScanLine(int(y)), frame.data() + size_t(y) * w * 4, w * 4) == 0;
    expected = expected && c.Layout;
    // A fresh stream for each comparison, so both start at the file's first byte.
    for (auto compare : {PngEqualsBGRA32, PngEqualsBGRA32WithLibpng}) {
      TMemoryStream in;
      in.WriteBuffer(c.Png.data(), int64_t(c.Png.size()));
      in.SetPosition(0);
      EXPECT_EQ(compare(in, w, h, frame.data()), expected) << c.Name;
    }
  }
  // Noise hardly compresses: its file is too large to be read whole, and is compared row by row.
  std::vector<uint8_t> noise(size_t(w) * h * 4);
  uint32_t state = 12345;
  // Each step updates the 32-bit state and takes bits 24 to 31 as the next byte.
  for (size_t i = 0; i < noise.size(); ++i)
    noise[i] = uint8_t((state = state * 1103515245 + 12345) >> 24);
  {
    TMemoryStream in;
    const std::vector<uint8_t> png = saved(noise, w, h);
    // With w = 37 and h = 23, the right side is 6808 and the filtered rows come to 149 * 23 = 3427
    // bytes, so the file must be over 3381 bytes.
    ASSERT_GT(png.size() + (size_t(w) * 4 + 1) * h, size_t(w) * h * 8);
    in.WriteBuffer(png.data(), int64_t(png.size()));
    in.SetPosition(0);
    EXPECT_TRUE(PngEqualsBGRA32(in, w, h, noise.data()));
  }
  // A damaged file is an error, as loading it is, not a difference.
  for (int level : {1, 0}) {
    const std::vector<uint8_t> whole = saved(frame, w, h, level);
    // Dropping 20 bytes removes the 12-byte IEND chunk and the last 8 bytes before it.
    const std::vector<uint8_t> cut(whole.begin(), whole.end() - 20);
    for (auto compare : {PngEqualsBGRA32, PngEqualsBGRA32WithLibpng}) {
      TMemoryStream in;
      in.WriteBuffer(cut.data(), int64_t(cut.size()));
      in.SetPosition(0);
      // A cut file must throw EInvalidGraphic, not return false.
      EXPECT_THROW(compare(in, w, h, frame.data()), EInvalidGraphic) << "level " << level;
    }
  }
}

// Stored blocks (level 0) of a frame whose rows span several blocks and IDAT chunks: libpng reads
// the file as the frame, and the comparison finds a change in a pixel cut by a block's end, in
// the last row, or nowhere.
TEST(PngImage, StoredFramesAcrossBlocksAndChunksReadBackAsTheFrame) {
  // A row is 300 * 4 + 1 filter byte = 1201 bytes, 360300 in all; stored deflate blocks hold at
  // most 65535 bytes each, so the data needs six blocks.
  const uint32_t w = 300, h = 300;  // rows of 1201 bytes: six blocks, two chunks
  std::vector<uint8_t> frame(size_t(w) * h * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 131 + i / 1001);
  auto saved = [&](const std::vector<uint8_t>& Pixels) {
    TMemoryStream out;
    SavePngBGRA32(out, w, h, Pixels.data(), 0);
    return out.Bytes();
  };
  const std::vector<uint8_t> png = saved(frame);
  std::vector<uint8_t> rgba(frame.size());
  for (size_t i = 0; i < frame.size(); i += 4)
    rgba[i] = frame[i + 2], rgba[i + 1] = frame[i + 1], rgba[i + 2] = frame[i],
    rgba[i + 3] = frame[i + 3];
  // Loading gives back the frame with blue and red swapped.
  EXPECT_EQ(Load(png).RGBAPixels(), rgba);
  EXPECT_EQ(Load(png).Kind(), TPngImage::pkRGBA);

  // Byte 196605 of the rows, the fourth block's first, is byte 842 of row 163 (after its filter
  // byte): pixel 210 lies across the third block's end.
  std::vector<uint8_t> atBlockEnd = frame, lastRow = frame;
  // Row 163 starts at 163 * 1201 = 195763, so pixel byte 840 is stream byte 195763 + 1 + 840 =
  // 196604, the last byte of the third block; the rest of pixel 210 lies in the fourth.
  atBlockEnd[size_t(163) * w * 4 + 840] ^= 4;
  // The green byte of the second-last pixel, in the last row.
  lastRow[frame.size() - 7] ^= 1;
  struct TCase {
    const char* Name;
    // Refers to the vectors above, which outlive the loop.
    const std::vector<uint8_t>& Pixels;
    bool Equal;
  } cases[] = {{"the frame", frame, true},
               {"a pixel cut by a block's end", atBlockEnd, false},
               {"the last row", lastRow, false}};
  for (const TCase& c : cases)
    for (auto compare : {PngEqualsBGRA32, PngEqualsBGRA32WithLibpng}) {
      TMemoryStream in;
      in.WriteBuffer(png.data(), int64_t(png.size()));
      in.SetPosition(0);
      EXPECT_EQ(compare(in, w, h, c.Pixels.data()), c.Equal) << c.Name;
    }
}

// The fastest level on frames of runs (pixels repeating their left neighbour in runs of every
// length, so matches of every length and the splits of long runs at 258 bytes) and on one without
// many: libpng reads each file as the frame, both comparisons find it equal, and a change in one
// byte different.
TEST(PngImage, FastestLevelWritesRunsAsMatchesThatReadBackAsTheFrame) {
  std::mt19937 rng(5);
  for (uint32_t w : {1u, 2u, 3u, 64u, 65u, 66u, 130u, 300u})
    for (int kind = 0; kind < 3; ++kind) {
      const uint32_t h = 7;
      std::vector<uint8_t> frame(size_t(w) * h * 4);
      for (size_t px = 0; px < size_t(w) * h;) {
        // Runs of 1 to 200 pixels of one colour; kind 2 is noise.
        const size_t run = kind == 2 ? 1 : 1 + rng() % (kind == 0 ? 5 : 200);
        const uint32_t colour = rng();
        for (size_t i = 0; i < run && px < size_t(w) * h; ++i, ++px)
          std::memcpy(&frame[4 * px], &colour, 4);
      }
      TMemoryStream out;
      SavePngBGRA32(out, w, h, frame.data(), kPngFastest);
      const std::vector<uint8_t> png = out.Bytes();
      std::vector<uint8_t> rgba(frame.size());
      for (size_t i = 0; i < frame.size(); i += 4)
        rgba[i] = frame[i + 2], rgba[i + 1] = frame[i + 1], rgba[i + 2] = frame[i],
        rgba[i + 3] = frame[i + 3];
      EXPECT_EQ(Load(png).RGBAPixels(), rgba) << w << " wide, kind " << kind;
      std::vector<uint8_t> changed = frame;
      // Flipping bit 4 of one byte always changes the frame.
      changed[rng() % changed.size()] ^= 0x10;
      for (auto compare : {PngEqualsBGRA32, PngEqualsBGRA32WithLibpng})
        for (const auto* pixels : {&frame, &changed}) {
          TMemoryStream in;
          in.WriteBuffer(png.data(), int64_t(png.size()));
          in.SetPosition(0);
          // Equal only for the frame that was saved.
          EXPECT_EQ(compare(in, w, h, pixels->data()), pixels == &frame)
              << w << " wide, kind " << kind;
        }
    }
  // A flat frame is a fraction of its rows' size.
  std::vector<uint8_t> flat(size_t(640) * 480 * 4, 0x80);
  TMemoryStream out;
  SavePngBGRA32(out, 640, 480, flat.data(), kPngFastest);
  // The flat frame is 640 * 480 * 4 = 1228800 bytes, so the file must be under 24576 bytes.
  EXPECT_LT(out.Size(), int64_t(flat.size() / 50));
}

// A stream that accepts only so many bytes, as a full disk does.
class TFullStream : public TMemoryStream {
 public:
  int64_t Write(const void* Buffer, int64_t Count) override {
    // Room left under a 100-byte total, never below 0; a write past it returns fewer bytes than
    // Count.
    int64_t room = std::max<int64_t>(0, 100 - Size());
    return TMemoryStream::Write(Buffer, std::min(Count, room));
  }
};

TEST(PngImage, ReportsDamagedFilesAndFailingStreamsNamingTheFile) {
  testsupport::TempDir dir;
  TPngFile rgb;
  rgb.Width = 40, rgb.Height = 40;
  for (int y = 0; y < 40; ++y) {
    std::vector<uint8_t> r;
    for (int x = 0; x < 120; ++x) r.push_back(uint8_t(x * y + x));
    rgb.Rows.push_back(r);
  }
  std::vector<uint8_t> good = MakePng(rgb);
  // Half the file.
  std::vector<uint8_t> cut(good.begin(), good.begin() + ptrdiff_t(good.size() / 2));
  std::vector<uint8_t> crc = good;
  // The 8-byte signature, IHDR's 4-byte length and type and its 13 data bytes fill bytes 0 to 28,
  // so byte 30 lies in IHDR's CRC.
  crc[30] ^= 0x55;  // the header chunk's checksum
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Cause;
  } cases[] = {
      {"empty.png", {}, "the file ends too soon"},
      {"text.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g', '!'}, "Not a PNG file"},
      {"cut.png", cut, "the file ends too soon"},
      {"crc.png", crc, "CRC error"},
  };
  for (const TCase& c : cases) {
    std::string path = Write(dir, c.Name, c.Bytes).string();
    TPngImage png;
    try {
      png.LoadFromFile(path);
      ADD_FAILURE() << c.Name << " loaded";
    } catch (const EInvalidGraphic& e) {
      std::string m = e.what();
      // The message must carry both the file's path and the cause.
      EXPECT_NE(m.find(path), std::string::npos) << m;
      EXPECT_NE(m.find(c.Cause), std::string::npos) << m;
    }
    // A failed load leaves the image empty.
    EXPECT_TRUE(png.Empty()) << c.Name;
  }
  std::string missing = (dir.path() / "missing.png").string();
  try {
    // A missing file throws EFOpenError with the path, not EInvalidGraphic.
    TPngImage().LoadFromFile(missing);
    ADD_FAILURE() << "a missing file loaded";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  TFullStream full;
  TPngImage png = Load(good);
  // 100 bytes holds neither file, so both saves must throw EWriteError.
  EXPECT_THROW(png.SaveToStream(full), EWriteError);
  std::vector<uint8_t> frame(16 * 16 * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 37 + i / 7);
  EXPECT_THROW(SavePngBGRA32(full, 16, 16, frame.data(), 1), EWriteError);
}

TEST(Picture, ChoosesTheReaderByExtension) {
  testsupport::TempDir dir;
  TPngFile rgb;
  rgb.Rows = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
  // The upper-case extension must still pick the PNG reader.
  std::string png = Write(dir, "frame.PNG", MakePng(rgb)).string();
  TPicture picture;
  picture.LoadFromFile(png);
  ASSERT_NE(dynamic_cast<TPngImage*>(picture.Graphic()), nullptr);
  EXPECT_EQ(picture.Width(), 2);

  std::string bmpPath = (dir.path() / "frame.bmp").string();
  TBitmap source;
  // The PNG is converted to a bitmap and saved as .bmp, so the next load must pick TBitmap and
  // give the same rows.
  source.Assign(picture.Graphic());
  source.SaveToFile(bmpPath);
  picture.LoadFromFile(bmpPath);
  auto* bmp = dynamic_cast<TBitmap*>(picture.Graphic());
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(Row(*bmp, 1), Row(source, 1));

  try {
    // An unknown extension throws this exact message and keeps the graphic that was loaded before.
    picture.LoadFromFile((dir.path() / "frame.xyz").string());
    ADD_FAILURE() << "an unknown extension loaded";
  } catch (const EInvalidGraphic& e) {
    EXPECT_STREQ(e.what(), "Unknown picture file extension (.xyz)");
  }
  EXPECT_NE(dynamic_cast<TBitmap*>(picture.Graphic()), nullptr);  // the previous picture stays

  // A "BM" header followed by three bytes must fail with the bitmap message and the path.
  std::string damaged = Write(dir, "damaged.bmp", {'B', 'M', 1, 2, 3}).string();
  try {
    picture.LoadFromFile(damaged);
    ADD_FAILURE() << "a damaged bitmap loaded";
  } catch (const EInvalidGraphic& e) {
    EXPECT_NE(std::string(e.what()).find(damaged), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Bitmap image is not valid"), std::string::npos)
        << e.what();
  }
}

}  // namespace
