// Placeholder until the GIF stream writer is in: every save raises.
#include "gif/gif_model.h"

namespace {
[[noreturn]] void NotBuilt() {
  throw GIFException("GIF writing is not built");
}
}  // namespace

void TGIFImage::SaveToStream(TStream&) {
  NotBuilt();
}
void TGIFHeader::SaveToStream(TStream&) {
  NotBuilt();
}
void TGIFImageList::SaveToStream(TStream&) {
  NotBuilt();
}
void TGIFList::SaveToStream(TStream&) {
  NotBuilt();
}
void TGIFFrame::SaveToStream(TStream&) {
  NotBuilt();
}
void TGIFColorMap::SaveToStream(TStream&) {
  NotBuilt();
}
void TGIFExtension::SaveToStream(TStream&) {
  NotBuilt();
}
void TGIFGraphicControlExtension::SaveToStream(TStream&) {
  NotBuilt();
}
void TGIFApplicationExtension::SaveToStream(TStream&) {
  NotBuilt();
}
void TGIFAppExtNSLoop::SaveSubBlocks(TStream&) {
  NotBuilt();
}
void TGIFTrailer::SaveToStream(TStream&) {
  NotBuilt();
}
