// The APNG output: an animated PNG that plays its composed frames exactly. Each frame after the
// first is cropped to what differs from the canvas it is drawn on; the disposal of the frame
// before it (none, background, previous) is chosen by what leaves the fewest pixels to write
// (a pixel the canvas already shows counting a quarter where "over" can leave it transparent),
// and the blending (source, over) by compressing both where both are exact. Since a frame's
// disposal can only be chosen once the next frame is known, the bytes of output frame k are the
// chunks of frame k - 1 (frame control and data), and Trailer writes the last frame and the end
// chunk. A frame that the colour plan says repeats the one before adds its duration to it and
// writes nothing.
//
// Every frame is one frame control chunk and one data chunk (IDAT for the first frame, which is
// the default image and part of the animation, fdAT after), split only where the data's bound
// passes a chunk's 2^31 - 1 bytes, so that sequence numbers are fixed when a frame is planned.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/frame_encoder.h"
#include "platform/failure.h"
#include "platform/frame_source.h"

class IFrameSource;

// How the frames' pixels are stored, decided before the first frame.
struct TApngColorPlan {
  uint8_t ColorType = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA
  uint8_t BitDepth = 8;   // 8; a palette of at most 16 entries takes 1, 2 or 4 bits
  // Colour type 3: the entries (0xAARRGGBB); a composed transparent pixel takes the first entry of
  // alpha 0.
  std::vector<uint32_t> Palette;
  // The source's own bit depth (a PNG's header; 8 for other formats). A 16-bit source is composed
  // at 8 bits by its reader, and written so.
  uint8_t SourceBitDepth = 8;
  // RGB or RGBA rows go unfiltered: their colours come from palettes (a GIF's), whose
  // neighbours' differences say nothing (measured: filtering them makes files larger).
  bool PaletteColors = false;
  // Per output frame: it shows exactly what the frame before it shows, and is written as the
  // frame before shown for longer (its duration added). Empty: none is.
  std::vector<bool> Repeats;
  // A walk that could not compose a frame: its failure (the plan is then RGBA).
  TFailure Failure;
};

// Walks the source frames that Order shows, each once in increasing order, and chooses the
// smallest storage that holds every composed pixel exactly: a palette source's palette (in its
// order) when every pixel is one of its colours; grey when every pixel is an opaque grey; a
// palette of the colours found when there are at most 256 (the entries with alpha first), of a
// truecolour or grey PNG too unless some pixel is partly transparent; grey with alpha when every
// pixel is grey; RGB when every pixel is opaque; else RGBA. A palette gets a transparent entry when
// it has none and room for one, so that frames can blend over what they leave alone. It finds too
// the output frames that repeat the one before (the same source frame, or neighbours that compose
// alike). The walk holds a frame (Width x Height x 4 bytes) and the colours found.
TApngColorPlan PlanApngColors(IFrameSource& Source, const std::vector<uint32_t>& Order);

// The file's play count from a loop count in GIF terms (0 forever, -1 once, N: N + 1 plays).
uint32_t ApngPlays(int32_t LoopCount);
// A duration as a frame control's 16-bit numerator and denominator: as given when both fit,
// else reduced, else the nearest fraction that fits (at most 65535 seconds).
void ApngDelay(const TFrameDuration& Duration, uint16_t& Num, uint16_t& Den);

struct TApngSettings {
  uint32_t Width = 0, Height = 0;         // the screen
  std::vector<TFrameDuration> Durations;  // one per output frame, in output order
  int32_t LoopCount = 0;                  // in GIF terms, as IFrameSource::LoopCount
  TApngColorPlan Colors;
  // libdeflate's level (1 to 12).
  int CompressionLevel = 9;
  // What the frame choices may use; off only to measure what each saves.
  bool UseBackground = true, UsePrevious = true, UseOver = true;
  // Rows filtered by the smallest sum of absolute differences over the five filters, except
  // palette rows and RGB or RGBA ones of palette colours or of a crop of at most 256 colours;
  // off: every row unfiltered.
  bool AdaptiveFilters = true;
};

class TApngEncoder : public IFrameEncoder {
 public:
  explicit TApngEncoder(TApngSettings Settings);
  ~TApngEncoder() override;

  // Setup must agree with the settings (screen, as many frames as durations).
  void Begin(const TEncodeSetup& Setup) override;
  std::unique_ptr<TFrameJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex) override;
  std::vector<uint8_t> Encode(TFrameJob& Job) const override;
  std::vector<uint8_t> Header() const override;
  std::vector<uint8_t> Trailer() const override;

  // What the encoder holds at most between frames for a Width x Height screen: the frame shown
  // last, what its disposal would restore (twice, the one being replaced), and the last frame's
  // cropped pixels with their mask for "over" until the next frame or Trailer hands them on
  // (17 bytes a pixel). A job holds its frame's crop and mask (5 bytes a pixel at most).
  static int64_t StateBytes(uint32_t Width, uint32_t Height);
  // What encoding one frame holds at most besides its job (the crop under "over", the filtered
  // rows, both compressed forms and the compressor).
  static int64_t EncodeBytes(uint32_t Width, uint32_t Height);

  struct TFrameRecord;

 private:
  void Reset();
  std::vector<uint8_t> FrameChunks(const TFrameRecord& Record) const;
  // A W x H crop (4 bytes a pixel as composed) as the plan stores it, filtered and compressed.
  std::vector<uint8_t> Compress(uint32_t W, uint32_t H, const uint8_t* Pixels) const;

  TApngSettings FSettings;
  struct TState;
  std::unique_ptr<TState> FState;
};
