// The faithful mode's maker (TEncoderMaker): the source's table colours and, when a composed frame
// may be transparent or the tables hold at most 256 colours, one forward walk of the source (the
// setup walk, setup_walk.h) that learns where frames turn transparent, which decides the
// disposals, and which colours the frames draw, which decides the global table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/frame_encoder.h"
#include "platform/pixel_rect.h"

// What the faithful encoder is told besides the TEncodeSetup: what the maker learns of the source.
struct TFaithfulSetup {
  // The source's table colours (IFrameSource::TableColors: a superset of every composed frame's
  // colours; empty when there are too many) and whether a composed frame may be transparent.
  std::vector<uint32_t> SourceColors;
  // Optional, when SourceColors is empty: the colours of the first output frame, the most used
  // first (a global table its neighbours may share).
  std::vector<uint32_t> FirstColors;
  // Optional: in the rectangles of the output frames that draw every one of SourceColors (which
  // leaves them no colour of the global table to take as their transparent index), how many
  // pixels stay as they were, which such an index would let show through.
  uint64_t UnchangedDrawingAll = 0;
  bool MayBeTransparent = true;
  // Optional, where composed frames turn transparent (the setup walk's ComposedTransparency and
  // ClearBounds). TransparentPixels: ScreenWidth x ScreenHeight bytes, row by row, 1 where some
  // frame has a transparent pixel. ClearBounds: per output frame, the rectangle around the pixels
  // it shows opaque and the next output frame transparent; empty when there are none. Either
  // empty: not known, and any pixel may turn transparent when MayBeTransparent is set.
  std::vector<uint8_t> TransparentPixels;
  std::vector<TPixelRect> ClearBounds;
};

// Setup: the screen, frame count and loop count. SourceFrames and OutputFrames: how many frames
// the source has and the output shows.
std::unique_ptr<TEncoderMaker> MakeFaithfulEncoderMaker(IFrameSource& Source,
                                                        const TEncodeSetup& Setup,
                                                        uint32_t SourceFrames, size_t OutputFrames);

// The cheap facts of Source (its table colours, whether it may be transparent).
TFaithfulSetup SourceFacts(IFrameSource& Source);
// Whether the maker walks the source forward once before the output's first frame: to learn where
// frames turn transparent, or which of the tables' colours the frames draw.
bool NeedsSetupWalk(const TFaithfulSetup& Faithful);
// What the maker adds to Faithful (from SourceFacts) for the output of Setup that shows the source
// frames Order[0], Order[1], ...: where frames turn transparent and the colours they draw, by the
// setup walk; else the first output frame's colours.
void FaithfulSetup(IFrameSource& Source, const TEncodeSetup& Setup, TFaithfulSetup& Faithful,
                   const std::vector<uint32_t>& Order);
