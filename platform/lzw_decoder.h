// The one LZW decoder of the project: one frame's LZW data decoded row by row, for data that
// keeps to the format. It gives up at the first code that the format does not define (an end code
// before the last pixel, a code not yet in the table, data that runs out, a minimum code size
// outside 2 to 8). Its users:
// - the reader (gif_reader.h) decodes every frame with it; where it gives up, the reader decodes
//   the whole frame again with giflib, the decoder of record for damaged data, which has its own
//   answer for each of those. Where this decoder does not give up, its pixels are giflib's: the
//   table fills up to code 4095 and then stays as it is until a clear code, the code width grows
//   as giflib's does, and a string that runs past the last pixel is cut there.
// - the image model (gif/gif_model.cpp, through DecodeImageData in gif/lzw.h) restores a dormant
//   frame's pixels with Read and then Finish, which checks that the data ends exactly there.
#pragma once

#include <cstddef>
#include <cstdint>

class TLzwRowDecoder {
 public:
  // Data: the minimum code size byte, then the data sub-blocks, whole, and their terminator (as
  // the reader's index finds them). On the last row giflib reads the sub-blocks left to the
  // terminator and fails where they are not whole; this decoder does not look at them.
  TLzwRowDecoder(const uint8_t* Data, size_t Size);
  TLzwRowDecoder(const TLzwRowDecoder&) = delete;
  TLzwRowDecoder& operator=(const TLzwRowDecoder&) = delete;

  // Decodes the next Count pixels into Row. False when the data leaves the format before they
  // are all decoded; the decoder is then spent and what it wrote is not to be used.
  bool Read(uint8_t* Row, uint32_t Count);
  // The strict end, after the last Read: true when no decoded pixel is left over and the data
  // holds only clear codes and then the end code, whose sub-block the block terminator follows.
  bool Finish();

 private:
  void Reset();
  void Refill();
  bool GiveUp() {
    FFailed = true;
    return false;
  }
  // Writes code's string (Length bytes) backwards from Out + Length.
  void Spell(uint32_t Code, uint32_t Length, uint8_t* Out) const;

  const uint8_t* FIn;                    // the next byte of the current sub-block
  const uint8_t* FEnd;                   // end of the data
  const uint8_t* FBlockStart = nullptr;  // the first byte of the current sub-block
  size_t FBlockLeft = 0;
  uint64_t FBits = 0;
  uint32_t FBitCount = 0;
  bool FFailed = false;

  uint32_t FClear = 0, FMinWidth = 0, FWidth = 0, FNext = 0;
  int32_t FPrevious = -1;  // the code before, or -1 right after a clear

  // The part of a string that did not fit in the row it started in.
  uint32_t FPendingAt = 0, FPendingEnd = 0;

  uint16_t FPrefix[4096];
  uint16_t FLength[4096];
  uint8_t FSuffix[4096];
  uint8_t FFirst[4096];
  uint8_t FPending[4096];
};
