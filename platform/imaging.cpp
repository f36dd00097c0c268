#include "platform/imaging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/gif_compositor.h"
#include "platform/gif_reader.h"
#include "platform/graphics.h"
#include "platform/png.h"
#include "platform/streams.h"

// ---------------------------------------------------------------------------------------------
// Encoders

std::vector<TImageCodecInfo> GetImageEncoders() {
  return {TImageCodecInfo{KestrinePngEncoderClsid, ImageFormatPNG, "Kestrine PNG Codec", "PNG",
                          "*.PNG", "image/png"}};
}

bool LookupEncoderClsid(const std::string& MimeType, TGUID& EncoderClsid) {
  bool found = false;
  for (const TImageCodecInfo& codec : GetImageEncoders()) {
    if (codec.MimeType == MimeType) {
      EncoderClsid = codec.Clsid;  // a later match wins
      found = true;
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// TGPImage: life and status

namespace {
constexpr int kSaveCompressionLevel = 1;
}  // namespace

TGPImage::TGPImage() = default;

TGPImage::TGPImage(const std::string& FileName, int64_t MemoryBudget)
    : TGPImage(FileName, TLimits{MemoryBudget, nullptr, kDefaultMaxPixels}) {}

TGPImage::TGPImage(const std::string& FileName, const TLimits& Limits) : TGPImage(Limits) {
  LoadFromFile(FileName);
}

TGPImage::TGPImage(const TLimits& Limits) : FMaxPixels(Limits.MaxPixels) {
  FOwnBudget.SetLimit(std::max<int64_t>(Limits.MemoryBudget, 0));
  if (Limits.SharedBudget) FBudget = Limits.SharedBudget;
}

TGPImage::~TGPImage() {
  Clear();
}

TStatus TGPImage::Fail(TStatus Status, const std::string& Cause, int Errno) {
  FLastStatus = Status;
  FLastError = Cause;
  FLastErrno = Errno;
  return Status;
}

TFailure TGPImage::LastFailure() const {
  if (FLastStatus == Ok) return {};
  TFailure failure;
  switch (FLastStatus) {
    case UnknownImageFormat:
      failure.Kind = TFailureKind::NotGif;
      break;
    case OutOfMemory:
      failure.Kind = TFailureKind::Memory;
      break;
    case ValueOverflow:
      failure.Kind = TFailureKind::WorkLimit;
      break;
    case FileNotFound:
    case AccessDenied:
    case Win32Error:
      failure.Kind = TFailureKind::Unreadable;
      break;
    default:
      failure.Kind = TFailureKind::Damaged;
  }
  failure.Errno = FLastErrno;
  failure.Cause = FLastError;
  return failure;
}

TStatus TGPImage::Succeed() {
  FLastStatus = Ok;
  FLastError.clear();
  FLastErrno = 0;
  return Ok;
}

TStatus TGPImage::NoImage() {
  return Fail(FLoadStatus, FLoadError, FLoadErrno);
}

void TGPImage::Clear() {
  FCompositor.reset();  // it reads the reader's frames
  FReader.reset();
}

int64_t TGPImage::MemoryInUse() const {
  return (FReader ? FReader->MemoryInUse() : 0) + (FCompositor ? FCompositor->MemoryInUse() : 0);
}

// What the checkpoints and the undo log may take: what is left of the object's own budget, and no
// more than a quarter of a shared one, which other files and frames in flight need as well.
int64_t TGPImage::PlanRoom() const {
  return FBudget == &FOwnBudget ? std::numeric_limits<int64_t>::max() : FBudget->Limit() / 4;
}

void TGPImage::SetMemoryBudget(int64_t Bytes) {
  if (FBudget != &FOwnBudget) UseMemoryBudget(nullptr);
  FOwnBudget.SetLimit(std::max<int64_t>(Bytes, 0));
  if (FCompositor) FCompositor->PlanMemory(PlanRoom());  // the current frame stays in the canvas
}

void TGPImage::DropWalkMemory() {
  if (FCompositor) FCompositor->PlanMemory(0);
}

void TGPImage::PlanWalkMemory() {
  if (FCompositor) FCompositor->PlanMemory(PlanRoom());
}

void TGPImage::PrepareBackwardWalk() {
  if (FCompositor) FCompositor->PrepareBackwardWalk(PlanRoom());
}

int64_t TGPImage::BudgetForWholeWalk() const {
  if (!FCompositor) return FBudget->Limit();
  const int64_t others = FBudget->InUse() - FCompositor->WalkCharged();
  const int64_t whole = int64_t(FCompositor->WholeWalkBytes());
  // PlanRoom: a shared budget gives the walk at most a quarter.
  return std::max(others + whole, FBudget == &FOwnBudget ? 0 : 4 * whole);
}

void TGPImage::UseMemoryBudget(TMemoryBudget* Shared) {
  Clear();
  FLoadStatus = InvalidParameter;
  FLoadError = "no image is loaded";
  FBudget = Shared ? Shared : &FOwnBudget;
}

// ---------------------------------------------------------------------------------------------
// Loading

TStatus TGPImage::LoadFromFile(const std::string& FileName) {
  return Load([&](TGifReader& Reader) { return Reader.LoadFile(FileName); });
}

TStatus TGPImage::LoadFromMemory(const uint8_t* Data, size_t Size) {
  return Load([&](TGifReader& Reader) { return Reader.LoadMemory(Data, Size); });
}

TStatus TGPImage::LoadFromBytes(std::vector<uint8_t>&& Bytes) {
  return Load([&](TGifReader& Reader) { return Reader.LoadMemory(std::move(Bytes)); });
}

TStatus TGPImage::Load(const std::function<TStatus(TGifReader&)>& Read) {
  Clear();
  FReader = std::make_unique<TGifReader>(*FBudget, FMaxPixels);
  TStatus s = Read(*FReader);
  std::string cause = FReader->Cause();
  const int error = s == Ok ? 0 : FReader->Errno();
  if (s == Ok) {
    FCompositor = std::make_unique<TGifCompositor>(*FReader, *FBudget);
    if (!FCompositor->SetUp(cause)) {
      s = OutOfMemory;
    } else {
      FCompositor->PlanMemory(PlanRoom());
      if (!FCompositor->Compose(0, cause)) s = GenericError;
    }
  }
  if (s != Ok) {
    Clear();
    FLoadStatus = s;
    FLoadError = cause;
    FLoadErrno = error;
    return Fail(s, cause, error);
  }
  FLoadStatus = Ok;
  FLoadError.clear();
  FLoadErrno = 0;
  return Succeed();
}

// ---------------------------------------------------------------------------------------------
// Queries

uint32_t TGPImage::GetFrameDimensionsCount() {
  if (!FCompositor) return NoImage(), 0;
  Succeed();
  return 1;
}

TStatus TGPImage::GetFrameDimensionsList(TGUID* DimensionIDs, uint32_t Count) {
  if (!FCompositor) return NoImage();
  if (!DimensionIDs || Count != 1)
    return Fail(InvalidParameter, "the image has one frame dimension");
  DimensionIDs[0] = FrameDimensionTime;
  return Succeed();
}

uint32_t TGPImage::GetFrameCount(const TGUID& Dimension) {
  if (!FCompositor) return NoImage(), 0;
  if (!(Dimension == FrameDimensionTime))
    return Fail(InvalidParameter, "unknown frame dimension"), 0;
  Succeed();
  return FReader->FrameCount();
}

TStatus TGPImage::SelectActiveFrame(const TGUID& Dimension, uint32_t Index) {
  if (!FCompositor) return NoImage();
  if (!(Dimension == FrameDimensionTime)) return Fail(InvalidParameter, "unknown frame dimension");
  if (Index >= FReader->FrameCount())
    return Fail(InvalidParameter, Format("frame %u does not exist (the image has %u frames)",
                                         Index + 1, unsigned(FReader->FrameCount())));
  std::string cause;
  if (!FCompositor->Compose(Index, cause)) return Fail(GenericError, cause);
  return Succeed();
}

uint32_t TGPImage::GetWidth() {
  if (!FCompositor) return NoImage(), 0;
  Succeed();
  return FCompositor->Width();
}

uint32_t TGPImage::GetHeight() {
  if (!FCompositor) return NoImage(), 0;
  Succeed();
  return FCompositor->Height();
}

TPixelRect TGPImage::ChangedArea() const {
  return FCompositor ? FCompositor->Changed() : TPixelRect{};
}

const uint8_t* TGPImage::FrameBits() const {
  return FCompositor ? reinterpret_cast<const uint8_t*>(FCompositor->Pixels()) : nullptr;
}

std::vector<uint32_t> TGPImage::TableColors(size_t Limit, bool& MayBeTransparent) const {
  MayBeTransparent = false;
  if (!FCompositor) return {};
  std::vector<uint32_t> colors = FReader->TableColors(Limit, MayBeTransparent);
  // The index cannot tell where a frame's data ends; the first frame was decoded at load.
  if (FCompositor->FirstFrameShort()) MayBeTransparent = true;
  return colors;
}

std::vector<uint32_t> TGPImage::FrameDelays() const {
  std::vector<uint32_t> delays;
  if (!FCompositor) return delays;
  delays.reserve(FReader->FrameCount());
  for (uint32_t i = 0; i < FReader->FrameCount(); ++i) delays.push_back(FReader->Frame(i).Delay);
  return delays;
}

int32_t TGPImage::LoopCount() const {
  return FCompositor ? FReader->LoopCount() : -1;
}

uint32_t TGPImage::ActiveFrame() const {
  return FCompositor ? FCompositor->Selected() : 0;
}

uint64_t TGPImage::BackwardWalkPixels() const {
  return FCompositor ? FCompositor->BackwardWalkPixels() : 0;
}

uint64_t TGPImage::CompositionCount() const {
  return FCompositor ? FCompositor->Compositions() : 0;
}

TStatus TGPImage::CheckSave(const TGUID& EncoderClsid) {
  if (!FCompositor) return NoImage();
  if (!(EncoderClsid == KestrinePngEncoderClsid))
    return Fail(InvalidParameter, "no image encoder has that class identifier");
  if (!FrameBits()) return Fail(WrongState, "no frame is selected");
  return Succeed();
}

TStatus TGPImage::Save(const std::string& FileName, const TGUID& EncoderClsid) {
  if (CheckSave(EncoderClsid) != Ok) return FLastStatus;
  try {
    SaveFramePng(FileName, FCompositor->Width(), FCompositor->Height(), FrameBits());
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
    if (::fstat(stream.Handle(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(FileName.c_str());
    throw;
  }
}

TStatus TGPImage::ToBitmap(TBitmap& Bitmap) {
  if (!FCompositor) return NoImage();
  if (!FrameBits()) return Fail(WrongState, "no frame is selected");
  try {
    Bitmap.SetSize(0, 0);
    Bitmap.SetPixelFormat(pf32bit);
    const uint32_t width = FCompositor->Width(), height = FCompositor->Height();
    Bitmap.SetSize(int(width), int(height));
    const uint8_t* bits = FrameBits();
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(Bitmap.ScanLine(int(y)), bits + size_t(y) * width * 4, size_t(width) * 4);
    Bitmap.SetTransparentColor(clNone);
    Bitmap.SetTransparent(false);
  } catch (const EOutOfMemory& e) {
    return Fail(OutOfMemory, e.what());
  } catch (const std::exception& e) {
    return Fail(GenericError, e.what());
  }
  return Succeed();
}
