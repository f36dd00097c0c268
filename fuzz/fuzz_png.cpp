// Any bytes as a PNG picture: read, assigned to a bitmap and written back. Only the platform's
// exceptions may come out.
#include <cstdint>
#include <cstdlib>

#include "platform/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream in;
  in.WriteBuffer(Data, int64_t(Size));
  in.SetPosition(0);
  TPngImage png;
  try {
    png.LoadFromStream(in);
  } catch (const Exception&) {
    return 0;
  }
  // Keep the work per input small: huge pictures only slow the search down.
  if (uint64_t(png.Width()) * uint64_t(png.Height()) > (uint64_t(1) << 22)) return 0;
  TBitmap bitmap;
  bitmap.Assign(&png);
  if (bitmap.Width() != png.Width() || bitmap.Height() != png.Height()) std::abort();
  TMemoryStream out;
  png.SaveToStream(out);
  return 0;
}
