// The faithful output mode: a GIF that plays exactly like its source played backwards. Each frame
// keeps its source frame's delay and transparency; a composed frame of at most 256 colours (a
// transparent pixel counting as one) is written with exactly those colours, undithered, and only
// frames with more go through the octree quantizer and Floyd-Steinberg. From the second frame on
// only the rectangle that differs from what is on screen is written, with unchanged pixels in it
// drawn, made transparent, or each taking whichever of the two makes the longer LZW strings
// (CompressWithChoices), the shortest frame kept. Everything is written by the model of gif/,
// the image data of such a frame by the coder with choices.
//
// What every decoder must agree on: a first frame that leaves part of the screen uncovered has a
// transparent index (ImageMagick and Pillow paint the uncovered part opaque otherwise), and a
// frame goes without a graphic control extension only where its delay is the one a decoder
// assumes then, whether it resets delays to 0 or carries the previous one over.
//
// How a frame is planned (Plan keeps what is on screen; Encode depends on its job only): a frame
// draws the rectangle of pixels that differ from what the screen shows. A pixel can only turn
// transparent where the previous frame is cleared on disposal, and a frame planned in order cannot
// see the next one; so the screen is never left with an opaque pixel where the next frame may be
// transparent: a frame that shows one takes disposal 2 (clear to transparent) or 3 (restore) over
// a rectangle that covers them all, the others disposal 1 (keep). Where those places are is told
// by the setup (TransparentPixels and ClearBounds), else every pixel counts as one when the
// source may be transparent. A quantized frame leaves pixels on screen that only approximate the
// source; the next frame of at most 256 colours draws them again, so that it is exact, while a
// frame of more colours leaves them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/core/frame_encoder.h"

class TGPImage;
struct TFaithfulJob;

// A set of positions in TComposedTransparency::Colors.
using TColorBits = std::array<uint64_t, 4>;

// Where the composed frames of Source are transparent, found by walking its frames forward once:
// Pixels as the setup's TransparentPixels; per step from source frame j to j + 1, the box around
// the pixels that turn opaque (Filled[j]) and those that turn transparent (Emptied[j]); Colors,
// the opaque colours the composed frames show, the most drawn first (a pixel counts each time it
// changes, as frames draw only what changed; a tighter SourceColors than the tables'), or empty
// when there are more than 256, and then LastColors, those of the last frame when they fit in 256
// (the setup's FirstColors of a reversal). With Colors, per step the colours frame j shows where
// frame j + 1 differs (Departing[j]) and those frame j + 1 shows there (Arriving[j]): what a
// frame drawn after the other draws; how many pixels differ (ChangedCount[j]) in what box
// (Changed[j]); and the colours of the first and the last frame (Ends). Leaves frame 0 selected,
// so that a backward walk that follows still starts with one jump. Empty when Source cannot give
// every frame.
struct TComposedTransparency {
  std::vector<uint8_t> Pixels;
  std::vector<TPixelRect> Filled, Emptied;
  std::vector<uint32_t> Colors, LastColors;
  std::vector<TColorBits> Departing, Arriving, Ends;
  std::vector<TPixelRect> Changed;
  std::vector<uint32_t> ChangedCount;
};
TComposedTransparency ComposedTransparency(TGPImage& Source);
// The opaque colours of a composed frame of Count pixels, the most used first; empty when there
// are more than 256.
std::vector<uint32_t> FrameColors(const uint8_t* Bgra, size_t Count);

// What ComposedTransparency and ClearBounds hold at most for a screen of Width x Height, Frames
// source frames and OutputFrames output frames.
int64_t ComposedTransparencyBytes(uint32_t Width, uint32_t Height, uint32_t Frames,
                                  size_t OutputFrames);
// The setup's ClearBounds for the output that shows the source frames Order[0], Order[1], ...
// (consecutive entries one frame apart); empty when Transparency is.
std::vector<TPixelRect> ClearBounds(const TComposedTransparency& Transparency,
                                    const std::vector<uint32_t>& Order);
