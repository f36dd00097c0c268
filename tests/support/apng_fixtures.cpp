/*
 * Writes APNG files for tests and edits them at the chunk level. MakeApng emits the signature,
 * IHDR, acTL, then an fcTL and pixel data per frame, and finally IEND. Every chunk passes through
 * Chunk, which frames the data with length, type and a zlib CRC, and the pixel data comes from
 * DeflateRows. SplitPng and JoinPng turn a file into chunks and back, so a test can alter data or
 * keep a stored CRC.
 */
#include "support/apng_fixtures.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

void Be32(std::vector<uint8_t>& Out, uint32_t V) {
  // Most significant byte first; for example, 0x01020304 becomes 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) Out.push_back(uint8_t(V >> s));
}
void Be16(std::vector<uint8_t>& Out, uint16_t V) {
  Out.push_back(uint8_t(V >> 8));
  Out.push_back(uint8_t(V));
}

void Chunk(std::vector<uint8_t>& Out, const char* Type, const std::vector<uint8_t>& Data) {
  Be32(Out, uint32_t(Data.size()));
  // The CRC covers type and data but not the length, so the type's offset is kept.
  const size_t typed = Out.size();
  Out.insert(Out.end(), Type, Type + 4);
  Out.insert(Out.end(), Data.begin(), Data.end());
  Be32(Out, uint32_t(crc32(0L, Out.data() + typed, uInt(Data.size() + 4))));
}

}  // namespace

void PutBe32(std::vector<uint8_t>& Data, size_t At, uint32_t Value) {
  // Overwrites four bytes in place; At + 3 must be inside Data.
  for (int i = 0; i < 4; ++i) Data[At + size_t(i)] = uint8_t(Value >> (24 - 8 * i));
}

TApngFrameFixture SolidFrame(uint32_t Width, uint32_t Height, uint32_t Argb, uint32_t X,
                             uint32_t Y) {
  TApngFrameFixture f;
  f.Width = Width;
  f.Height = Height;
  f.X = X;
  f.Y = Y;
  f.Pixels.assign(size_t(Width) * Height, Argb);
  return f;
}

std::vector<uint8_t> DeflateRows(const std::vector<uint32_t>& Pixels, uint32_t Width,
                                 uint32_t Height, bool Interlaced) {
  std::vector<uint8_t> raw;
  // Adam7: each pass's first column and row, and its steps; a plain image is one pass of steps 1.
  struct TPass {
    uint32_t X, Y, Dx, Dy;
  };
  const std::vector<TPass> passes =
      Interlaced ? std::vector<TPass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                 : std::vector<TPass>{{0, 0, 1, 1}};
  for (const TPass& p : passes) {
    // For example, width 3 skips the pass starting at column 4; an empty pass writes no filter
    // bytes.
    if (p.X >= Width) continue;  // a pass without columns has no rows either
    for (uint32_t y = p.Y; y < Height; y += p.Dy) {
      // Each scanline starts with filter type 0.
      raw.push_back(0);
      for (uint32_t x = p.X; x < Width; x += p.Dx) {
        const uint32_t v = Pixels[size_t(y) * Width + x];
        // 0xAARRGGBB is written as R, G, B, A.
        raw.push_back(uint8_t(v >> 16));
        raw.push_back(uint8_t(v >> 8));
        raw.push_back(uint8_t(v));
        raw.push_back(uint8_t(v >> 24));
      }
    }
  }
  // compressBound gives the worst case; compress2 at level 6 shrinks size to the real length.
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, raw.data(), uLong(raw.size()), 6) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

std::vector<uint8_t> MakeApng(const TApngFixture& Fixture) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Be32(ihdr, Fixture.Width);
  Be32(ihdr, Fixture.Height);
  // Bit depth 8, colour type 6 (RGBA), compression 0, filter 0, then the interlace flag.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, uint8_t(Fixture.Interlaced)});
  Chunk(out, "IHDR", ihdr);
  std::vector<uint8_t> actl;
  // A non-negative DeclaredFrames lets a test declare a count other than the frames written.
  Be32(actl, Fixture.DeclaredFrames >= 0 ? uint32_t(Fixture.DeclaredFrames)
                                         : uint32_t(Fixture.Frames.size()));
  Be32(actl, Fixture.Plays);
  Chunk(out, "acTL", actl);
  // fcTL and fdAT share one rising sequence; IDAT takes none. With two frames and no default
  // image, the chunks run fcTL 0, IDAT, fcTL 1, fdAT 2.
  uint32_t sequence = 0;
  if (!Fixture.DefaultImage.empty())
    Chunk(out, "IDAT",
          DeflateRows(Fixture.DefaultImage, Fixture.Width, Fixture.Height, Fixture.Interlaced));
  for (size_t i = 0; i < Fixture.Frames.size(); ++i) {
    const TApngFrameFixture& f = Fixture.Frames[i];
    std::vector<uint8_t> fctl;
    Be32(fctl, sequence++);
    Be32(fctl, f.Width);
    Be32(fctl, f.Height);
    Be32(fctl, f.X);
    Be32(fctl, f.Y);
    Be16(fctl, f.DelayNum);
    Be16(fctl, f.DelayDen);
    fctl.push_back(f.Dispose);
    fctl.push_back(f.Blend);
    Chunk(out, "fcTL", fctl);
    const std::vector<uint8_t> data = DeflateRows(f.Pixels, f.Width, f.Height, Fixture.Interlaced);
    if (i == 0 && Fixture.DefaultImage.empty()) {
      Chunk(out, "IDAT", data);
    } else {
      std::vector<uint8_t> fdat;
      Be32(fdat, sequence++);
      fdat.insert(fdat.end(), data.begin(), data.end());
      Chunk(out, "fdAT", fdat);
    }
  }
  Chunk(out, "IEND", {});
  return out;
}

std::vector<TPngChunk> SplitPng(const std::vector<uint8_t>& Bytes) {
  std::vector<TPngChunk> chunks;
  // The 8-byte signature is skipped unchecked.
  size_t pos = 8;
  auto be32 = [&](size_t at) {
    return uint32_t(Bytes[at]) << 24 | uint32_t(Bytes[at + 1]) << 16 |
           uint32_t(Bytes[at + 2]) << 8 | Bytes[at + 3];
  };
  // Trailing bytes too few for length, type and CRC are ignored.
  while (pos + 12 <= Bytes.size()) {
    const uint32_t length = be32(pos);
    // Comparing against the remaining room avoids overflow from a huge length.
    if (length > Bytes.size() - pos - 12) throw std::runtime_error("a chunk runs past the end");
    TPngChunk c;
    c.Type.assign(reinterpret_cast<const char*>(&Bytes[pos + 4]), 4);
    c.Data.assign(Bytes.begin() + long(pos + 8), Bytes.begin() + long(pos + 8 + length));
    c.Crc = be32(pos + 8 + length);
    chunks.push_back(std::move(c));
    pos += 12 + length;
  }
  return chunks;
}

std::vector<uint8_t> JoinPng(const std::vector<TPngChunk>& Chunks) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const TPngChunk& c : Chunks) {
    Chunk(out, c.Type.c_str(), c.Data);
    // Chunk writes the computed CRC; with KeepCrc the last four bytes are replaced by c.Crc.
    if (c.KeepCrc) PutBe32(out, out.size() - 4, c.Crc);
  }
  return out;
}

}  // namespace testsupport
