#include "platform/lzw_decoder.h"

#include <algorithm>
#include <cstring>

TLzwRowDecoder::TLzwRowDecoder(const uint8_t* Data, size_t Size) : FIn(Data), FEnd(Data + Size) {
  if (Size < 1 || Data[0] < 2 || Data[0] > 8) {
    FFailed = true;
    return;
  }
  ++FIn;
  FClear = 1u << Data[0];
  FMinWidth = Data[0] + 1u;
  for (uint32_t c = 0; c < FClear; ++c) {
    FSuffix[c] = FFirst[c] = uint8_t(c);
    FLength[c] = 1;
  }
  Reset();
}

void TLzwRowDecoder::Reset() {
  FWidth = FMinWidth;
  FNext = FClear + 2;
  FPrevious = -1;
}

// Tops the bit buffer up from the sub-blocks, to at least 56 bits or to the end of the data. A
// sub-block that the data does not hold whole ends the data (giflib reads a whole sub-block
// before it takes a bit of it).
void TLzwRowDecoder::Refill() {
  while (FBitCount < 56) {
    if (FBlockLeft == 0) {
      if (FIn >= FEnd || *FIn == 0 || size_t(FEnd - FIn) <= *FIn) return;
      FBlockLeft = *FIn++;
      FBlockStart = FIn;
    }
    if (FBlockLeft >= 8) {
      uint64_t word;
      std::memcpy(&word, FIn, 8);
      const uint32_t take = (63 - FBitCount) >> 3;  // whole bytes that fit: 1 to 7
      FBits |= (word & ((uint64_t(1) << (8 * take)) - 1)) << FBitCount;
      FBitCount += 8 * take;
      FIn += take;
      FBlockLeft -= take;
    } else {
      FBits |= uint64_t(*FIn++) << FBitCount;
      FBitCount += 8;
      --FBlockLeft;
    }
  }
}

void TLzwRowDecoder::Spell(uint32_t Code, uint32_t Length, uint8_t* Out) const {
  uint8_t* p = Out + Length;
  while (Code > FClear) {
    *--p = FSuffix[Code];
    Code = FPrefix[Code];
  }
  *--p = uint8_t(Code);
}

bool TLzwRowDecoder::Read(uint8_t* Row, uint32_t Count) {
  if (FFailed) return false;
  uint32_t out = 0;
  if (FPendingAt < FPendingEnd) {
    out = std::min(Count, FPendingEnd - FPendingAt);
    std::memcpy(Row, FPending + FPendingAt, out);
    FPendingAt += out;
  }
  while (out < Count) {
    if (FBitCount < FWidth) {
      Refill();
      if (FBitCount < FWidth) return GiveUp();
    }
    const uint32_t code = uint32_t(FBits) & ((1u << FWidth) - 1);
    FBits >>= FWidth;
    FBitCount -= FWidth;

    if (code >= FClear) {
      if (code == FClear) {
        Reset();
        continue;
      }
      // The end code before the last pixel, or a code the table does not hold yet (the next one
      // is allowed after a first string: it is that string and its own first pixel).
      if (code == FClear + 1 || code > FNext || (code == FNext && FPrevious < 0)) return GiveUp();
    }
    if (FPrevious >= 0 && FNext < 4096) {
      const uint32_t p = uint32_t(FPrevious);
      FPrefix[FNext] = uint16_t(p);
      FSuffix[FNext] = code == FNext ? FFirst[p] : FFirst[code];
      FFirst[FNext] = FFirst[p];
      FLength[FNext] = uint16_t(FLength[p] + 1);
      ++FNext;
      if (FNext == (1u << FWidth) && FWidth < 12) ++FWidth;
    }
    FPrevious = int32_t(code);

    const uint32_t length = FLength[code];
    if (code < FClear) {
      Row[out++] = uint8_t(code);
    } else if (length <= Count - out) {
      Spell(code, length, Row + out);
      out += length;
    } else {
      Spell(code, length, FPending);
      FPendingAt = Count - out;
      FPendingEnd = length;
      std::memcpy(Row + out, FPending, FPendingAt);
      out = Count;
    }
  }
  return true;
}

bool TLzwRowDecoder::Finish() {
  if (FFailed || FPendingAt < FPendingEnd) return false;
  for (;;) {
    if (FBitCount < FWidth) {
      Refill();
      if (FBitCount < FWidth) return false;
    }
    const uint32_t code = uint32_t(FBits) & ((1u << FWidth) - 1);
    FBits >>= FWidth;
    FBitCount -= FWidth;
    if (code == FClear) {
      Reset();
      continue;
    }
    if (code != FClear + 1) return false;  // a pixel past the last one, or a code out of place
    // The bits read ahead are the last whole bytes taken; when they reach past the start of the
    // current sub-block, the end code lies in an earlier sub-block that another one follows.
    if (FBitCount / 8 > size_t(FIn - FBlockStart)) return false;
    const uint8_t* terminator = FIn + FBlockLeft;
    return terminator < FEnd && *terminator == 0;
  }
}
