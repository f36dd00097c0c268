/*
 * Builds the WebP or APNG maker for a reversal when the build has other formats, and otherwise
 * always returns null. Each maker's constructor fills its settings with the durations of Order
 * divided by Speed and states its memory needs. Make moves those settings into a new encoder and
 * calls Begin. Because the settings are moved out, each maker's Make is meant to run once.
 */
#include "app/core/other_format_makers.h"

#include "app/core/frame_timing.h"

#if KESTRINE_OTHER_FORMATS
#include "app/core/apng_encoder.h"
#include "app/core/webp_encoder.h"
#include "platform/system.h"

namespace {

class TWebPMaker : public TEncoderMaker {
 public:
  TWebPMaker(IFrameSource& Source, const std::vector<uint32_t>& Order, double Speed) {
    Name = "the WebP output";
    StateBytes = TWebPEncoder::StateBytes(Source.Width(), Source.Height());
    const TAnimationFacts& facts = Source.Facts();
    const bool webp = facts.Format == TAnimationFormat::WebP;
    FSettings.Durations = OutputDurations(Source.Durations(), Order, Speed);
    // A GIF's or an APNG's frames are exact colours: lossless keeps them; a lossy WebP source
    // stays lossy.
    FSettings.Lossless = !webp || facts.WebPLossless;
    // Only a WebP source has a background to keep; other sources leave the settings' default.
    if (webp) FSettings.Background = facts.WebPBackground;
  }
  std::unique_ptr<IFrameEncoder> Make(IFrameSource&, TEncodeSetup Setup,
                                      const std::vector<uint32_t>&) override {
    // The settings are moved into the encoder, so a second Make on this maker would see moved-from
    // settings.
    auto encoder = std::make_unique<TWebPEncoder>(std::move(FSettings));
    encoder->Begin(Setup);
    return encoder;
  }

 private:
  TWebPSettings FSettings;
};

class TApngMaker : public TEncoderMaker {
 public:
  TApngMaker(IFrameSource& Source, const std::vector<uint32_t>& Order, double Speed) {
    Name = "the APNG output";
    StateBytes = TApngEncoder::StateBytes(Source.Width(), Source.Height());
    EncodeBytes = TApngEncoder::EncodeBytes(Source.Width(), Source.Height());
    FSettings.Width = Source.Width();
    FSettings.Height = Source.Height();
    FSettings.Durations = OutputDurations(Source.Durations(), Order, Speed);
  }
  std::unique_ptr<IFrameEncoder> Make(IFrameSource& Source, TEncodeSetup Setup,
                                      const std::vector<uint32_t>& Order) override {
    // One walk forward finds the smallest storage that keeps every pixel.
    FSettings.Colors = PlanApngColors(Source, Order);
    // When colour planning reports a failure, Make throws with that text and builds no encoder.
    if (FSettings.Colors.Failure) throw Exception(FSettings.Colors.Failure);
    // The loop count is taken here because the setup first reaches the maker in Make, not in its
    // constructor.
    FSettings.LoopCount = Setup.LoopCount;
    auto encoder = std::make_unique<TApngEncoder>(std::move(FSettings));
    encoder->Begin(Setup);
    return encoder;
  }

 private:
  TApngSettings FSettings;
};

}  // namespace

std::unique_ptr<TEncoderMaker> MakeOtherFormatMaker(TAnimationFormat Output, IFrameSource& Source,
                                                    const std::vector<uint32_t>& Order,
                                                    double Speed) {
  switch (Output) {
    case TAnimationFormat::WebP:
      return std::make_unique<TWebPMaker>(Source, Order, Speed);
    // A Png output means the animated APNG writer.
    case TAnimationFormat::Png:
      return std::make_unique<TApngMaker>(Source, Order, Speed);
    // Every other output format gets no maker from this factory.
    default:
      return nullptr;
  }
}

#else

// Built without the other formats, the factory returns null for every format.
std::unique_ptr<TEncoderMaker> MakeOtherFormatMaker(TAnimationFormat, IFrameSource&,
                                                    const std::vector<uint32_t>&, double) {
  return nullptr;
}

#endif
