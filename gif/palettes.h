// Palette functions of the platform's graphics interface, as the encoder relies on them: logical
// palettes of up to 256 entries, their entries, the nearest entry to a colour, bitmap colour
// tables and the stock default palette.
#pragma once

#include <cstdint>

#include "platform/graphics.h"

#pragma pack(push, 1)
// A logical palette header followed by room for 256 entries; palNumEntries says how many count.
struct TMaxLogPalette {
  uint16_t palVersion = 0x300;
  uint16_t palNumEntries = 0;
  TPaletteEntry palPalEntry[256] = {};
};
#pragma pack(pop)

constexpr uint32_t CLR_INVALID = 0xFFFFFFFF;
enum TStockObject { DEFAULT_PALETTE = 15 };

// A new palette holding exactly the first palNumEntries entries in order; nullptr when the
// version is not 0x300 or the count is outside 1..256. The caller deletes it with DeleteObject.
HPALETTE CreatePalette(const TMaxLogPalette& LogPalette);

// Releases a palette made by CreatePalette. Stock objects are left alone. False for nullptr.
bool DeleteObject(HPALETTE Palette);

// For a palette: stores its entry count (16 bits) in Buffer when BufSize is at least 2 and returns
// the bytes stored; 0 for nullptr.
int GetObject(HPALETTE Palette, int BufSize, void* Buffer);

// Copies up to Count entries from StartIndex (red, green, blue, flags) and returns how many were
// copied. Without a buffer returns the palette's entry count.
uint32_t GetPaletteEntries(HPALETTE Palette, uint32_t StartIndex, uint32_t Count,
                           TPaletteEntry* Entries);

// Index of the entry nearest to Color: smallest squared distance in red-green-blue, the lowest
// index among equal distances. CLR_INVALID for a missing or empty palette. Builds a per-palette
// search structure on first use, so repeated queries cost a few comparisons.
uint32_t GetNearestPaletteIndex(HPALETTE Palette, TColor Color);

// The colour-table entries (blue, green, red, reserved) of the bitmap selected in DC, from
// StartIndex, at most Entries of them; returns how many were copied (0 for a true-colour bitmap).
uint32_t GetDIBColorTable(HDC DC, uint32_t StartIndex, uint32_t Entries, TRGBQuad* Colors);

// The stock default palette: the 20 fixed system colours. Shared and read-only; never deleted.
HPALETTE GetStockObject(TStockObject Object);
