// The platform image decoder: opens a GIF, composes its frames as browsers display them and saves
// the selected frame as a PNG. Like the imaging library it stands in for, it never throws: every
// call leaves a status (GetLastStatus) and, for a failure, a cause in plain words (LastError) that
// the caller reports together with the file name.
//
// How it works: two modules behind this facade. The reader (gif_reader.h) reads the file, indexes
// its frames without decoding them (a file of thousands of frames costs its own size plus about
// 48 bytes a frame) and decodes one frame on demand; the compositor (gif_compositor.h) draws the
// frames onto the canvas, applies their disposal and walks backwards in linear time with an undo
// log and checkpoints.
//
// Limits, checked before any large allocation:
// - Memory budget (default 1 GiB, the object's own, or one shared with other holders of a run):
//   file bytes, frame records, the canvas, the restore buffer of disposal 3, checkpoints and the
//   undo log are charged to it as they are taken; checkpoints and the log only take what is left
//   (of a shared budget, at most a quarter of it). A file whose working set does not fit is
//   refused with a cause that says memory.
// - Work limit (default 2^32 pixels): every frame counts the pixels of the canvas (or of its own
//   image when that decodes more, and at least 16384), and a file whose frames add up to more is
//   refused while it is indexed.
//   It bounds the time a file can take whatever its size on disk (a few KB of LZW data can code a
//   full-screen frame; a 15 MB file can hold a million 1-pixel frames).
// - Only regular files are read, after their signature has been checked.
//
// Files browsers play are accepted: a missing trailer, junk after the last frame (decoding stops
// at the first unknown block), unknown extensions, image data that ends early in a complete file
// (the pixels not coded keep the canvas as it was), and disposal values past 3 (4 restores what
// was there before the frame, as 3 does; 5 to 7 keep the frame, as 0 and 1 do). Refused with a
// cause: a file cut short inside a frame's descriptor or pixels (a half-drawn frame would become
// a frame of the output), invalid LZW codes, LZW code sizes above 8, pixel values outside the
// colour table, no frames at all, and an empty screen. An image that has no pixels (0 wide or
// high) needs no data and counts as a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/failure.h"
#include "platform/memory_budget.h"
#include "platform/pixel_rect.h"

class TBitmap;
class TGifReader;
class TGifCompositor;

struct TGUID {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];
  bool operator==(const TGUID&) const = default;
};

// The time dimension of animated images: {6AEDBD6D-3FB5-418A-83A6-7F45229DC872}.
constexpr TGUID FrameDimensionTime = {
    0x6AEDBD6D, 0x3FB5, 0x418A, {0x83, 0xA6, 0x7F, 0x45, 0x22, 0x9D, 0xC8, 0x72}};
// Our PNG encoder's class identifier: {A81F6C52-3E0B-4D6A-9C15-5B7E2D40F1C3}.
constexpr TGUID KestrinePngEncoderClsid = {
    0xA81F6C52, 0x3E0B, 0x4D6A, {0x9C, 0x15, 0x5B, 0x7E, 0x2D, 0x40, 0xF1, 0xC3}};
