// The order in which an interlaced GIF image stores its rows: every 8th row from row 0, every 8th
// from row 4, every 4th from row 2, then every 2nd from row 1. The one definition for the reader,
// the image model, the LZW encoder and the samples tool. Header only and without dependencies, in
// the lowest layer so that the decoder here, the encoder in gif/ and the standalone tools/ all
// reach it without one layer reaching up into another.
#pragma once

#include <cstdint>

// Moves (Pass, Row) from one stored row of an interlaced image of Height rows to the next; starts
// at (0, 0). False once every row has come (Pass is then past the last pass).
constexpr bool NextInterlacedRow(int32_t Height, int32_t& Pass, int32_t& Row) {
  constexpr int32_t kFirst[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  if (Pass > 3) return false;
  Row += kStep[Pass];
  while (Row >= Height) {
    if (++Pass > 3) return false;
    Row = kFirst[Pass];
  }
  return true;
}

// Walks the display rows of an image in the order its data stores them.
class TStoredRowOrder {
 public:
  TStoredRowOrder(uint32_t Height, bool Interlaced)
      : FHeight(int32_t(Height)), FInterlaced(Interlaced) {}
  // The display row of the next stored row (Height and past once every row has come).
  uint32_t Next() {
    const uint32_t row = uint32_t(FRow);
    if (!FInterlaced)
      ++FRow;
    else if (!NextInterlacedRow(FHeight, FPass, FRow))
      FRow = FHeight;
    return row;
  }

 private:
  int32_t FHeight;
  bool FInterlaced;
  int32_t FPass = 0;
  int32_t FRow = 0;
};
