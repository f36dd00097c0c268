// The decoder's first half: reads a GIF file into memory, indexes its frames without decoding them
// and decodes one frame's pixels on demand. Composing the frames is the compositor's job
// (gif_compositor.h); TGifFrameSource (gif_source.h) puts the two together.
//
// - Reading: only a regular file is read (a device, a pipe or a folder is refused without reading
//   it), its signature is checked before the rest is read, and its size is taken from the memory
//   budget before a byte of it is held.
// - Index: the file is walked record by record with giflib, one handler per kind of block (an
//   extension, an image). Each image becomes a small TFrameRecord (rectangle, colour table
//   position, graphic control values, where its LZW data lies in the file bytes), charged to the
//   budget as the index grows. No pixels are decoded while indexing.
// - Work limit: every frame adds its work: the canvas pixels (composing it, and every stage after
//   that), or the pixels of its own image that are decoded when those are more (an image far wider
//   than the screen), and at least kFrameWorkFloor pixels (what a frame costs besides its pixels:
//   records, colour tables, headers, its palette). Indexing stops at the frame that passes the
//   limit, so a file of a million tiny frames is refused after its first quarter million.
// - Decode: a frame's indices are decoded by our LZW row decoder (lzw_decoder.h) for data that
//   keeps to the format; where it gives up, and for a frame the file cuts, by giflib, handed a
//   tiny one-image GIF made of a synthetic header followed by that frame's data in the file bytes
//   (no copy). A row painter draws the rows into the caller's canvas as they come; rows that fall
//   below the canvas are not decoded at all (one visible-rows rule, which the work count uses
//   too: an interlaced image counts the rows up to the last one that lands on the canvas).
// - Accepted and refused: see gif_source.h, and the table of rules below for what browsers accept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/memory_budget.h"
#include "platform/size_text.h"
#include "platform/status.h"

// What the reader accepts of a file that breaks the format, because browsers play such files: one
// rule a line, each cited by its name where it is applied (gif_reader.cpp) and pinned by the tests
// named (GPImage.* unless said otherwise).
//
// MissingTrailer              A file that ends after a whole frame without its trailer: the
//                             frames are all there. ToleratesWhatBrowsersTolerate ("no trailer").
// JunkAfterLastFrame          Junk after the last frame (an unknown block, stray bytes, anything
//                             after the trailer) ends the animation instead of failing it:
//                             writers append such bytes and browsers ignore them.
//                             ToleratesWhatBrowsersTolerate ("junk after the trailer", "an
//                             unknown block after the last frame", "stray zero bytes after the
//                             last frame").
// CutAfterLastFrame           A file cut inside an extension after the last frame: every frame
//                             before it is whole. ToleratesWhatBrowsersTolerate ("cut inside a
//                             comment after the last frame").
// LastFrameCutAfterItsPixels  A file cut inside the last frame's data after every pixel is coded
//                             (only the block terminator or the end of the last sub-block is
//                             missing): the frame is whole; a cut before the last pixel is
//                             refused. ToleratesWhatBrowsersTolerate ("cut before the last block
//                             terminator"), RefusesDamagedAndOversizedFilesWithAClearCause (the
//                             cuts refused) and, of the truncation sweep,
//                             EveryPrefixOpensOrFailsWithACauseAndGivesOnlyWholeFrames.
// ImageDataEndsEarly          Image data that ends before the last pixel (an early end code, or
//                             sub-blocks that run out) in a file that goes on: the pixels not
//                             coded keep what the canvas showed, as in browsers.
//                             ImageDataEndingEarlyLeavesTheRestOfTheCanvasAsItWas.
// TransparentIndexPastTable   A transparent index past the colour table: its pixels are
//                             transparent, not out of the table (some writers give a small table
//                             a transparent index beyond it). ToleratesWhatBrowsersTolerate ("A
//                             transparent index past a 2-colour table").
// DisposalsPastThree          Disposal 4 is read as "restore to previous" (some writers set that
//                             bit for it), and the values no version defines (5 to 7) as "keep".
//                             DisposalsPastThreeAreReadAsBrowsersReadThem.
// EmptyImageEndsTheFile       An image of no pixels (a width or height of 0) whose descriptor is
//                             whole: a frame, and nothing after its descriptor is needed, so a
//                             file that ends there is whole.
//                             ImagesWithoutPixelsAreFramesAndNeedNoData.

// One image of the file, as the index records it: where its data lies and how it is drawn.
struct TFrameRecord {
  uint64_t DataOffset = 0;  // the LZW minimum code size byte
  uint64_t DataEnd = 0;     // past the block terminator, or where the cut sub-block starts
  uint64_t ColorTableOffset = 0;
  uint16_t ColorCount = 0;  // local colours; 0: the global table (or the default one)
  uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
  uint16_t Delay = 0;
  uint8_t Disposal = 0;
  bool HasTransparent = false;
  uint8_t TransparentIndex = 0;
  bool Interlaced = false;
  bool Truncated = false;  // the file ends inside this frame's data
};

