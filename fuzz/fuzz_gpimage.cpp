// Any bytes as a GIF file: opened within a small memory budget, every frame selected from the last
// to the first and then in an order the input picks, the frame taken as a bitmap. A failure must
// come with a cause; a success must give pixels and stay within the budget.
#include <cstdint>
#include <cstdlib>

#include "platform/graphics.h"
#include "platform/imaging.h"

namespace {
constexpr int64_t kBudget = int64_t(8) << 20;
// Large inputs add no new structure, only time; the corpus tests read the large files.
constexpr size_t kMaxInput = size_t(1) << 18;

void Require(bool Condition) {
  if (!Condition) std::abort();
}

void CheckFrame(TGPImage& Image, TStatus Status) {
  if (Status != Ok) {
    Require(!Image.LastError().empty());
    return;
  }
  const uint8_t* bits = Image.FrameBits();
  Require(bits != nullptr);
  size_t last = size_t(Image.GetWidth()) * Image.GetHeight() * 4 - 1;
  Require(bits[0] <= 255 && bits[last] <= 255);
  Require(Image.MemoryInUse() <= Image.MemoryBudget());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  TGPImage image;
  image.SetMemoryBudget(kBudget);
  if (image.LoadFromMemory(Data, Size) != Ok) {
    Require(!image.LastError().empty());
    Require(image.GetFrameCount(FrameDimensionTime) == 0);
    return 0;
  }
  uint32_t n = image.GetFrameCount(FrameDimensionTime);
  Require(n > 0 && image.GetWidth() > 0 && image.GetHeight() > 0);
  for (uint32_t k = n; k-- > 0;) CheckFrame(image, image.SelectActiveFrame(FrameDimensionTime, k));
  for (size_t i = 0; i < Size && i < 16; ++i)
    CheckFrame(image, image.SelectActiveFrame(FrameDimensionTime, Data[i] % n));
  TBitmap bitmap;
  if (image.ToBitmap(bitmap) == Ok) Require(bitmap.Width() == int(image.GetWidth()));
  return 0;
}
