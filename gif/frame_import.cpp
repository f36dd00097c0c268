// Placeholder until frame import is in: adding or assigning a frame raises.
#include "gif/gif_model.h"

namespace {
[[noreturn]] void NotBuilt() {
  throw GIFException("Frame import is not built");
}
}  // namespace

TGIFFrame* TGIFImage::Add(TPersistent*) {
  NotBuilt();
}
void TGIFFrame::Assign(TPersistent*) {
  NotBuilt();
}
