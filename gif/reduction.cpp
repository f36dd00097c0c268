#include "gif/reduction.h"

#include <typeinfo>

#include "gif/octree.h"

namespace {

// Leaves of the octree: 64 levels per component.
constexpr int kQuantizeColorBits = 6;

struct TPaletteDeleter {
  void operator()(TPaletteObject* Palette) const { DeleteObject(Palette); }
};
using TOwnedPalette = std::unique_ptr<TPaletteObject, TPaletteDeleter>;

bool ReductionBuilt(TColorReduction Mode) {
  return Mode == rmNone || Mode == rmQuantize || Mode == rmQuantizeWindows || Mode == rmPalette;
}

bool DitherBuilt(TDitherMode Mode) {
  return Mode == dmNearest || Mode == dmFloydSteinberg;
}

// A copy of a usable custom palette (at least one entry), so that the reduction owns what it
// deletes.
HPALETTE CopyPalette(HPALETTE Source) {
  TMaxLogPalette lp;
  uint32_t n = Source ? GetPaletteEntries(Source, 0, 256, lp.palPalEntry) : 0;
  if (n == 0) throw GIFException("Missing, invalid or empty palette");
  lp.palNumEntries = uint16_t(n);
  return CreatePalette(lp);
}

// Walks every row in the ditherer's direction, pixel by pixel, through the virtual calls; the
// engine's Column and Direction decide where each row starts and runs.
void DitherRows(TDitherEngine& Engine, TDIBReader& Reader, TDIBWriter& Writer, int Height) {
  Engine.Reset();
  for (int y = 0; y < Height; ++y) {
    const uint8_t* src = Reader.Scanline(y) + 3 * Engine.Column();
    uint8_t* dst = Writer.Scanline(y) + Engine.Column();
    while (Engine.Column() >= 0 && Engine.Column() < Engine.Width()) {
      const int step = Engine.Direction();
      uint8_t R = src[2], G = src[1], B = src[0];  // what the ditherer writes here is dropped
      *dst = Engine.Dither(src[2], src[1], src[0], R, G, B);
      src += 3 * step;
      dst += step;
    }
    Engine.NextLine();
  }
}

}  // namespace

std::unique_ptr<TColorLookup> CreateColorLookup(HPALETTE Palette, TColorReduction ColorReduction) {
  switch (ColorReduction) {
    case rmQuantize:
      return DefaultColorLookupClass(Palette);
    case rmQuantizeWindows:
    case rmPalette:
      return std::make_unique<TSlowColorLookup>(Palette);
    default:
      return nullptr;
  }
}

std::unique_ptr<TDitherEngine> CreateDitherer(TDitherMode DitherMode, int AWidth,
                                              TColorLookup* Lookup) {
  switch (DitherMode) {
    case dmNearest:
      return std::make_unique<TDitherEngine>(AWidth, Lookup);
    case dmFloydSteinberg:
      return std::make_unique<TFloydSteinbergDitherer>(AWidth, Lookup);
    default:
      return nullptr;
  }
}

std::unique_ptr<TBitmap> ConvertToPaletteBitmap(TBitmap* Bitmap, TColorReduction ColorReduction,
                                                TDitherMode DitherMode, int ReductionBits,
                                                HPALETTE CustomPalette) {
  if (!ReductionBuilt(ColorReduction)) throw GIFException("Unsupported color reduction mode");
  auto result = std::make_unique<TBitmap>();
  if (ColorReduction == rmNone) {
    result->Assign(Bitmap);
    result->SetPixelFormat(pf24bit);
    return result;
  }
  if (!DitherBuilt(DitherMode)) throw GIFException("Unsupported dither mode");
  if (ReductionBits < 1 || ReductionBits > 8)
    throw GIFException("Invalid number of reduction bits");

  // Declared so that they go in this order, on every path: lookup, ditherer, writer (which hands
  // its image to the result), reader, palette.
  TOwnedPalette palette;
  std::unique_ptr<TDIBReader> reader;
  std::unique_ptr<TDIBWriter> writer;
  std::unique_ptr<TDitherEngine> ditherer;
  std::unique_ptr<TColorLookup> lookup;

  if (ColorReduction == rmPalette) palette.reset(CopyPalette(CustomPalette));
  reader = std::make_unique<TDIBReader>(Bitmap, pf24bit);
  if (ColorReduction != rmPalette)
    palette.reset(MakeOctreePalette(*reader, 1 << ReductionBits, kQuantizeColorBits,
                                    ColorReduction == rmQuantizeWindows));
  lookup = CreateColorLookup(palette.get(), ColorReduction);
  if (!lookup || lookup->Colors() == 0) return result;
  int width = Bitmap->Width(), height = Bitmap->Height();
  ditherer = CreateDitherer(DitherMode, width, lookup.get());
  if (!ditherer) return result;
  writer = std::make_unique<TDIBWriter>(result.get(), pf8bit, width, height, palette.get());

  // The default pair runs without dispatch per pixel; any other pair through the virtual calls.
  TDitherEngine& engine = *ditherer;
  TColorLookup& colorLookup = *lookup;
  TNearestIndex* index = typeid(colorLookup) == typeid(TSlowColorLookup)
                             ? NearestIndexOf(static_cast<TSlowColorLookup&>(colorLookup).Palette())
                             : nullptr;
  if (index && typeid(engine) == typeid(TDitherEngine)) {
    // Each pixel its nearest entry, whatever the order: rows left to right, a pixel of the colour
    // before it taking the same index.
    TNearestCache cache(*index);
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = reader->Scanline(y);
      uint8_t* dst = writer->Scanline(y);
      uint32_t last = 1u << 24;  // no colour
      uint8_t lastIndex = 0;
      for (int x = 0; x < width; ++x, src += 3) {
        const uint32_t colour = uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16;
        if (colour != last) {
          uint8_t r, g, b;
          lastIndex = uint8_t(cache.Find(src[2], src[1], src[0], r, g, b));
          last = colour;
        }
        dst[x] = lastIndex;
      }
    }
  } else if (typeid(engine) == typeid(TFloydSteinbergDitherer) &&
             typeid(colorLookup) == typeid(TSlowColorLookup)) {
    auto& slow = static_cast<TSlowColorLookup&>(colorLookup);
    auto& fs = static_cast<TFloydSteinbergDitherer&>(engine);
    auto nearest = [&slow](uint8_t r, uint8_t g, uint8_t b, uint8_t& R, uint8_t& G, uint8_t& B) {
      return slow.LookupColor(r, g, b, R, G, B);
    };
    fs.Reset();
    for (int y = 0; y < height; ++y) {
      fs.DitherRow(nearest, reader->Scanline(y), writer->Scanline(y));
      fs.NextLine();
    }
  } else {
    DitherRows(engine, *reader, *writer, height);
  }

  lookup.reset();
  ditherer.reset();
  writer->UpdateBitmap();  // here, so that a failure to hand over propagates
  writer.reset();
  return result;
}
