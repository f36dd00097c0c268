// The LZW coder with choices: an image-data section coded with freedoms the table encoder
// (TLZWEncoder, gif/lzw.h) does not take, read the same way by every decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The image-data section (minimum code size byte, sub-blocks, terminator) of Count pixels, not
// interlaced, coded with choices TLZWEncoder does not make; every decoder reads it the same way:
// - Alternative (when not null): per pixel a second index it may take instead of Pixels[i] (equal
//   where it has no choice). While a string grows, whichever of the two extends it is taken, so
//   pixels that may show either (a colour or the transparent index over what is on screen) make
//   the longer strings.
// - KeepFullTable: when the table is full the coder goes on with it instead of clearing it, and
//   clears only once the last stretch codes clearly worse than the table did on average (a
//   deferred clear).
// Without either, the bytes are TLZWEncoder's. Pixels must lie below 2^BitsPerPixel. Empty,
// and given up early, where the section would be longer than GiveUpAbove bytes; with
// GiveUpByPace also where, from a quarter of the pixels on, the bytes so far run over a fifth
// above GiveUpAbove's share for those pixels (a guess: a section that would have ended shorter
// is given up now and then, for the time the others save).
std::vector<uint8_t> CompressWithChoices(uint8_t BitsPerPixel, const uint8_t* Pixels,
                                         const uint8_t* Alternative, size_t Count,
                                         bool KeepFullTable, size_t GiveUpAbove = SIZE_MAX,
                                         bool GiveUpByPace = false);