// Whether the first Size bytes of a file start with a GIF signature (needs 6 bytes to say yes).
bool IsGifSignature(const uint8_t* P, size_t Size);

enum class TDecodeEnd { Complete, ShortData, Corrupt };

// Sees each canvas row a decode draws, just before and just after it is drawn: how the backward
// walk (backward_walk.h) learns which pixels a frame really changes.
class TRowWatch {
 public:
  virtual ~TRowWatch() = default;
  // N pixels of the canvas from pixel Offset (row-major) on.
  virtual void Before(uint64_t Offset, const uint32_t* Pixels, uint32_t N) = 0;
  virtual void After(uint64_t Offset, const uint32_t* Pixels, uint32_t N) = 0;
};

class TGifReader {
 public:
  // What a frame's work counts at least, in pixels.
  static constexpr uint64_t kFrameWorkFloor = 16384;
  // What one frame decode holds besides its row of indices: giflib's decoder state, or the row
  // decoder's (lzw_decoder.h, about 28 KiB), never both at once.
  static constexpr int64_t kDecoderScratch = 64 * 1024;

  // Charges Budget for everything it holds; refuses files whose work passes MaxPixels.
  TGifReader(TMemoryBudget& Budget, uint64_t MaxPixels);
  TGifReader(const TGifReader&) = delete;
  TGifReader& operator=(const TGifReader&) = delete;

  // Reads and indexes the file (or a copy of the bytes). On failure the status comes back and
  // Cause() says why; the reader is then to be dropped.
  TStatus LoadFile(const std::string& FileName);
  TStatus LoadMemory(const uint8_t* Data, size_t Size);
  // The same, taking the bytes over instead of copying them.
  TStatus LoadMemory(std::vector<uint8_t>&& Bytes);
  const std::string& Cause() const { return FCause; }
  int Errno() const { return FErrno; }  // the system's error of the failure, 0 where none

  uint32_t FrameCount() const { return uint32_t(FFrames.size()); }
  const TFrameRecord& Frame(uint32_t F) const { return FFrames[F]; }
  // The canvas: the logical screen, grown to the first frame's size when the screen is smaller.
  uint32_t CanvasWidth() const { return FCanvasWidth; }
  uint32_t CanvasHeight() const { return FCanvasHeight; }
  int32_t LoopCount() const { return FLoopCount; }
  // The work the frames add up to (see above).
  uint64_t Work() const { return FWork; }

  // Decodes frame F into Canvas (CanvasWidth() x CanvasHeight() pixels, 0xAARRGGBB), or counts
  // its pixels only when Canvas is null. Stops once the rows left cannot reach the canvas. Row
  // holds one row of indices (WidestFrame() bytes); the decoder's state takes kDecoderScratch more.
  // UsedTransparent, when given, tells whether a pixel drawn had the transparent index; Watch,
  // when given, sees every canvas row drawn.
  TDecodeEnd Decode(uint32_t F, uint32_t* Canvas, uint8_t* Row, uint64_t* Count, std::string& Cause,
                    bool* UsedTransparent = nullptr, TRowWatch* Watch = nullptr) const;
  uint32_t WidestFrame() const;

  // Every colour of the colour tables the frames draw with (see TGifFrameSource::TableColors).
  std::vector<uint32_t> TableColors(size_t Limit, bool& MayBeTransparent) const;

  // Bytes held: the file and the index; and what of it the budget has given.
  int64_t MemoryInUse() const;
  int64_t Charged() const { return FBytesCharge.Bytes() + FFramesCharge.Bytes(); }

 private:
  TStatus Fail(TStatus Status, const std::string& Cause, int Errno = 0);
  TStatus MemoryFail(const std::string& What);
  TStatus ReadBytes(int Fd, uint64_t Size);
  struct TIndexWalk;
  TStatus Index();
  // One handler per kind of block; the extension's false, or More false: the walk ends there.
  bool IndexExtension(TIndexWalk& Walk);
  TStatus IndexImage(TIndexWalk& Walk, bool& More);
  TStatus AddFrame(const TFrameRecord& Frame, bool More);
  TStatus CheckTruncatedFrame();
  uint32_t FrameColors(const TFrameRecord& Frame, uint32_t* Colors) const;

  TMemoryBudget& FBudget;
  const uint64_t FMaxPixels;
  TBudgetAccount FBytesCharge, FFramesCharge;
  std::string FCause;
  int FErrno = 0;

  std::vector<uint8_t> FBytes;
  std::vector<TFrameRecord> FFrames;
  uint32_t FGlobalColors[256] = {};
  uint32_t FGlobalCount = 0;
  int32_t FLoopCount = -1;
  uint32_t FScreenWidth = 0, FScreenHeight = 0;
  uint32_t FCanvasWidth = 0, FCanvasHeight = 0;
  uint64_t FWork = 0;
};
