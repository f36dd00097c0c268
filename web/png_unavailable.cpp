// The browser build has no libpng: nothing there saves or reads a PNG (the reversal over bytes
// takes its frames from memory). These stand in for platform/png.cpp and fail if ever called.
#include "platform/png.h"

#include "platform/streams.h"

namespace {
[[noreturn]] void NoPng() {
  throw EInvalidGraphicOperation("PNG pictures are not available in this build");
}
}  // namespace

TPngImage::TPngImage() = default;
TPngImage::~TPngImage() = default;
void TPngImage::SetWidth(int) {
  NoPng();
}
void TPngImage::SetHeight(int) {
  NoPng();
}
void TPngImage::LoadFromStream(TStream&) {
  NoPng();
}
void TPngImage::LoadFromFile(const std::string&) {
  NoPng();
}
void TPngImage::SaveToStream(TStream&) {
  NoPng();
}
void TPngImage::Assign(TPersistent*) {
  NoPng();
}
void TPngImage::AssignTo(TPersistent*) {
  NoPng();
}
std::vector<uint8_t> TPngImage::RGBAPixels() const {
  NoPng();
}
void SavePngBGRA32(TStream&, uint32_t, uint32_t, const uint8_t*, int) {
  NoPng();
}
bool PngEqualsBGRA32(TStream&, uint32_t, uint32_t, const uint8_t*) {
  NoPng();
}
bool PngEqualsBGRA32WithLibpng(TStream&, uint32_t, uint32_t, const uint8_t*) {
  NoPng();
}
TPicture::TPicture() = default;
TPicture::~TPicture() = default;
void TPicture::LoadFromFile(const std::string&) {
  NoPng();
}
