/*
 * The faithful mode's encoder maker reads the source's table colours once and sizes the encoder's
 * per-frame, state and setup-walk memory from them. Make completes a copy of those facts with
 * FaithfulSetup for the chosen frame order and returns an encoder already begun. FaithfulSetup
 * either walks the source forward once or selects only the first output frame to read its colours.
 */
#include "app/core/faithful/faithful_maker.h"

#include "app/core/faithful/faithful_encoder.h"
#include "app/core/faithful/setup_walk.h"
#include "platform/frame_source.h"

namespace {

class TFaithfulMaker : public TEncoderMaker {
 public:
  TFaithfulMaker(IFrameSource& Source, const TEncodeSetup& Setup, uint32_t SourceFrames,
                 size_t OutputFrames)
      : FFacts(SourceFacts(Source)) {
    Name = "the faithful mode";
    const uint32_t width = Setup.ScreenWidth, height = Setup.ScreenHeight;
    // The job's own pixels are counted by the job.
    EncodeBytes = TFaithfulEncoder::EncodeBytes(width, height);
    StateBytes = TFaithfulEncoder::StateBytes(Setup, FFacts);
    // Memory for the setup walk is counted only when FaithfulSetup will run it.
    SetupBytes = NeedsSetupWalk(FFacts)
                     ? ComposedTransparencyBytes(width, height, SourceFrames, OutputFrames)
                     : 0;
  }

  std::unique_ptr<IFrameEncoder> Make(IFrameSource& Source, TEncodeSetup Setup,
                                      const std::vector<uint32_t>& Order) override {
    TFaithfulSetup faithful = FFacts;
    FaithfulSetup(Source, Setup, faithful, Order);
    auto encoder = std::make_unique<TFaithfulEncoder>(std::move(faithful));
    encoder->Begin(Setup);
    return encoder;
  }

 private:
  const TFaithfulSetup FFacts;
};

}  // namespace

TFaithfulSetup SourceFacts(IFrameSource& Source) {
  TFaithfulSetup facts;
  // At most 256 colours are asked for; the list comes back empty when there are more, and
  // MayBeTransparent is set alongside.
  facts.SourceColors = Source.TableColors(256, facts.MayBeTransparent);
  return facts;
}

bool NeedsSetupWalk(const TFaithfulSetup& Faithful) {
  return Faithful.MayBeTransparent || !Faithful.SourceColors.empty();
}

void FaithfulSetup(IFrameSource& Source, const TEncodeSetup& Setup, TFaithfulSetup& Faithful,
                   const std::vector<uint32_t>& Order) {
  if (NeedsSetupWalk(Faithful)) {
    // Where frames turn transparent decides the disposals, and which colours the frames draw
    // decides the global table: one forward walk to learn both. The tables' colours may include
    // some no frame shows.
    TComposedTransparency transparency = ComposedTransparency(Source);
    if (Faithful.MayBeTransparent) {
      // Disposal facts are kept only when the source may be transparent; otherwise the walk's
      // pixel map is dropped.
      Faithful.ClearBounds = ClearBounds(transparency, Order);
      Faithful.TransparentPixels = std::move(transparency.Pixels);
    }
    if (!transparency.Colors.empty())
      Faithful.SourceColors = RankColors(transparency, Order, Faithful.UnchangedDrawingAll);
    Faithful.FirstColors = transparency.LastColors;
  } else if (!Source.Select(Order[0])) {
    // The walk starts there anyway.
    Faithful.FirstColors =
        FrameColors(Source.FrameBits(), size_t(Setup.ScreenWidth) * Setup.ScreenHeight);
  }
}

std::unique_ptr<TEncoderMaker> MakeFaithfulEncoderMaker(IFrameSource& Source,
                                                        const TEncodeSetup& Setup,
                                                        uint32_t SourceFrames,
                                                        size_t OutputFrames) {
  return std::make_unique<TFaithfulMaker>(Source, Setup, SourceFrames, OutputFrames);
}
