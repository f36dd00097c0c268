// Types shared by every module of the encoder: its exception, the RGB triple of GIF colour
// tables, the rectangle of pixels and the enumerations of its settings (ordinal values in this
// order, from 0).
#pragma once

#include <cstdint>
#include <string>

#include "platform/pixel_rect.h"
#include "platform/system.h"

// The one exception of the encoder; its messages are fixed English texts.
class GIFException : public Exception {
 public:
  using Exception::Exception;
};

#pragma pack(push, 1)
struct TGIFColor {
  uint8_t Red, Green, Blue;
  bool operator==(const TGIFColor&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TGIFColor) == 3);

enum TGIFVersion { gvUnknown, gv87a, gv89a };
// The byte that ends a GIF stream.
constexpr uint8_t kGIFTrailer = 0x3B;
enum TColorReduction {
  rmNone,
  rmWindows20,
  rmWindows256,
  rmWindowsGray,
  rmMonochrome,
  rmGrayScale,
  rmNetscape,
  rmQuantize,
  rmQuantizeWindows,
  rmPalette
};
enum TDitherMode {
  dmNearest,
  dmFloydSteinberg,
  dmStucki,
  dmSierra,
  dmJaJuNI,
  dmSteveArche,
  dmBurkes
};
enum TGIFDithering { gdDisabled, gdEnabled, gdAuto };
enum TGIFAnimationLoop { glDisabled, glEnabled, glContinously };
enum TGIFOptimizeOption { ooCrop, ooMerge, ooCleanup, ooColorMap };
enum TGIFSeverity { gsInfo, gsWarning, gsError };
enum TDisposalMethod { dmNone, dmNoDisposal, dmBackground, dmPrevious };
