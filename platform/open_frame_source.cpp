#include "platform/open_frame_source.h"

#include <functional>

#include "platform/animation_format.h"
#include "platform/gif_source.h"

#if KESTRINE_OTHER_FORMATS
#include "platform/apng_reader.h"
#include "platform/replay_walk.h"
#include "platform/webp_reader.h"
#endif

namespace {

// Opens a source of type T (its TLimits the same fields as TSourceLimits) with Load.
template <typename T>
std::pair<std::unique_ptr<T>, TFailure> Load(const TSourceLimits& Limits,
                                             const std::function<TFailure(T&)>& Read) {
  auto source = std::make_unique<T>(
      typename T::TLimits{Limits.MemoryBudget, Limits.SharedBudget, Limits.MaxPixels});
  TFailure failure = Read(*source);
  if (failure) source.reset();
  return {std::move(source), std::move(failure)};
}

TOpenedSource OpenGif(const TSourceLimits& Limits,
                      const std::function<TFailure(TGifFrameSource&)>& Read, bool OtherKind) {
  auto gif = std::make_unique<TGifFrameSource>(Limits);
  TOpenedSource opened;
  opened.Failure = Read(*gif);
  if (!opened.Failure)
    opened.Source = std::move(gif);
  else if (OtherKind && opened.Failure.Cause == "not a GIF file" && KESTRINE_OTHER_FORMATS)
    opened.Failure.Cause = "not a GIF, APNG or WebP file";
  return opened;
}

#if KESTRINE_OTHER_FORMATS
// A forward-only reader, walked backwards in the budget it charges.
template <typename T>
TOpenedSource OpenWalked(const TSourceLimits& Limits, const std::function<TFailure(T&)>& Read) {
  auto [reader, failure] = Load<T>(Limits, Read);
  if (failure) return {nullptr, std::move(failure)};
  TMemoryBudget& budget = reader->Budget();
  return {std::make_unique<TReplayWalk>(std::move(reader), budget, Limits.SharedBudget != nullptr),
          {}};
}
#endif

TFailure StillImage(TFileKind Kind) {
  return {TFailureKind::StillImage,
          0,
          {},
          {},
          {},
          Kind == TFileKind::StillPng ? "a still PNG image, not an animation"
                                      : "a still WebP image, not an animation"};
}

// The failure of a kind this build does not read (the web build's PNGs and WebPs).
[[maybe_unused]] TFailure NotRead(TFileKind Kind) {
  return {TFailureKind::NotGif,
          0,
          {},
          {},
          {},
          std::string(Kind == TFileKind::AnimatedPng ? "an animated PNG" : "an animated WebP") +
              ": this page reverses GIF files; kestrine-cli and the desktop program reverse it"};
}

// The source of a file of Kind, its reader's load done by Read (a callable taking any reader).
template <typename TRead>
TOpenedSource Open(TFileKind Kind, const TSourceLimits& Limits, TRead&& Read) {
  switch (Kind) {
    case TFileKind::StillPng:
    case TFileKind::StillWebP:
      return {nullptr, StillImage(Kind)};
#if KESTRINE_OTHER_FORMATS
    case TFileKind::AnimatedPng:
      return OpenWalked<TApngReader>(Limits, Read);
    case TFileKind::AnimatedWebP:
      return OpenWalked<TWebPReader>(Limits, Read);
#else
    case TFileKind::AnimatedPng:
    case TFileKind::AnimatedWebP:
      return {nullptr, NotRead(Kind)};
#endif
    default:
      // A GIF, or what the GIF decoder has words for: missing, unreadable, not a GIF.
      return OpenGif(Limits, Read, Kind == TFileKind::Other);
  }
}

}  // namespace

TOpenedSource OpenFrameSource(const std::string& FileName, const TSourceLimits& Limits) {
  return Open(KindOfFile(FileName), Limits,
              [&](auto& Reader) { return Reader.LoadFile(FileName); });
}

TOpenedSource OpenFrameSource(std::vector<uint8_t>&& Bytes, const TSourceLimits& Limits) {
  const TFileKind kind = KindOfBytes(Bytes.data(), Bytes.size());
  return Open(kind, Limits, [&](auto& Reader) { return Reader.LoadBytes(std::move(Bytes)); });
}
