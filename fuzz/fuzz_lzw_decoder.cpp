// Any bytes as one frame's LZW data: the row decoder against giflib. Every row the row decoder
// gives must be giflib's row; the row decoder may give up early, never give a different row.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/frame_rows.h"

// The first byte is the width less one, the second the row count less one; the rest is the data
// section (minimum code size, sub-blocks). The section is cut after its last whole sub-block and
// given a terminator, as the reader's index hands sections over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const uint32_t width = Data[0] + 1u, rows = Data[1] + 1u;
  std::vector<uint8_t> whole{Data[2]};
  for (size_t at = 3; at < Size && Data[at] != 0 && Size - at > Data[at]; at += 1u + Data[at])
    whole.insert(whole.end(), Data + at, Data + at + 1 + Data[at]);
  whole.push_back(0);
  const framerows::TRows fast = framerows::FastRows(whole, width, rows);
  if (!framerows::Agree(fast, framerows::GiflibRows(whole, width, rows))) std::abort();
  return 0;
}
