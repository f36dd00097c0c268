#include "platform/open_frame_source.h"

#include <functional>

#include "platform/gif_source.h"

namespace {

TOpenedSource OpenGif(const TSourceLimits& Limits,
                      const std::function<TFailure(TGifFrameSource&)>& Load) {
  auto gif = std::make_unique<TGifFrameSource>(Limits);
  TOpenedSource opened;
  opened.Failure = Load(*gif);
  if (!opened.Failure) opened.Source = std::move(gif);
  return opened;
}

}  // namespace

TOpenedSource OpenFrameSource(const std::string& FileName, const TSourceLimits& Limits) {
  return OpenGif(Limits, [&](TGifFrameSource& Gif) { return Gif.LoadFile(FileName); });
}

TOpenedSource OpenFrameSource(std::vector<uint8_t>&& Bytes, const TSourceLimits& Limits) {
  return OpenGif(Limits, [&](TGifFrameSource& Gif) { return Gif.LoadBytes(std::move(Bytes)); });
}
