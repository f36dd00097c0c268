/*
 * Implements the serpentine cursor of the plain engine, and the setup and row changes of the
 * Floyd-Steinberg ditherer's per-component error rows. Reset must come at the start of an image,
 * and NextLine at the end of each row, so that the cursors and running sums stay in step with the
 * direction.
 */
#include "gif/diffusion.h"

TDitherEngine::TDitherEngine(int AWidth, TColorLookup* Lookup) : FLookup(Lookup), FWidth(AWidth) {
  // The plain engine applies errors unchanged.
  for (int i = -255; i <= 255; ++i) ErrorLimit[size_t(i + 255)] = i;
}

void TDitherEngine::Reset() {
  FDirection = 1;
  FColumn = 0;
}

uint8_t TDitherEngine::Dither(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t& R, uint8_t& G,
                              uint8_t& B) {
  uint8_t index = FLookup->Lookup(Red, Green, Blue, R, G, B);
  NextColumn();
  return index;
}

void TDitherEngine::NextLine() {
  FDirection = -FDirection;
  FColumn = FDirection == 1 ? 0 : FWidth - 1;
}

TFloydSteinbergDitherer::TFloydSteinbergDitherer(int AWidth, TColorLookup* Lookup)
    : TDitherEngine(AWidth, Lookup) {
  for (int e = 0; e <= 255; ++e) {
    const int32_t v = TransferLimit(e);
    // Symmetric about the offset: e = 40 gives 16 + 12 = 28, stored at 295, and -28 at 215.
    ErrorLimit[size_t(255 + e)] = v;
    ErrorLimit[size_t(255 - e)] = -v;
  }
  // One spare entry at each end, so the cursor may stand just outside the row in either direction.
  size_t entries = size_t(std::max(AWidth, 0)) + 2;
  ErrorsR.resize(entries);
  ErrorsG.resize(entries);
  ErrorsB.resize(entries);
  HomeCursors();
}

void TFloydSteinbergDitherer::ClearRunning() {
  CurrentErrorR = CurrentErrorG = CurrentErrorB = 0;
  BelowErrorR = BelowErrorG = BelowErrorB = 0;
  BelowPrevErrorR = BelowPrevErrorG = BelowPrevErrorB = 0;
}

void TFloydSteinbergDitherer::HomeCursors() {
  size_t at = FDirection == -1 ? size_t(FWidth) + 1 : 0;
  ErrorR = ErrorsR.data() + at;
  ErrorG = ErrorsG.data() + at;
  ErrorB = ErrorsB.data() + at;
}

void TFloydSteinbergDitherer::Reset() {
  TDitherEngine::Reset();
  std::fill(ErrorsR.begin(), ErrorsR.end(), 0);
  std::fill(ErrorsG.begin(), ErrorsG.end(), 0);
  std::fill(ErrorsB.begin(), ErrorsB.end(), 0);
  HomeCursors();
  ClearRunning();
}

// The pending below-left error is stored at the cursor, now one past the row's end, before the
// running sums are cleared.
void TFloydSteinbergDitherer::NextLine() {
  *ErrorR = BelowPrevErrorR;
  *ErrorG = BelowPrevErrorG;
  *ErrorB = BelowPrevErrorB;
  ClearRunning();
  TDitherEngine::NextLine();
  HomeCursors();
}
