/*
 * Implements persistence, graphic notification and the bitmap class. TPersistent copies by double
 * dispatch and raises EConvertError naming both classes when neither side handles the pair.
 * TBitmap keeps its pixels in one byte vector of FHeight rows of FStride bytes, top row first,
 * with an optional colour table. ReadPixel and WritePixel convert every supported format to and
 * from 8-bit RGBA, so a format change is a pixel-by-pixel copy through RGBA. Pixels are built in a
 * temporary and swapped in, so a throw leaves the old bitmap in place. Streams are read and
 * written as uncompressed BMP files.
 */
#include "platform/graphics.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

// ---------------------------------------------------------------------------------------------
// TPersistent

void TPersistent::Assign(TPersistent* Source) {
  // The source decides how it copies itself into this object. A null source fails at once, with
  // "nil" as the source's name.
  if (Source) {
    Source->AssignTo(this);
    return;
  }
  AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* Dest) {
  // Reached when neither the destination's Assign nor the source's AssignTo handles the pair. The
  // message names this object as the source and Dest as the destination.
  Dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* Source) const {
  std::string source = Source ? Source->ClassName() : "nil";
  throw EConvertError(Format("Cannot assign a %s to a %s", source.c_str(), ClassName().c_str()));
}

// ---------------------------------------------------------------------------------------------
// TGraphic

void TGraphic::SetTransparent(bool Value) {
  // Only a real change marks the graphic modified and fires OnChange.
  if (Value != FTransparent) {
    FTransparent = Value;
    Changed(this);
  }
}

void TGraphic::SaveToFile(const std::string& FileName) {
  TFileStream stream(FileName, fmCreate);
  SaveToStream(stream);
}

