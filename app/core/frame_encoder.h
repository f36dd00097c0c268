// The seam between the reversal's frame source and its output: a frame encoder turns composed
// frames, handed over in output order, into the bytes of the output GIF. It works in two steps
// so that the expensive part runs on any thread:
//   Plan   - sequential, in output order, on the thread that walks the decoder. Cheap decisions
//            that depend on neighbouring frames (rectangle, disposal, palette choice). It takes
//            what it needs of the frame into the job (the frame buffer is reused afterwards).
//   Encode - any thread, any order: colour reduction and LZW of one job, into the frame's bytes
//            as the model's own writer writes them (extensions, descriptor, colour map, data).
// The output is Header() + the encoded frames in output order + Trailer(); the bytes do not
// depend on how many threads encode. Each output mode's encoder is made for one file by its
// TEncoderMaker, which says first what it needs of the memory budget.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory_budget.h"
#include "platform/pixel_rect.h"

class IFrameSource;
class TThreadPool;

// One composed frame as displayed: Width x Height pixels of 4 bytes in blue, green, red, alpha
// order, top row first, no padding, straight alpha, a pixel with alpha 0 being 0 in every byte.
// The GIF encoders are handed alpha 0 or 255 only (another format's frames pass through
// TBinaryAlphaSource first); the APNG and WebP writers take any alpha.
struct TComposedFrame {
  uint32_t Width = 0, Height = 0;
  const uint8_t* Bgra = nullptr;
  uint32_t SourceIndex = 0;  // which source frame this is
  uint32_t Delay = 0;        // its delay in hundredths of a second
  // The box outside which this frame equals the frame handed over before it (what the compositor
  // wrote since), so that an encoder compares only what can differ; every pixel unless told.
  TPixelRect Changed{0, 0, UINT32_MAX, UINT32_MAX};
};

// What the encoder is told once before the first frame.
struct TEncodeSetup {
  uint32_t ScreenWidth = 0, ScreenHeight = 0;
  uint32_t FrameCount = 0;  // frames that will be handed over (output frames)
  int32_t LoopCount = 0;    // 0: forever; -1: no looping extension
  // Where an encoder may split the sequential work of a large frame; null: it does not.
  TThreadPool* Pool = nullptr;
  // What an output mode learns of the source is its maker's (the faithful one's TFaithfulSetup).
};

// The work for one frame, opaque to the pipeline.
struct TFrameJob {
  virtual ~TFrameJob() = default;
  uint32_t OutputIndex = 0;
  int64_t MemoryBytes = 0;  // what the job holds, for the run's memory budget
  // What encoding it holds besides, when the encoder can tell less than its bound for any frame
  // (TEncoderMaker::EncodeBytes) from the job; -1: that bound.
  int64_t EncodeBytes = -1;
  // The composed frame's pixels (as TComposedFrame::Bgra) when the job holds them unchanged until
  // it is destroyed, so that a wrapping encoder need not copy them; otherwise null.
  virtual const uint8_t* FramePixels() const { return nullptr; }
};

class IFrameEncoder {
 public:
  virtual ~IFrameEncoder() = default;
  virtual void Begin(const TEncodeSetup& Setup) = 0;
  // Sequential, in output order.
  virtual std::unique_ptr<TFrameJob> Plan(const TComposedFrame& Frame, uint32_t OutputIndex) = 0;
  // Thread-safe with respect to other Encode calls; returns the frame's bytes.
  virtual std::vector<uint8_t> Encode(TFrameJob& Job) const = 0;
  // Everything before the first frame (signature, screen descriptor, global colour map) and after
  // the last (trailer). Header is asked for after Begin, before any frame is planned, so that the
  // output can be streamed: a global colour map is decided from the setup alone.
  virtual std::vector<uint8_t> Header() const = 0;
  virtual std::vector<uint8_t> Trailer() const = 0;
};

// Makes one output mode's encoder for one file, in two steps around the reversal's memory check:
// the maker is built with the setup (filling in what the mode learns cheaply from the source) and
// tells what it needs; Make, once that room is had, does the mode's own walk of the source, if
// any, and returns the encoder with Begin called.
class TEncoderMaker {
 public:
  virtual ~TEncoderMaker() = default;
  // What the mode is called in a message that it needs more memory than there is.
  const char* Name = "the conversion";
  int64_t StateBytes = 0;   // kept by the encoder for the whole file
  int64_t SetupBytes = 0;   // held only while Make runs (a walk of the source)
  int64_t EncodeBytes = 0;  // held by one encoding besides its job, for every frame in flight

  // Order: the source frames in output order. The source is left where a walk of Order[0] on
  // starts with one jump.
  virtual std::unique_ptr<IFrameEncoder> Make(IFrameSource& Source, TEncodeSetup Setup,
                                              const std::vector<uint32_t>& Order) = 0;
  // Once the first frame in flight (FirstFrameBytes) has its room: what the encoder takes of the
  // budget left for the whole file, to do better with it. The reservation is given back after
  // the encoder is destroyed.
  virtual TBudgetReservation TakeSpare(TMemoryBudget& Budget, int64_t FirstFrameBytes) {
    (void)Budget;
    (void)FirstFrameBytes;
    return {};
  }
};
