/*
 * Wraps the GIF frame source in an image object that reports status instead of throwing. Each call
 * that reports status ends in Fail or Succeed, so GetLastStatus and LastError describe the latest
 * such call. Loads go to the source, which then reports its own outcome. Queries made when nothing
 * is loaded repeat the source's load failure. Save checks the encoder and the selected frame, then
 * writes the current frame's BGRA bits through the PNG writer. ToBitmap copies the same bits row
 * by row into a 32-bit bitmap. Exceptions from writing or resizing become statuses.
 */
#include "platform/imaging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/graphics.h"
#include "platform/png.h"
#include "platform/streams.h"

// ---------------------------------------------------------------------------------------------
// TGPImage: life and status

namespace {
// Save reaches the writer only through SaveFramePng, so both use this level and their files match
// byte for byte.
constexpr int kSaveCompressionLevel = 1;
}  // namespace

TGPImage::TGPImage() : TGPImage(TLimits{}) {}

TGPImage::TGPImage(const std::string& FileName, int64_t MemoryBudget)
    : TGPImage(FileName, TLimits{MemoryBudget, nullptr, kDefaultMaxPixels}) {}

TGPImage::TGPImage(const std::string& FileName, const TLimits& Limits) : TGPImage(Limits) {
  LoadFromFile(FileName);
}

// Every other constructor delegates here, so the source always gets its limits before any load.
TGPImage::TGPImage(const TLimits& Limits) : FSource(Limits) {}

TGPImage::~TGPImage() = default;

// Returning the status lets callers write return Fail(...) and record the outcome in one step.
TStatus TGPImage::Fail(TStatus Status, const std::string& Cause) {
  FLastStatus = Status;
  FLastError = Cause;
  return Status;
}

TStatus TGPImage::Succeed() {
  FLastStatus = Ok;
  FLastError.clear();
  return Ok;
}

// What the last load left, for a call that needs an image.
TStatus TGPImage::NoImage() {
  // A query after a failed load reports the load's own status and cause, not a generic error.
  return Fail(FSource.LoadStatus(), FSource.LoadFailure().Cause);
}

TStatus TGPImage::Loaded() {
  return FSource.Loaded() ? Succeed() : NoImage();
}

// ---------------------------------------------------------------------------------------------
// Loading

TStatus TGPImage::LoadFromFile(const std::string& FileName) {
  FSource.LoadFile(FileName);
  return Loaded();
}

TStatus TGPImage::LoadFromMemory(const uint8_t* Data, size_t Size) {
  FSource.LoadMemory(Data, Size);
  return Loaded();
}

// ---------------------------------------------------------------------------------------------
// Queries

uint32_t TGPImage::GetFrameDimensionsCount() {
  // The comma expression records the failure through NoImage and still returns 0, because the
  // result is a count, not a status.
  if (!FSource.Loaded()) return NoImage(), 0;
  Succeed();
  return 1;
}

TStatus TGPImage::GetFrameDimensionsList(TGUID* DimensionIDs, uint32_t Count) {
  if (!FSource.Loaded()) return NoImage();
  if (!DimensionIDs || Count != 1)
    return Fail(InvalidParameter, "the image has one frame dimension");
  DimensionIDs[0] = FrameDimensionTime;
  return Succeed();
}

uint32_t TGPImage::GetFrameCount(const TGUID& Dimension) {
  if (!FSource.Loaded()) return NoImage(), 0;
  if (!(Dimension == FrameDimensionTime))
    return Fail(InvalidParameter, "unknown frame dimension"), 0;
  Succeed();
  return FSource.FrameCount();
}

TStatus TGPImage::SelectActiveFrame(const TGUID& Dimension, uint32_t Index) {
  if (!FSource.Loaded()) return NoImage();
  if (!(Dimension == FrameDimensionTime)) return Fail(InvalidParameter, "unknown frame dimension");
  // A failed selection converts to true. An index at or past the count is the caller's error: with
  // 3 frames, Index 3 gives InvalidParameter. Any other failure gives GenericError.
  if (TFailure failure = FSource.Select(Index))
    return Fail(Index >= FSource.FrameCount() ? InvalidParameter : GenericError, failure.Cause);
  return Succeed();
}

uint32_t TGPImage::GetWidth() {
  if (!FSource.Loaded()) return NoImage(), 0;
  Succeed();
  return FSource.Width();
}

uint32_t TGPImage::GetHeight() {
  if (!FSource.Loaded()) return NoImage(), 0;
  Succeed();
  return FSource.Height();
}

std::vector<uint32_t> TGPImage::FrameDelays() const {
  std::vector<uint32_t> delays;
  // Only the numerator of each duration is kept.
  for (const TFrameDuration& duration : FSource.Durations()) delays.push_back(duration.Num);
  return delays;
}

TStatus TGPImage::CheckSave(const TGUID& EncoderClsid) {
  if (!FSource.Loaded()) return NoImage();
  std::string cause;
  // FrameBits is null when no frame is selected, which CheckFrameSave reports as WrongState.
  const TStatus status = CheckFrameSave(EncoderClsid, FrameBits(), cause);
  return status == Ok ? Succeed() : Fail(status, cause);
}

TStatus TGPImage::Save(const std::string& FileName, const TGUID& EncoderClsid) {
  // CheckSave has already recorded the status and cause, so returning FLastStatus keeps them.
  if (CheckSave(EncoderClsid) != Ok) return FLastStatus;
  try {
    // EOutOfMemory is caught first and maps to OutOfMemory. Any other error becomes Win32Error,
    // with its message as the cause.
    SaveFramePng(FileName, FSource.Width(), FSource.Height(), FrameBits());
  } catch (const EOutOfMemory& e) {
    return Fail(OutOfMemory, e.what());
  } catch (const std::exception& e) {
    return Fail(Win32Error, e.what());
  }
  return Succeed();
}

void SaveFramePng(const std::string& FileName, uint32_t Width, uint32_t Height,
                  const uint8_t* Bits) {
  TFileStream stream(FileName, fmCreate);
  try {
    SavePngBGRA32(stream, Width, Height, Bits, kSaveCompressionLevel);
  } catch (...) {
    // Remove what was written, but never a device or anything else that is not a plain file.
    struct stat st {};
    // fstat on the open handle looks at the file actually written, so a name that resolves to a
    // device is never unlinked. The rethrow lets Save map the error.
    if (::fstat(stream.Handle(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(FileName.c_str());
    throw;
  }
}

TStatus TGPImage::ToBitmap(TBitmap& Bitmap) {
  if (!FSource.Loaded()) return NoImage();
  if (!FrameBits()) return Fail(WrongState, "no frame is selected");
  try {
    // Emptying the bitmap first means the format change converts no pixels, and the resize that
    // follows starts from zeroed rows.
    Bitmap.SetSize(0, 0);
    Bitmap.SetPixelFormat(pf32bit);
    const uint32_t width = FSource.Width(), height = FSource.Height();
    Bitmap.SetSize(int(width), int(height));
    const uint8_t* bits = FrameBits();
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(Bitmap.ScanLine(int(y)), bits + size_t(y) * width * 4, size_t(width) * 4);
    // A reused bitmap must not keep an earlier transparency setting; transparency now rides in the
    // alpha byte.
    Bitmap.SetTransparentColor(clNone);
    Bitmap.SetTransparent(false);
  } catch (const EOutOfMemory& e) {
    return Fail(OutOfMemory, e.what());
  } catch (const std::exception& e) {
    return Fail(GenericError, e.what());
  }
  return Succeed();
}
