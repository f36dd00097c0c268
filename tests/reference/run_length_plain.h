// The plain scan that RunLength (app/core/whole_frame_encoder.h) is held to.
#pragma once

#include <cstddef>
#include <cstdint>

// The number of pixels of 4 bytes from Pixel on, before End (Pixel is before End), whose first
// three bytes are Pixel's: one pixel, one byte at a time.
size_t RunLengthPlain(const uint8_t* Pixel, const uint8_t* End);