void TGraphic::LoadFromFile(const std::string& FileName) {
  TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TGraphic::Progress(TObject* Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                        const TRect& R, const std::string& Msg) {
  if (OnProgress) OnProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
}

void TGraphic::Changed(TObject* Sender) {
  FModified = true;
  if (OnChange) OnChange(Sender);
}

// ---------------------------------------------------------------------------------------------
// TBitmap

int PixelFormatBits(TPixelFormat Format) {
  // pf15bit takes 16 bits a pixel, as pf16bit does. pfCustom and values outside the enum give 0.
  switch (Format) {
    case pf1bit:
      return 1;
    case pf4bit:
      return 4;
    case pf8bit:
      return 8;
    case pf15bit:
    case pf16bit:
      return 16;
    case pf24bit:
      return 24;
    case pf32bit:
    case pfDevice:
      return 32;
    case pfCustom:
      return 0;
  }
  return 0;
}

namespace {

// Largest width or height, in pixels. Allocate reports a larger one as out of memory, while
// LoadFromStream refuses it as an invalid bitmap.
constexpr int kMaxDimension = 1 << 20;
// BMP compression value of uncompressed pixels described by colour masks.
constexpr uint32_t kBitFields = 3;

bool IsPaletteFormat(TPixelFormat F) {
  return F == pf1bit || F == pf4bit || F == pf8bit;
}

TRGBQuad Quad(uint8_t R, uint8_t G, uint8_t B) {
  // The aggregate order is blue, green, red, reserved, so the arguments are reversed.
  return TRGBQuad{B, G, R, 0};
}

// The colour table a palette format gets when it has none of its own.
std::vector<TRGBQuad> DefaultColorTable(TPixelFormat F) {
  std::vector<TRGBQuad> t;
  if (F == pf1bit) {
    t = {Quad(0, 0, 0), Quad(255, 255, 255)};
  } else if (F == pf4bit) {
    static const uint8_t vga[16][3] = {
        {0, 0, 0},     {128, 0, 0},     {0, 128, 0},     {128, 128, 0},  {0, 0, 128}, {128, 0, 128},
        {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
        {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
    for (auto& c : vga) t.push_back(Quad(c[0], c[1], c[2]));
  } else if (F == pf8bit) {
    // Index 0xE0 gives red 7*255/7 = 255 with green and blue 0, and 0xFF gives white.
    for (int i = 0; i < 256; ++i)  // 3-3-2 colour cube
      t.push_back(Quad(uint8_t((i >> 5) * 255 / 7), uint8_t(((i >> 2) & 7) * 255 / 7),
                       uint8_t((i & 3) * 255 / 3)));
  }
  return t;
}

struct RGBA {
  uint8_t R, G, B, A;
};

RGBA ReadPixel(const uint8_t* row, int x, TPixelFormat F, const std::vector<TRGBQuad>& table) {
  // An index past the table reads as opaque black instead of failing. Every format but 32-bit
  // comes out with alpha 255.
  auto fromTable = [&](unsigned idx) {
    if (idx < table.size())
      return RGBA{table[idx].rgbRed, table[idx].rgbGreen, table[idx].rgbBlue, 255};
    return RGBA{0, 0, 0, 255};
  };
  switch (F) {
    case pf1bit:
      // Bits are packed most significant first: x = 10 is bit 5 of byte 1.
      return fromTable((row[x >> 3] >> (7 - (x & 7))) & 1);
    case pf4bit:
      // Even x is the high nibble.
      return fromTable((x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4));
    case pf8bit:
      return fromTable(row[x]);
    case pf15bit: {
      unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
      // Widens 5 bits to 8 by repeating the top bits in the low ones: 31 gives 248|7 = 255, 16
      // gives 132, 0 stays 0.
      auto e = [](unsigned c) { return uint8_t((c << 3) | (c >> 2)); };
      return RGBA{e((v >> 10) & 31), e((v >> 5) & 31), e(v & 31), 255};
    }
    case pf16bit: {
      unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
      auto e5 = [](unsigned c) { return uint8_t((c << 3) | (c >> 2)); };
      // Widens 6 bits the same way, so 63 gives 252|3 = 255.
      auto e6 = [](unsigned c) { return uint8_t((c << 2) | (c >> 4)); };
      return RGBA{e5((v >> 11) & 31), e6((v >> 5) & 63), e5(v & 31), 255};
    }
    case pf24bit:
      return RGBA{row[3 * x + 2], row[3 * x + 1], row[3 * x], 255};
    case pf32bit:
    case pfDevice:
      // Only 32-bit keeps a stored alpha byte.
      return RGBA{row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]};
    case pfCustom:
      break;
  }
  return RGBA{0, 0, 0, 0};
}

unsigned NearestIndex(const std::vector<TRGBQuad>& table, RGBA c) {
  // Squared RGB distance with alpha ignored. The first of equal distances wins, and an empty table
  // gives 0.
  unsigned best = 0;
  int bestDist = std::numeric_limits<int>::max();
  for (unsigned i = 0; i < table.size(); ++i) {
    int dr = int(table[i].rgbRed) - c.R, dg = int(table[i].rgbGreen) - c.G,
        db = int(table[i].rgbBlue) - c.B;
    int d = dr * dr + dg * dg + db * db;
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

void WritePixel(uint8_t* row, int x, TPixelFormat F, RGBA c, const std::vector<TRGBQuad>& table) {
  switch (F) {
    case pf1bit: {
      uint8_t mask = uint8_t(0x80 >> (x & 7));
      // Any non-zero nearest index sets the bit. SetPixelFormat gives pf1bit at most two entries.
      if (NearestIndex(table, c))
        row[x >> 3] |= mask;
      else
        row[x >> 3] &= uint8_t(~mask);
      break;
    }
    case pf4bit: {
      unsigned i = NearestIndex(table, c);
      if (x & 1)
        row[x >> 1] = uint8_t((row[x >> 1] & 0xF0) | i);
      else
        row[x >> 1] = uint8_t((row[x >> 1] & 0x0F) | (i << 4));
      break;
    }
    case pf8bit:
      row[x] = uint8_t(NearestIndex(table, c));
      break;
    case pf15bit: {
      // Narrowing keeps each channel's top bits, so R = 255 becomes 31. Alpha is dropped except in
      // 32-bit.
      unsigned v = ((c.R >> 3) << 10) | ((c.G >> 3) << 5) | (c.B >> 3);
      row[2 * x] = uint8_t(v);
      row[2 * x + 1] = uint8_t(v >> 8);
      break;
    }
    case pf16bit: {
      unsigned v = ((c.R >> 3) << 11) | ((c.G >> 2) << 5) | (c.B >> 3);
      row[2 * x] = uint8_t(v);
      row[2 * x + 1] = uint8_t(v >> 8);
      break;
    }
    case pf24bit:
      row[3 * x] = c.B;
      row[3 * x + 1] = c.G;
      row[3 * x + 2] = c.R;
      break;
    case pf32bit:
    case pfDevice:
      row[4 * x] = c.B;
      row[4 * x + 1] = c.G;
      row[4 * x + 2] = c.R;
      row[4 * x + 3] = c.A;
      break;
    case pfCustom:
      break;
  }
}

// Being noreturn, it lets a switch default end without setting the value it leaves unset.
[[noreturn]] void InvalidBitmap() {
  throw EInvalidGraphic("Bitmap image is not valid");
}

template <typename T>
T ReadLE(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

TBitmap::~TBitmap() = default;

void TBitmap::Allocate(int AWidth, int AHeight, TPixelFormat Format) {
  // Nothing of the bitmap changes until the zeroed buffer exists. The colour table is left as it
  // was.
  if (AWidth < 0 || AHeight < 0) throw EInvalidGraphic("Invalid bitmap size");
  // Said as memory, not storage: a user reading "storage" looks for a full disk.
  auto outOfMemory = [&] {
    return EOutOfMemory(::Format("Out of memory for a bitmap of %d x %d pixels", AWidth, AHeight));
  };
  if (AWidth > kMaxDimension || AHeight > kMaxDimension) throw outOfMemory();
  int64_t stride = BytesPerScanline(AWidth, PixelFormatBits(Format));
  std::vector<uint8_t> bits;
  try {
    bits.assign(size_t(stride * AHeight), 0);
  } catch (const std::bad_alloc&) {
    throw outOfMemory();
  }
  FBits.swap(bits);
  FWidth = AWidth;
  FHeight = AHeight;
  FStride = stride;
  FPixelFormat = Format;
}

void TBitmap::SetSize(int AWidth, int AHeight) {
  // An unchanged size returns before Changed fires.
  if (AWidth == FWidth && AHeight == FHeight) return;
  // If Allocate throws, the old bits go back. Allocate sets its fields only after it succeeds, so
  // the bitmap is then as before.
  std::vector<uint8_t> old = std::move(FBits);
  int64_t oldStride = FStride;
  int oldHeight = FHeight;
  try {
    Allocate(AWidth, AHeight, FPixelFormat);
  } catch (...) {
    FBits = std::move(old);
    throw;
  }
  // Rows keep their index, so the top-left part that old and new sizes share survives. Growth is
  // zero-filled, which is index 0 in palette formats.
  int64_t copy = std::min(oldStride, FStride);
  for (int y = 0; y < std::min(oldHeight, FHeight); ++y)
    std::memcpy(FBits.data() + y * FStride, old.data() + y * oldStride, size_t(copy));
  if (IsPaletteFormat(FPixelFormat) && FColorTable.empty())
    FColorTable = DefaultColorTable(FPixelFormat);
  Changed(this);
}

void TBitmap::SetPixelFormat(TPixelFormat Value) {
  if (Value == FPixelFormat) return;
  if (Value == pfCustom) throw EInvalidGraphic("Invalid pixel format");
  std::vector<TRGBQuad> table;
  if (IsPaletteFormat(Value)) {
    size_t capacity = size_t(1) << PixelFormatBits(Value);
    // A 256-entry table cannot serve pf4bit, so that change gets the 16-entry default instead.
    if (IsPaletteFormat(FPixelFormat) && !FColorTable.empty() && FColorTable.size() <= capacity)
      table = FColorTable;
    else
      table = DefaultColorTable(Value);
  }
  // The conversion goes into a temporary, and a throw here leaves this bitmap untouched.
  TBitmap target;
  target.Allocate(FWidth, FHeight, Value);
  for (int y = 0; y < FHeight; ++y) {
    const uint8_t* src = FBits.data() + y * FStride;
    uint8_t* dst = target.FBits.data() + y * target.FStride;
    for (int x = 0; x < FWidth; ++x)
      WritePixel(dst, x, Value, ReadPixel(src, x, FPixelFormat, FColorTable), table);
  }
  FBits.swap(target.FBits);
  FStride = target.FStride;
  FPixelFormat = Value;
  FColorTable = std::move(table);
  // Only pfDevice is marked bmDDB.
  FHandleType = Value == pfDevice ? bmDDB : bmDIB;
  InvalidatePalette();
  Changed(this);
}

uint8_t* TBitmap::ScanLine(int Row) {
  // Delegates so that the row bounds are checked in one place.
  return const_cast<uint8_t*>(static_cast<const TBitmap*>(this)->ScanLine(Row));
}

const uint8_t* TBitmap::ScanLine(int Row) const {
  if (Row < 0 || Row >= FHeight) throw EInvalidGraphicOperation("Scan line index out of range");
  return FBits.data() + int64_t(Row) * FStride;
}

void TBitmap::SetColorTable(const std::vector<TRGBQuad>& Table) {
  FColorTable = Table;
  InvalidatePalette();
  Changed(this);
}

void TBitmap::InvalidatePalette() const {
  FPalette.reset();
}

HPALETTE TBitmap::Palette() const {
  // The palette is built once and cached. The bitmap owns it, and InvalidatePalette replaces it on
  // a table change, a format change, a load or an assign.
  if (!IsPaletteFormat(FPixelFormat) || FColorTable.empty()) return nullptr;
  if (!FPalette) {
    auto p = std::make_unique<TPaletteObject>();
    for (const TRGBQuad& q : FColorTable)
      p->Entries.push_back(TPaletteEntry{q.rgbRed, q.rgbGreen, q.rgbBlue, 0});
    FPalette = std::move(p);
  }
  return FPalette.get();
}

void TBitmap::SetPalette(HPALETTE Value) {
  std::vector<TRGBQuad> table;
  // A null palette empties the table, and palette flags are not kept.
  if (Value)
    for (const TPaletteEntry& e : Value->Entries)
      table.push_back(Quad(e.peRed, e.peGreen, e.peBlue));
  SetColorTable(table);
}

TColor TBitmap::TransparentColor() const {
  // Auto mode, or fixed mode without a colour, takes the bottom-left pixel (column 0, row
  // FHeight-1).
  if (FTransparentMode == tmFixed && FTransparentColor != clNone) return FTransparentColor;
  if (Empty()) return clBlack;
  return Pixel(0, FHeight - 1);
}

void TBitmap::SetTransparentColor(TColor Value) {
  FTransparentColor = Value;
  // Setting clNone returns to auto mode.
  FTransparentMode = Value == clNone ? tmAuto : tmFixed;
  Changed(this);
}

TColor TBitmap::Pixel(int X, int Y) const {
  // X is checked here and Y by ScanLine, and alpha is dropped.
  if (X < 0 || X >= FWidth) throw EInvalidGraphicOperation("Pixel index out of range");
  RGBA c = ReadPixel(ScanLine(Y), X, FPixelFormat, FColorTable);
  return RGBColor(c.R, c.G, c.B);
}

void TBitmap::Assign(TPersistent* Source) {
  if (Source == this) return;
  if (auto* src = dynamic_cast<TBitmap*>(Source)) {
    FBits = src->FBits;
    FWidth = src->FWidth;
    FHeight = src->FHeight;
    FStride = src->FStride;
    FPixelFormat = src->FPixelFormat;
    FHandleType = src->FHandleType;
    FColorTable = src->FColorTable;
    FTransparentMode = src->FTransparentMode;
    FTransparentColor = src->FTransparentColor;
    InvalidatePalette();
    // Goes through TGraphic so a differing flag fires its own change notice before the one below.
    TGraphic::SetTransparent(src->Transparent());
    Changed(this);
    return;
  }
  // Null drops the pixels and table but keeps the format and transparency settings.
  if (Source == nullptr) {
    FBits.clear();
    FWidth = FHeight = 0;
    FStride = 0;
    FColorTable.clear();
    InvalidatePalette();
    Changed(this);
    return;
  }
  // Any other class takes the generic route, which ends in its AssignTo or an EConvertError.
  TGraphic::Assign(Source);
}

void TBitmap::LoadFromStream(TStream& Stream) {
  uint8_t fileHeader[14];
  if (Stream.Read(fileHeader, 14) != 14 || fileHeader[0] != 'B' || fileHeader[1] != 'M')
    InvalidBitmap();
  uint32_t dataOffset = ReadLE<uint32_t>(fileHeader + 10);
  uint8_t info[124] = {};
  if (Stream.Read(info, 4) != 4) InvalidBitmap();
  uint32_t headerSize = ReadLE<uint32_t>(info);
  // Headers of 40 to 124 bytes are read whole into one buffer, so every field below sits at a
  // fixed offset.
  if (headerSize < 40 || headerSize > sizeof info) InvalidBitmap();
  if (Stream.Read(info + 4, headerSize - 4) != int64_t(headerSize - 4)) InvalidBitmap();
  int32_t width = ReadLE<int32_t>(info + 4);
  int32_t height = ReadLE<int32_t>(info + 8);
  uint16_t planes = ReadLE<uint16_t>(info + 12);
  uint16_t bits = ReadLE<uint16_t>(info + 14);
  uint32_t compression = ReadLE<uint32_t>(info + 16);
  uint32_t clrUsed = ReadLE<uint32_t>(info + 32);
  bool bitfields = compression == kBitFields && (bits == 16 || bits == 32);
  // Only uncompressed data, or bit fields at 16 or 32 bits, is accepted. INT32_MIN is refused
  // because negating it as a row count overflows.
  if (planes != 1 || (compression != 0 && !bitfields) || width < 0 ||
      height == std::numeric_limits<int32_t>::min())
    InvalidBitmap();
  TPixelFormat format;
  switch (bits) {
    case 1:
      format = pf1bit;
      break;
    case 4:
      format = pf4bit;
      break;
    case 8:
      format = pf8bit;
      break;
    case 16:
      // 16-bit data without masks is 5-5-5.
      format = pf15bit;
      break;
    case 24:
      format = pf24bit;
      break;
    case 32:
      format = pf32bit;
      break;
    default:
      InvalidBitmap();
  }
  if (bitfields) {
    // The masks follow a 40-byte header; larger headers carry them at the same place.
    uint8_t masks[12];
    if (headerSize >= 52)
      std::memcpy(masks, info + 40, 12);
    else if (Stream.Read(masks, 12) != 12)
      InvalidBitmap();
    uint32_t r = ReadLE<uint32_t>(masks), g = ReadLE<uint32_t>(masks + 4),
             b = ReadLE<uint32_t>(masks + 8);
    // The 5-6-5 masks pick pf16bit, while 5-5-5 and 32-bit 8-8-8 keep the format. Any other set of
    // masks is refused.
    if (bits == 16 && r == 0xF800 && g == 0x07E0 && b == 0x001F)
      format = pf16bit;
    else if (!(bits == 16 && r == 0x7C00 && g == 0x03E0 && b == 0x001F) &&
             !(bits == 32 && r == 0xFF0000 && g == 0xFF00 && b == 0xFF))
      InvalidBitmap();
  }
  bool topDown = height < 0;
  int32_t rows = topDown ? -height : height;
  if (width > kMaxDimension || rows > kMaxDimension) InvalidBitmap();
  std::vector<TRGBQuad> table;
  if (IsPaletteFormat(format)) {
    // A count of 0 means 2^bits, so an 8-bit file reads 256 entries (1024 bytes). A larger count
    // is refused.
    uint32_t n = clrUsed ? clrUsed : (1u << bits);
    if (n > (1u << bits)) InvalidBitmap();
    table.resize(n);
    if (Stream.Read(table.data(), int64_t(n) * 4) != int64_t(n) * 4) InvalidBitmap();
  }
  int64_t here = Stream.Position();
  // An offset below 14 means the pixels follow the table. An earlier offset is refused, and a
  // later one skips the gap.
  if (dataOffset >= 14 && int64_t(dataOffset) != here) {
    if (int64_t(dataOffset) < here) InvalidBitmap();
    here = dataOffset;
  }
  // A truncated file is refused before its claimed size is allocated.
  if (Stream.Size() - here < BytesPerScanline(width, bits) * rows) InvalidBitmap();
  Stream.Seek(here, soBeginning);
  TBitmap loaded;
  loaded.Allocate(width, rows, format);
  for (int32_t r = 0; r < rows; ++r) {
    // Bottom-up files store the last row first: r = 0 goes to y = rows-1.
    int32_t y = topDown ? r : rows - 1 - r;
    if (Stream.Read(loaded.FBits.data() + int64_t(y) * loaded.FStride, loaded.FStride) !=
        loaded.FStride)
      InvalidBitmap();
  }
  // Committed only after every row has been read.
  FBits.swap(loaded.FBits);
  FWidth = loaded.FWidth;
  FHeight = loaded.FHeight;
  FStride = loaded.FStride;
  FPixelFormat = format;
  FHandleType = bmDIB;
  FColorTable = std::move(table);
  InvalidatePalette();
  Changed(this);
}

void TBitmap::SaveToStream(TStream& Stream) {
  // pfDevice is saved as pf32bit.
  TPixelFormat format = FPixelFormat == pfDevice ? pf32bit : FPixelFormat;
  if (format == pfCustom) throw EInvalidGraphic("Invalid pixel format");
  // A palette format always writes a table (an empty one would be read as 2^bits entries) of at
  // most 2^bits entries; pixels beyond it read as black either way.
  std::vector<TRGBQuad> table;
  if (IsPaletteFormat(format)) {
    size_t capacity = size_t(1) << PixelFormatBits(format);
    table.assign(FColorTable.begin(), FColorTable.begin() + std::min(capacity, FColorTable.size()));
    if (table.empty()) table.push_back(TRGBQuad{0, 0, 0, 0});
  }
  // 5-6-5 pixels need their masks; plain 16-bit data means 5-5-5.
  bool bitfields = format == pf16bit;
  uint32_t tableBytes = uint32_t(table.size() * 4) + (bitfields ? 12 : 0);
  // 54 header bytes plus table and masks: pf8bit with 256 entries gives 1078, and pf16bit gives
  // 66.
  uint32_t offset = 14 + 40 + tableBytes;
  uint64_t imageBytes = uint64_t(FStride) * uint64_t(FHeight);
  uint8_t header[54] = {};
  auto put16 = [&](int at, uint16_t v) { std::memcpy(header + at, &v, 2); };
  auto put32 = [&](int at, uint32_t v) { std::memcpy(header + at, &v, 4); };
  header[0] = 'B';
  header[1] = 'M';
  // The size field is clamped for images past 4 GiB.
  put32(2, uint32_t(std::min<uint64_t>(offset + imageBytes, 0xFFFFFFFFu)));
  put32(10, offset);
  put32(14, 40);
  put32(18, uint32_t(FWidth));
  // A positive height means a bottom-up file, so rows go out from the last one up.
  put32(22, uint32_t(FHeight));
  put16(26, 1);
  put16(28, uint16_t(PixelFormatBits(format)));
  put32(30, bitfields ? kBitFields : 0);
  // The count always equals the table written.
  put32(46, uint32_t(table.size()));
  Stream.WriteBuffer(header, sizeof header);
  if (bitfields) {
    const uint32_t masks[3] = {0xF800, 0x07E0, 0x001F};
    Stream.WriteBuffer(masks, sizeof masks);
  }
  if (!table.empty()) Stream.WriteBuffer(table.data(), int64_t(table.size() * 4));
  for (int y = FHeight - 1; y >= 0; --y) Stream.WriteBuffer(ScanLine(y), FStride);
}
