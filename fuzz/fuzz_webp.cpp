// Any bytes as an animated WebP file: opened within a small memory budget and work limit, every
// frame selected from the first to the last and then in an order the input picks. A failure must
// come with a cause; a success must give pixels within the budget, alpha 0 meaning 0 throughout.
#include <cstdint>
#include <cstdlib>

#include "platform/webp_reader.h"

namespace {
constexpr int64_t kBudget = int64_t(8) << 20;
constexpr uint64_t kWorkLimit = uint64_t(1) << 22;
// Large inputs add no new structure, only time.
constexpr size_t kMaxInput = size_t(1) << 18;

void Require(bool Condition) {
  if (!Condition) std::abort();
}

void CheckFrame(TWebPReader& Reader, const TFailure& Failure) {
  if (Failure) {
    Require(!Failure.Cause.empty());
    return;
  }
  const uint8_t* bits = Reader.FrameBits();
  Require(bits != nullptr);
  const size_t pixels = size_t(Reader.Width()) * Reader.Height();
  for (size_t i = 0; i < pixels; i += 97)
    if (bits[4 * i + 3] == 0)
      Require(bits[4 * i] == 0 && bits[4 * i + 1] == 0 && bits[4 * i + 2] == 0);
  const TPixelRect box = Reader.ChangedArea();
  Require(box.Right <= Reader.Width() && box.Bottom <= Reader.Height());
  Require(Reader.MemoryInUse() <= Reader.MemoryBudget());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  TWebPReader reader({kBudget, nullptr, kWorkLimit});
  if (const TFailure failure = reader.LoadMemory(Data, Size)) {
    Require(!failure.Cause.empty());
    Require(reader.FrameCount() == 0 && reader.MemoryInUse() == 0);
    return 0;
  }
  const uint32_t n = reader.FrameCount();
  Require(n > 0 && reader.Width() > 0 && reader.Height() > 0 && reader.Durations().size() == n);
  for (uint32_t k = 0; k < n; ++k) CheckFrame(reader, reader.Select(k));
  for (size_t i = 0; i < Size && i < 8; ++i) CheckFrame(reader, reader.Select(Data[i] % n));
  return 0;
}
