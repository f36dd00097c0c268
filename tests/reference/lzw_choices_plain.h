// The plain coder with choices that CompressWithChoices (gif/lzw_choices.h) speeds up: the same
// bytes for the same arguments, each string's reach walked afresh every time it is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<uint8_t> CompressWithChoicesPlain(uint8_t BitsPerPixel, const uint8_t* Pixels,
                                              const uint8_t* Alternative, size_t Count,
                                              bool KeepFullTable, size_t GiveUpAbove = SIZE_MAX,
                                              bool GiveUpByPace = false);
