/*
 * Counts Pixel's run of 4-byte pixels sharing its first three bytes, up to End.
 */
#include "tests/reference/run_length_plain.h"

size_t RunLengthPlain(const uint8_t* Pixel, const uint8_t* End) {
  size_t n = 1;
  for (const uint8_t* p = Pixel + 4;
       p != End && p[0] == Pixel[0] && p[1] == Pixel[1] && p[2] == Pixel[2]; p += 4)
    ++n;
  return n;
}