// The setup's SourceColors for that output: Transparency.Colors in the order whose first entries
// serve the most frames (a frame whose colours sit early in the table codes in fewer bits):
// those that the most output frames draw first, or the most used first where that leaves the
// frames fewer bits in all. LeftByAll: the setup's UnchangedDrawingAll.
std::vector<uint32_t> RankColors(const TComposedTransparency& Transparency,
                                 const std::vector<uint32_t>& Order, uint64_t& LeftByAll);

class TFaithfulEncoder : public IFrameEncoder {
 public:
  void Begin(const TEncodeSetup& Setup) override;
  // What the encoder holds at most between frames and while planning one (besides the job it
  // returns) after Begin(Setup).
  static int64_t StateBytes(const TEncodeSetup& Setup);
  // What encoding one frame of a Width x Height screen holds at most besides its job.
  static int64_t EncodeBytes(uint32_t Width, uint32_t Height);
  std::unique_ptr<TFrameJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex) override;
  std::vector<uint8_t> Encode(TFrameJob& Job) const override;
  std::vector<uint8_t> Header() const override;
  std::vector<uint8_t> Trailer() const override;

  // The global colour table chosen by Begin (0xFFRRGGBB, in table order; a transparent slot is
  // 0).
  const std::vector<uint32_t>& GlobalColors() const { return FGlobal; }

 private:
  // The rectangle of what differs from the screen, the one around opaque pixels the next frame
  // may need transparent, and whether what the screen showed there before was transparent.
  struct TChanges {
    TPixelRect Changed, Clear;
    bool Restorable = true;
  };
  // What a clearing frame's rectangle showed before it, and how many of the frame's pixels
  // restoring it or clearing it would leave in place.
  struct TBefore {
    std::vector<uint32_t> Pixels;
    std::vector<uint8_t> Approx;
    size_t KeptByRestore = 0, KeptByClear = 0;
  };

  // The steps of Plan. CountColors: whether the frame fits in 256 colours (it updates FPrevious
  // and FHistogram). TakeRect copies the job's rectangle into it and onto FBase.
  // MarkApproximations keeps FApprox; ChooseDisposal picks restore or clear for a clearing frame.
  bool CountColors(const TComposedFrame& Frame);
  TChanges FindChanges(const TComposedFrame& Frame, uint32_t OutputIndex) const;
  TBefore TakeRect(const TComposedFrame& Frame, TFaithfulJob& Job, bool ExactFrame);
  void MarkApproximations(const TPixelRect& Rect, bool ExactFrame);
  void ChooseDisposal(TFaithfulJob& Job, bool Restorable, const TBefore& Before);
  void Fill(std::vector<uint8_t>& Mask, const TPixelRect& R, uint8_t Value) const;
  void Count(uint32_t Color, int Delta);

  TEncodeSetup FSetup;
  std::vector<uint32_t> FGlobal;
  std::vector<std::pair<uint32_t, uint8_t>> FGlobalIndex;  // colour, its index; by colour
  // Every composed frame fits in 256 colours: no frame can be quantized.
  bool FAllExact = false;
  uint16_t FPreviousDelay = 0;  // of the frame planned last

  // Where a composed frame can be transparent (empty: nowhere), what the screen shows before the
  // next frame (the composed colours; 0 transparent), the pixels it shows only approximately and
  // their bounding box.
  std::vector<uint8_t> FMayClear;
  bool FAnyClear = false;
  std::vector<TPixelRect> FBounds;
  std::vector<uint32_t> FBase;
  std::vector<uint8_t> FApprox;
  TPixelRect FApproxRect;
  // Kept only when a frame may exceed 256 colours: the previous composed frame and how many of
  // its pixels have each colour.
  std::vector<uint32_t> FPrevious;
  std::unordered_map<uint32_t, uint32_t> FHistogram;
};
