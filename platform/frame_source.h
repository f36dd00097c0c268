// What the reversal asks of an animation, whatever its format: the screen, the frames composed
// as players show them, their durations and the loop count, and the memory its walk backwards
// holds. The GIF decoder, the APNG reader and the WebP reader each give one; the engine
// (app/core) knows no other way to a source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/defaults.h"
#include "platform/failure.h"
#include "platform/memory_budget.h"
#include "platform/pixel_rect.h"

enum class TAnimationFormat { Gif, Png, WebP };

// A frame's duration as its format writes it: Num / Den seconds. GIF: centiseconds over 100;
// WebP: milliseconds over 1000; APNG: the frame control's numerator and denominator as written
// (a denominator of 0 means 100).
struct TFrameDuration {
  uint32_t Num = 0;
  uint32_t Den = 100;
  bool operator==(const TFrameDuration&) const = default;
  double Seconds() const { return double(Num) / (Den ? Den : 100); }
};

// What a same-format writer keeps of its source. Only the fields of the source's format mean
// anything.
struct TAnimationFacts {
  TAnimationFormat Format = TAnimationFormat::Gif;
  // PNG: the header's colour type and bit depth, and the palette with its transparency
  // (0xAARRGGBB per entry) when the colour type is 3.
  uint8_t PngColorType = 6;
  uint8_t PngBitDepth = 8;
  std::vector<uint32_t> PngPalette;
  // WebP: every frame lossless (VP8L, no ALPH+VP8), and the background colour (0xAARRGGBB) the
  // file names.
  bool WebPLossless = false;
  uint32_t WebPBackground = 0;
};

// What opening a source may take: the memory it holds (its own budget, or one shared with the
// other holders of a run) and the work its frames may ask for.
struct TSourceLimits {
  int64_t MemoryBudget = kDefaultMemoryBudget;  // the source's own budget
  TMemoryBudget* SharedBudget = nullptr;        // when given, charged instead of its own
  uint64_t MaxPixels = kDefaultWorkLimit;       // the work limit
};

class IFrameSource {
 public:
  virtual ~IFrameSource() = default;

  virtual const TAnimationFacts& Facts() const = 0;
  virtual uint32_t FrameCount() const = 0;
  virtual uint32_t Width() const = 0;
  virtual uint32_t Height() const = 0;
  virtual std::vector<TFrameDuration> Durations() const = 0;
  // In GIF terms, whatever the format: 0 plays forever, -1 plays once (no looping extension),
  // N > 0 plays N + 1 times. (A WebP loop count or APNG play count of 1 is -1 here, P > 1 is
  // P - 1, and 0 is 0.)
  virtual int32_t LoopCount() const = 0;

  // Makes frame Index current, composed as players show it. Any order; a source that can only go
  // forward is walked backwards by the engine's wrapper. The failure names its cause, not the file.
  virtual TFailure Select(uint32_t Index) = 0;
  // The current frame: Width() x Height() pixels of 4 bytes in blue, green, red, alpha order, top
  // row first, no padding, straight (not premultiplied) alpha; a pixel with alpha 0 is 0 in every
  // byte. Valid until the next Select; null before the first.
  virtual const uint8_t* FrameBits() const = 0;
  // The box outside which the current frame equals the frame selected before it (the whole
  // screen for the first selection), so that callers compare only what can differ.
  virtual TPixelRect ChangedArea() const = 0;

  // GIF: every colour of the colour tables (0xFFRRGGBB, sorted, each once), a superset of any
  // composed frame's colours, empty when more than Limit; MayBeTransparent: some composed frame
  // can have a transparent pixel. Other formats: empty, and MayBeTransparent set.
  virtual std::vector<uint32_t> TableColors(size_t Limit, bool& MayBeTransparent) const {
    (void)Limit;
    MayBeTransparent = true;
    return {};
  }

  // The memory of the walk backwards, which gives way to the encoder when the budget is short.
  // MemoryBudget: what the source may hold. DropWalkMemory gives back what the walk holds;
  // PlanWalkMemory plans it anew in what the budget has left. PrepareBackwardWalk readies a walk
  // from the last frame to the first (it may compose frames), after which BackwardWalkPixels
  // counts what that walk composes, in pixels as the work limit counts them, and
  // BudgetForWholeWalk is the budget with which it composes each frame once.
  virtual int64_t MemoryBudget() const = 0;
  virtual void DropWalkMemory() {}
  virtual void PlanWalkMemory() {}
  virtual void PrepareBackwardWalk() {}
  virtual uint64_t BackwardWalkPixels() const { return 0; }
  virtual int64_t BudgetForWholeWalk() const { return MemoryBudget(); }
};
