// Colour reduction: a true-colour bitmap becomes a new 8-bit palette bitmap whose colour table is
// a palette of the bitmap's own colours (octree) padded with black to 256 entries, the pixels
// mapped to it with error diffusion.
#pragma once

#include <memory>

#include "gif/diffusion.h"
#include "gif/gif_types.h"
#include "gif/palettes.h"
#include "gif/row_access.h"
#include "platform/graphics.h"

// The lookup class made for rmQuantize. Read-only: every reduction, on any thread, reads it.
inline constexpr TColorLookupClass DefaultColorLookupClass = &NewColorLookup<TSlowColorLookup>;

// A new bitmap reduced from Bitmap, which is converted in place to pf24bit (except with rmNone,
// which returns a 24-bit copy and leaves Bitmap alone). CustomPalette serves rmPalette only and
// stays the caller's. Built modes: rmNone, rmQuantize, rmQuantizeWindows and rmPalette with
// dmNearest or dmFloydSteinberg; the others raise GIFException before anything is changed. An
// image without pixels gives an empty bitmap.
std::unique_ptr<TBitmap> ConvertToPaletteBitmap(TBitmap* Bitmap, TColorReduction ColorReduction,
                                                TDitherMode DitherMode, int ReductionBits,
                                                HPALETTE CustomPalette);

// The lookup for a palette made for ColorReduction; nullptr for a mode without one.
std::unique_ptr<TColorLookup> CreateColorLookup(HPALETTE Palette, TColorReduction ColorReduction);

// dmNearest: the plain engine; dmFloydSteinberg: error diffusion; nullptr for the other modes,
// which have no ditherer here. Lookup is not owned.
std::unique_ptr<TDitherEngine> CreateDitherer(TDitherMode DitherMode, int AWidth,
                                              TColorLookup* Lookup);