// The PNG file format identifier of the encoder list.
constexpr TGUID ImageFormatPNG = {
    0xB96B3CAF, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

// Statuses, numbered as the imaging library numbers them.
enum TStatus {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
};

// One entry of the encoder list.
struct TImageCodecInfo {
  TGUID Clsid;
  TGUID FormatID;
  std::string CodecName;
  std::string FormatDescription;
  std::string FilenameExtension;
  std::string MimeType;
};

// The encoders the decoder can save with (only PNG).
std::vector<TImageCodecInfo> GetImageEncoders();

// Finds the encoder for a MIME type (exact, case counts) and copies its class identifier into
// EncoderClsid; returns false and leaves EncoderClsid alone when there is none.
bool LookupEncoderClsid(const std::string& MimeType, TGUID& EncoderClsid);

class TGPImage {
 public:
  static constexpr int64_t kDefaultMemoryBudget = ::kDefaultMemoryBudget;
  static constexpr uint64_t kDefaultMaxPixels = kDefaultWorkLimit;

  // What a load may take.
  struct TLimits {
    int64_t MemoryBudget = kDefaultMemoryBudget;  // the object's own budget
    TMemoryBudget* SharedBudget = nullptr;        // when given, charged instead of its own
    uint64_t MaxPixels = kDefaultMaxPixels;       // the work limit
  };

  // An image object holding nothing: every query returns zero and reports InvalidParameter.
  TGPImage();
  // Opens FileName (UTF-8) and selects frame 0. On failure the object holds no image, and the
  // status and cause of the failure stay readable.
  explicit TGPImage(const std::string& FileName, int64_t MemoryBudget = kDefaultMemoryBudget);
  TGPImage(const std::string& FileName, const TLimits& Limits);
  // Holds nothing yet; the next load keeps to Limits.
  explicit TGPImage(const TLimits& Limits);
  ~TGPImage();
  TGPImage(const TGPImage&) = delete;
  TGPImage& operator=(const TGPImage&) = delete;

  // Replaces whatever the object holds by the file's image (or by the bytes of a GIF file).
  TStatus LoadFromFile(const std::string& FileName);
  TStatus LoadFromMemory(const uint8_t* Data, size_t Size);
  // The same, taking the bytes over (charged to the budget as the file's bytes) instead of copying.
  TStatus LoadFromBytes(std::vector<uint8_t>&& Bytes);

  // The budget covers everything the object holds at once. A new limit of its own budget drops
  // the checkpoints and the undo log (the current frame stays) and plans them anew; its limits
  // for the file itself take effect at the next load. Setting one while a shared budget is in use
  // goes back to an own budget and drops the image.
  int64_t MemoryBudget() const { return FBudget->Limit(); }
  void SetMemoryBudget(int64_t Bytes);
  // The checkpoints and undo log of the backward walk give way to another holder of the budget:
  // DropWalkMemory gives back what they hold, PlanWalkMemory plans them anew in what the budget
  // has left (of a shared one, at most a quarter). The current frame stays.
  void DropWalkMemory();
  void PlanWalkMemory();
  // Readies a walk from the last frame to the first (see TGifCompositor::PrepareBackwardWalk):
  // it may compose the last frame, after which BackwardWalkPixels counts what the frames change.
  void PrepareBackwardWalk();
  // The memory budget with which the walk keeps the whole way back (composing each frame once),
  // the other holders taking what they take now.
  int64_t BudgetForWholeWalk() const;
  // Charges Shared (null: the object's own budget) from the next load on; drops the image held.
  void UseMemoryBudget(TMemoryBudget* Shared);
  // Bytes held now (file, records, canvas, checkpoints and undo log as far as touched).
  int64_t MemoryInUse() const;
  // The work limit of the next load, in pixels (see above).
  uint64_t MaxPixels() const { return FMaxPixels; }
  void SetMaxPixels(uint64_t Pixels) { FMaxPixels = Pixels; }

  // The status of the last call, and the cause of the last failure ("" after a success).
  TStatus GetLastStatus() const { return FLastStatus; }
  const std::string& LastError() const { return FLastError; }
  // The last failure as a value: its kind (from the status), the system's error, the cause.
  TFailure LastFailure() const;

  uint32_t GetFrameDimensionsCount();
  // Fills Count identifiers (for a GIF: the time dimension).
  TStatus GetFrameDimensionsList(TGUID* DimensionIDs, uint32_t Count);
  // Frames in Dimension (0 with InvalidParameter for an unknown dimension or no image).
  uint32_t GetFrameCount(const TGUID& Dimension);
  // Makes frame Index current: the logical screen as displayed at that frame.
  TStatus SelectActiveFrame(const TGUID& Dimension, uint32_t Index);
  // The composed canvas size.
  uint32_t GetWidth();
  uint32_t GetHeight();

  // Writes the current frame to FileName with the encoder EncoderClsid (our PNG encoder: 8-bit
  // RGBA, fast compression). A file that could not be written completely is removed.
  TStatus Save(const std::string& FileName, const TGUID& EncoderClsid);
  // The checks Save makes before it writes (an image, that encoder, a selected frame), with the
  // status and cause Save would leave; for a caller that writes the frame elsewhere with
  // SaveFramePng.
  TStatus CheckSave(const TGUID& EncoderClsid);

  // The current frame: Width x Height pixels of 4 bytes in blue, green, red, alpha order (the byte
  // order of a 32-bit bitmap), top row first, no padding. Alpha is 0 or 255; a pixel with alpha 0
  // is 0 in every byte. Valid until the next call that changes the selection; null without image.
  const uint8_t* FrameBits() const;
  // The current frame as a 32-bit bitmap, exactly as saving it as PNG and assigning the loaded
  // PNG to a bitmap would give (colours blended over black, alpha kept).
  TStatus ToBitmap(TBitmap& Bitmap);

  // Frame delays in hundredths of a second (0 where no graphic control extension gives one), the
  // loop count of the looping extension (0: forever; -1 when the file has none) and the index of
  // the current frame.
  std::vector<uint32_t> FrameDelays() const;
  int32_t LoopCount() const;
  // Every colour of the colour tables the frames draw with (0xFFRRGGBB, sorted, each once), read
  // from the index without decoding: a superset of the colours any composed frame shows. Empty
  // when there are more than Limit. MayBeTransparent: some composed frame can have a transparent
  // pixel (a transparent index, a disposal that clears, or a first frame short of the canvas or
  // whose data ends early).
  std::vector<uint32_t> TableColors(size_t Limit, bool& MayBeTransparent) const;
  uint32_t ActiveFrame() const;
  // The box outside which the current frame equals the frame selected before it (the whole canvas
  // for the first selection; see TGifCompositor::Changed).
  TPixelRect ChangedArea() const;
  // What walking from the last frame to the first would compose, in pixels as the work limit
  // counts them, with the memory the walk has now (see TGifCompositor::BackwardWalkPixels).
  uint64_t BackwardWalkPixels() const;
  // Frames composed since the image was opened (each drawing of one frame counts once).
  uint64_t CompositionCount() const;

 private:
  TStatus Fail(TStatus Status, const std::string& Cause, int Errno = 0);
  TStatus Succeed();
  TStatus NoImage();
  void Clear();
  TStatus Load(const std::function<TStatus(TGifReader&)>& Read);
  int64_t PlanRoom() const;

  TMemoryBudget FOwnBudget{kDefaultMemoryBudget};  // outlives the modules charging it
  TMemoryBudget* FBudget = &FOwnBudget;
  uint64_t FMaxPixels = kDefaultMaxPixels;
  TStatus FLastStatus = Ok;
  std::string FLastError;
  int FLastErrno = 0;
  TStatus FLoadStatus = InvalidParameter;
  std::string FLoadError = "no image is loaded";
  int FLoadErrno = 0;
  std::unique_ptr<TGifReader> FReader;
  std::unique_ptr<TGifCompositor> FCompositor;  // set while an image is loaded
};

// Writes a frame of Width x Height pixels (4 bytes each, blue, green, red, alpha, top row first) to
// FileName as the PNG Save writes, byte for byte; may run on any thread. A file that could not be
// written completely is removed. Raises EOutOfMemory, or the stream's error naming the cause.
void SaveFramePng(const std::string& FileName, uint32_t Width, uint32_t Height,
                  const uint8_t* Bits);
