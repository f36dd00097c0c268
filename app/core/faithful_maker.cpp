#include "app/core/faithful_maker.h"

#include "app/core/faithful_encoder.h"
#include "platform/imaging.h"

namespace {

class TFaithfulMaker : public TEncoderMaker {
 public:
  TFaithfulMaker(TGPImage& Source, TEncodeSetup& Setup, uint32_t SourceFrames,
                 size_t OutputFrames) {
    Name = "the faithful mode";
    const uint32_t width = Setup.ScreenWidth, height = Setup.ScreenHeight;
    Setup.SourceColors = Source.TableColors(256, Setup.MayBeTransparent);
    // The job's own pixels are counted by the job.
    EncodeBytes = TFaithfulEncoder::EncodeBytes(width, height);
    StateBytes = TFaithfulEncoder::StateBytes(Setup);
    SetupBytes =
        Walks(Setup) ? ComposedTransparencyBytes(width, height, SourceFrames, OutputFrames) : 0;
  }

  std::unique_ptr<IFrameEncoder> Make(TGPImage& Source, TEncodeSetup Setup,
                                      const std::vector<uint32_t>& Order) override {
    FaithfulSetup(Source, Setup, Order);
    auto encoder = std::make_unique<TFaithfulEncoder>();
    encoder->Begin(Setup);
    return encoder;
  }
};

}  // namespace

bool Walks(const TEncodeSetup& Setup) {
  return Setup.MayBeTransparent || !Setup.SourceColors.empty();
}

void FaithfulSetup(TGPImage& Source, TEncodeSetup& Setup, const std::vector<uint32_t>& Order) {
  if (Walks(Setup)) {
    // Where frames turn transparent decides the disposals, and which colours the frames draw
    // decides the global table: one forward walk to learn both. The tables' colours may include
    // some no frame shows.
    TComposedTransparency transparency = ComposedTransparency(Source);
    if (Setup.MayBeTransparent) {
      Setup.ClearBounds = ClearBounds(transparency, Order);
      Setup.TransparentPixels = std::move(transparency.Pixels);
    }
    if (!transparency.Colors.empty())
      Setup.SourceColors = RankColors(transparency, Order, Setup.UnchangedDrawingAll);
    Setup.FirstColors = transparency.LastColors;
  } else if (Source.SelectActiveFrame(FrameDimensionTime, Order[0]) == Ok) {
    // The walk starts there anyway.
    Setup.FirstColors =
        FrameColors(Source.FrameBits(), size_t(Setup.ScreenWidth) * Setup.ScreenHeight);
  }
}

std::unique_ptr<TEncoderMaker> MakeFaithfulEncoderMaker(TGPImage& Source, TEncodeSetup& Setup,
                                                        uint32_t SourceFrames,
                                                        size_t OutputFrames) {
  return std::make_unique<TFaithfulMaker>(Source, Setup, SourceFrames, OutputFrames);
}
