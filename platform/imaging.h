// The platform image decoder as the window's code knows it: opens a GIF, composes its frames as
// browsers display them and saves the selected frame as a PNG. Like the imaging library it stands
// in for, it never throws: every call leaves a status (GetLastStatus) and, for a failure, a cause
// in plain words (LastError) that the caller reports together with the file name. The decoding,
// its limits and what it accepts are the GIF frame source's (gif_source.h), which it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/frame_source.h"
#include "platform/gif_source.h"
#include "platform/image_encoders.h"
#include "platform/memory_budget.h"
#include "platform/status.h"

class TBitmap;

// The time dimension of animated images: {6AEDBD6D-3FB5-418A-83A6-7F45229DC872}.
constexpr TGUID FrameDimensionTime = {
    0x6AEDBD6D, 0x3FB5, 0x418A, {0x83, 0xA6, 0x7F, 0x45, 0x22, 0x9D, 0xC8, 0x72}};

class TGPImage {
 public:
  static constexpr int64_t kDefaultMemoryBudget = ::kDefaultMemoryBudget;
  static constexpr uint64_t kDefaultMaxPixels = kDefaultWorkLimit;

  // What a load may take.
  using TLimits = TSourceLimits;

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

  // The budget covers everything the object holds at once (see TGifFrameSource::SetMemoryBudget).
  int64_t MemoryBudget() const { return FSource.MemoryBudget(); }
  void SetMemoryBudget(int64_t Bytes) { FSource.SetMemoryBudget(Bytes); }
  // Charges Shared (null: the object's own budget) from the next load on; drops the image held.
  void UseMemoryBudget(TMemoryBudget* Shared) { FSource.UseMemoryBudget(Shared); }
  // Bytes held now (file, records, canvas, checkpoints and undo log as far as touched).
  int64_t MemoryInUse() const { return FSource.MemoryInUse(); }
  // The work limit of the next load, in pixels (see gif_source.h).
  uint64_t MaxPixels() const { return FSource.MaxPixels(); }
  void SetMaxPixels(uint64_t Pixels) { FSource.SetMaxPixels(Pixels); }

  // The status of the last call, and the cause of the last failure ("" after a success).
  TStatus GetLastStatus() const { return FLastStatus; }
  const std::string& LastError() const { return FLastError; }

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
  // status and cause Save would leave.
  TStatus CheckSave(const TGUID& EncoderClsid);

  // The current frame: Width x Height pixels of 4 bytes in blue, green, red, alpha order (the byte
  // order of a 32-bit bitmap), top row first, no padding. Alpha is 0 or 255; a pixel with alpha 0
  // is 0 in every byte. Valid until the next call that changes the selection; null without image.
  const uint8_t* FrameBits() const { return FSource.FrameBits(); }
  // The current frame as a 32-bit bitmap, exactly as saving it as PNG and assigning the loaded
  // PNG to a bitmap would give (colours blended over black, alpha kept).
  TStatus ToBitmap(TBitmap& Bitmap);

  // Frame delays in hundredths of a second (0 where no graphic control extension gives one), the
  // loop count of the looping extension (0: forever; -1 when the file has none) and the index of
  // the current frame.
  std::vector<uint32_t> FrameDelays() const;
  int32_t LoopCount() const { return FSource.LoopCount(); }
  uint32_t ActiveFrame() const { return FSource.ActiveFrame(); }
  // Frames composed since the image was opened (each drawing of one frame counts once).
  uint64_t CompositionCount() const { return FSource.CompositionCount(); }

 private:
  TStatus Fail(TStatus Status, const std::string& Cause);
  TStatus Succeed();
  TStatus NoImage();
  TStatus Loaded();

  TGifFrameSource FSource;
  TStatus FLastStatus = Ok;
  std::string FLastError;
};

// Writes a frame of Width x Height pixels (4 bytes each, blue, green, red, alpha, top row first) to
// FileName as the PNG Save writes, byte for byte; may run on any thread. A file that could not be
// written completely is removed. Raises EOutOfMemory, or the stream's error naming the cause.
void SaveFramePng(const std::string& FileName, uint32_t Width, uint32_t Height,
                  const uint8_t* Bits);
