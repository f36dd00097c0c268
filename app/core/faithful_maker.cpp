#include "app/core/faithful_maker.h"

#include "app/core/faithful_encoder.h"
#include "app/core/whole_frame_encoder.h"
#include "platform/imaging.h"

namespace {

class TFaithfulMaker : public TEncoderMaker {
 public:
  TFaithfulMaker(TGPImage& Source, TEncodeSetup& Setup, uint32_t SourceFrames,
                 size_t OutputFrames) {
    Name = "the faithful mode";
    const uint32_t width = Setup.ScreenWidth, height = Setup.ScreenHeight;
    Setup.SourceColors = Source.TableColors(256, Setup.MayBeTransparent);
    // The job's own pixels are counted by the job; the encoding tries a few layouts at once.
    EncodeBytes = TWholeFrameEncoder::EncodeBytes(width, height) * 2;
    StateBytes = TFaithfulEncoder::StateBytes(Setup);
    SetupBytes = Setup.MayBeTransparent
                     ? ComposedTransparencyBytes(width, height, SourceFrames, OutputFrames)
                     : 0;
  }

  std::unique_ptr<IFrameEncoder> Make(TGPImage& Source, TEncodeSetup Setup,
                                      const std::vector<uint32_t>& Order) override {
    if (Setup.MayBeTransparent) {
      // Where frames turn transparent decides the disposals: one forward walk to learn it.
      TComposedTransparency transparency = ComposedTransparency(Source);
      Setup.ClearBounds = ClearBounds(transparency, Order);
      Setup.TransparentPixels = std::move(transparency.Pixels);
      if (!transparency.Colors.empty()) Setup.SourceColors = transparency.Colors;
      Setup.FirstColors = transparency.LastColors;
    } else if (Setup.SourceColors.empty() &&
               Source.SelectActiveFrame(FrameDimensionTime, Order[0]) == Ok) {
      // The walk starts there anyway.
      Setup.FirstColors =
          FrameColors(Source.FrameBits(), size_t(Setup.ScreenWidth) * Setup.ScreenHeight);
    }
    auto encoder = std::make_unique<TFaithfulEncoder>();
    encoder->Begin(Setup);
    return encoder;
  }
};

}  // namespace

std::unique_ptr<TEncoderMaker> MakeFaithfulEncoderMaker(TGPImage& Source, TEncodeSetup& Setup,
                                                        uint32_t SourceFrames,
                                                        size_t OutputFrames) {
  return std::make_unique<TFaithfulMaker>(Source, Setup, SourceFrames, OutputFrames);
}
