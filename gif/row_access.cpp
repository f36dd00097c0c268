/*
 * Supplies the palette lookup and the row readers and writers behind colour reduction. The slow
 * lookup copies up to 256 palette entries and answers through the palette's shared nearest-entry
 * search. The reader converts its bitmap in place before any row is read. The writer allocates
 * nothing until the first row is asked, builds a bottom-up image with a 256-entry colour table in
 * private memory, and copies it into the bitmap on UpdateBitmap or, failing that, in its
 * destructor.
 */
#include "gif/row_access.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

TSlowColorLookup::TSlowColorLookup(HPALETTE Palette)
    : TColorLookup(Palette), FPalette(Palette), FIndex(NearestIndexOf(Palette)) {
  // Without a buffer GetPaletteEntries gives the entry count, capped here at 256; for zero no copy
  // is made and LookupColor falls back to returning 0xFF or FIndex's answer.
  FColors = int(std::min<uint32_t>(GetPaletteEntries(Palette, 0, 256, nullptr), 256));
  if (FColors > 0) {
    FPaletteEntries = std::make_unique<TPaletteEntry[]>(256);
    // The count becomes what was actually copied, which may be below the first answer.
    FColors = int(GetPaletteEntries(Palette, 0, uint32_t(FColors), FPaletteEntries.get()));
  }
}

TDIBReader::TDIBReader(TBitmap* ABitmap, TPixelFormat APixelFormat) : TDIB(ABitmap, APixelFormat) {
  // The conversion happens here, once, so every later Scanline reads rows already in the chosen
  // format.
  FBitmap->SetPixelFormat(APixelFormat);
}

TDIBWriter::TDIBWriter(TBitmap* ABitmap, TPixelFormat APixelFormat, int AWidth, int AHeight,
                       HPALETTE APalette)
    : TDIB(ABitmap, APixelFormat),
      FPalette(APalette),
      FHeight(AHeight),
      FWidth(AWidth),
      FUncaughtAtCreate(std::uncaught_exceptions()) {
  if (APixelFormat != pf8bit && APixelFormat != pf24bit)
    throw GIFException("Unsupported PixelFormat");
  // A negative size would describe no storable image either.
  if (AWidth <= 0 || AHeight <= 0) throw GIFException("Invalid image dimensions");
  // The header is 40 bytes; 8-bit adds 256 entries of 4 bytes, 1064 bytes in all.
  FDIBInfoSize = APixelFormat == pf8bit ? 40 + 256 * 4 : 40;
}

TDIBWriter::~TDIBWriter() {
  // While an exception passes, the image being built is abandoned with its bitmap.
  if (std::uncaught_exceptions() > FUncaughtAtCreate || FHandedOver) return;
  try {
    UpdateBitmap();
  } catch (...) {
  }
}

void TDIBWriter::Build() {
  int bits = FPixelFormat == pf8bit ? 8 : 24;
  FStride = BytesPerScanline(FWidth, bits);
  uint64_t rows = uint64_t(FHeight);
  // FHeight is at least 1, so the division is defined; this rejects a stride times rows that
  // size_t cannot hold.
  if (uint64_t(FStride) > std::numeric_limits<size_t>::max() / rows)
    throw EOutOfMemory("Failed to allocate memory for GIF DIB");
  FDIBBitsSize = uint64_t(FStride) * rows;

  std::unique_ptr<uint8_t[]> info, pixels;
  try {
    // Value-initialised, so table entries the palette does not fill stay black.
    info.reset(new uint8_t[FDIBInfoSize]());
    pixels.reset(new uint8_t[size_t(FDIBBitsSize)]);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Failed to allocate memory for GIF DIB");
  }

  TBitmapInfoHeader header{};
  header.biSize = 40;
  header.biWidth = FWidth;
  header.biHeight = FHeight;
  header.biPlanes = 1;
  header.biBitCount = uint16_t(bits);
  if (FPixelFormat == pf8bit) {
    header.biClrUsed = 256;
    uint16_t count = 0;
    if (FPalette && GetObject(FPalette, sizeof count, &count) != 0 && count > 0) {
      TPaletteEntry entries[256];
      uint32_t n = GetPaletteEntries(FPalette, 0, std::min<uint32_t>(count, 256), entries);
      auto* table = reinterpret_cast<TRGBQuad*>(info.get() + 40);
      for (uint32_t i = 0; i < n; ++i)
        table[i] = TRGBQuad{entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0};
      header.biClrImportant = n;
    }
  }
  std::memcpy(info.get(), &header, sizeof header);
  // The pixels are left to the caller; the padding is cleared so that the image is reproducible.
  int64_t used = (int64_t(FWidth) * bits + 7) / 8;
  if (used < FStride)
    for (uint64_t y = 0; y < rows; ++y)
      std::memset(pixels.get() + y * uint64_t(FStride) + uint64_t(used), 0, size_t(FStride - used));
  FDIBInfo = std::move(info);
  FDIBBits = std::move(pixels);
}

uint8_t* TDIBWriter::GetScanline(int Row) {
  if (!FDIBBits) Build();
  // A new row request means the image may have changed, so the destructor hands it over again.
  FHandedOver = false;
  if (Row < 0 || Row >= FHeight) throw EInvalidGraphicOperation("Scan line index out of range");
  // Stored bottom-up: with height 4, row 0 is at offset 3 * FStride.
  return FDIBBits.get() + int64_t(FHeight - 1 - Row) * FStride;
}

void TDIBWriter::UpdateBitmap() {
  if (!FDIBBits) return;
  // The rows and the colour table go straight into the bitmap instead of through a BMP stream.
  FBitmap->SetSize(0, 0);
  FBitmap->SetPixelFormat(FPixelFormat);
  FBitmap->SetSize(FWidth, FHeight);
  if (FPixelFormat == pf8bit) {
    const auto* table = reinterpret_cast<const TRGBQuad*>(FDIBInfo.get() + 40);
    FBitmap->SetColorTable(std::vector<TRGBQuad>(table, table + 256));
  }
  FBitmap->SetHandleType(bmDIB);
  // Only the bytes both layouts hold are copied per row.
  size_t rowBytes = size_t(std::min<int64_t>(FBitmap->Stride(), FStride));
  for (int y = 0; y < FHeight; ++y)
    std::memcpy(FBitmap->ScanLine(y), FDIBBits.get() + int64_t(FHeight - 1 - y) * FStride,
                rowBytes);
  FHandedOver = true;
}
