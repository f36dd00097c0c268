// The walk in any order over a forward-only source: frames as the source composes them going
// forward, in the memory the plan takes, with the compositions its estimate says, with and
// without saved states.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/apng_reader.h"
#include "platform/replay_walk.h"
#include "support/apng_fixtures.h"

namespace {

using testsupport::MakeApng;
using testsupport::SolidFrame;
using testsupport::TApngFixture;
using testsupport::TApngFrameFixture;

// With a 32 x 24 canvas, each frame's bitmap is 32 * 24 * 4 = 3072 bytes. The cases below measure
// Room in units of that frame.
constexpr uint32_t kW = 32, kH = 24, kFrames = 40;
// BackwardWalkPixels is expected to equal the compositions times this floor. So each composition
// of a 768-pixel canvas counts as 16384 pixels.
constexpr uint64_t kFloor = 16384;  // a composition's pixels as the work limit counts them

// Frames of every dispose and blend operation over regions that move and overlap.
std::vector<uint8_t> Animation(uint32_t Frames = kFrames) {
  // Frame 0 is a solid frame over the whole canvas, so every later frame composes over defined
  // pixels.
  TApngFixture fixture;
  fixture.Width = kW;
  fixture.Height = kH;
  fixture.Frames.push_back(SolidFrame(kW, kH, 0xFF204060));
  for (uint32_t i = 1; i < Frames; ++i) {
    // Width runs 3..9 and height 2..6, so kW - w and kH - h stay positive and the offsets keep
    // each region on the canvas. For example, i = 8 gives a 4 x 5 region at x = 40 % 28 = 12, y =
    // 24 % 19 = 5.
    const uint32_t w = 3 + i % 7, h = 2 + i % 5;
    TApngFrameFixture f = SolidFrame(w, h, 0, (i * 5) % (kW - w), (i * 3) % (kH - h));
    // Every fourth frame has alpha 0x80, so blending has half-transparent pixels to mix. The
    // others are opaque, and the colour varies with both the frame and the pixel.
    for (size_t p = 0; p < f.Pixels.size(); ++p)
      f.Pixels[p] = (i % 4 == 0 ? 0x80000000u : 0xFF000000u) | (i * 0x0B1D2F + uint32_t(p) * 7);
    // Dispose cycles 0, 1, 2 and blend flips every three frames, so all six pairs occur within
    // frames 1..6 and repeat after that.
    f.Dispose = uint8_t(i % 3);
    f.Blend = uint8_t((i / 3) % 2);
    fixture.Frames.push_back(f);
  }
  return MakeApng(fixture);
}

// Copies Width * Height 32-bit pixels of the current frame, so a frame must have been selected for
// FrameBits to point at.
std::vector<uint32_t> Pixels(const IFrameSource& S) {
  std::vector<uint32_t> out(size_t(S.Width()) * S.Height());
  std::memcpy(out.data(), S.FrameBits(), out.size() * 4);
  return out;
}

// A reader that fails the test when asked for anything but the next frame, the current one or a
// restart (or the frame after a restored state).
class TForwardOnly : public IFrameSource {
 public:
  explicit TForwardOnly(std::unique_ptr<TApngReader> Reader) : FReader(std::move(Reader)) {}
  const TAnimationFacts& Facts() const override { return FReader->Facts(); }
  uint32_t FrameCount() const override { return FReader->FrameCount(); }
  uint32_t Width() const override { return FReader->Width(); }
  uint32_t Height() const override { return FReader->Height(); }
  std::vector<TFrameDuration> Durations() const override { return FReader->Durations(); }
  int32_t LoopCount() const override { return FReader->LoopCount(); }
  TFailure Select(uint32_t Index) override {
    // Index 0 is a restart, FAt is the current frame again and FAt + 1 is the next one. Any other
    // index records a failure but is still passed to the reader.
    if (!(Index == 0 || int64_t(Index) == FAt || int64_t(Index) == FAt + 1))
      ADD_FAILURE() << "asked for frame " << Index << " after " << FAt;
    // FAt moves to the asked index before the reader answers, even when the reader then fails.
    FAt = Index;
    return FReader->Select(Index);
  }
  const uint8_t* FrameBits() const override { return FReader->FrameBits(); }
  TPixelRect ChangedArea() const override { return FReader->ChangedArea(); }
  int64_t MemoryBudget() const override { return FReader->MemoryBudget(); }
  // Counts the reader's compositions, which the tests use to measure how much replaying a walk
  // did.
  uint64_t Compositions() const { return FReader->CompositionCount(); }

 protected:
  std::unique_ptr<TApngReader> FReader;
  // The last asked index. It is signed, so FAt + 1 cannot wrap, and it starts at 0 to match a
  // reader rewound to frame 0.
  int64_t FAt = 0;
};

// The saved state carries FAt ahead of the reader's own state. After a restore, the forward-only
// check therefore accepts the frame after the restored one.
class TForwardWithState final : public TForwardOnly, public IForwardState {
 public:
  using TForwardOnly::TForwardOnly;
  // The first 8 bytes hold FAt, and the reader's state follows at offset 8.
  size_t StateBytes() const override { return 8 + FReader->StateBytes(); }
  void SaveState(uint8_t* Buffer) const override {
    std::memcpy(Buffer, &FAt, 8);
    FReader->SaveState(Buffer + 8);
  }
  void RestoreState(const uint8_t* Buffer) override {
    std::memcpy(&FAt, Buffer, 8);
    FReader->RestoreState(Buffer + 8);
  }
};

// Members are destroyed in reverse order, so Walk, which charges Budget, goes before Budget. The
// 2^40 limit lets loading never refuse, and Make then lowers it.
struct TSetup {
  TMemoryBudget Budget{int64_t(1) << 40};
  // This points into the walk's source and does not own it.
  TForwardOnly* Inner = nullptr;
  std::unique_ptr<TReplayWalk> Walk;
  // Index k holds frame k's pixels.
  std::vector<std::vector<uint32_t>> Reference;  // the frames composed going forward
};

// The walk over the animation with Room bytes for its plan beyond what the reader holds.
void Make(TSetup& S, bool WithState, int64_t Room, const std::vector<uint8_t>& Bytes) {
  TApngReader::TLimits limits;
  limits.SharedBudget = &S.Budget;
  auto reader = std::make_unique<TApngReader>(limits);
  // A false failure means the load succeeded. From here on the reader charges S.Budget.
  ASSERT_FALSE(reader->LoadMemory(Bytes.data(), Bytes.size()));
  // The reference frames come from the reader itself selecting 0, 1, 2, ... in order, the one walk
  // a forward-only source always supports.
  for (uint32_t i = 0; i < reader->FrameCount(); ++i) {
    ASSERT_FALSE(reader->Select(i));
    S.Reference.push_back(Pixels(*reader));
  }
  // Rewinds the reader so that its position agrees with the wrapper's FAt of 0.
  ASSERT_FALSE(reader->Select(0));
  std::unique_ptr<TForwardOnly> inner = WithState
                                            ? std::make_unique<TForwardWithState>(std::move(reader))
                                            : std::make_unique<TForwardOnly>(std::move(reader));
  S.Inner = inner.get();
  // For each frame the walk holds a TPixelRect plus one byte whatever its room. This sum is the
  // walk's fixed charge.
  const int64_t boxes = int64_t(inner->FrameCount()) * (int64_t(sizeof(TPixelRect)) + 1);
  // The limit is the reader's present use, plus the fixed charge, plus Room, so the walk's plan
  // can take exactly Room bytes.
  S.Budget.SetLimit(S.Budget.InUse() + boxes + Room);
  S.Walk = std::make_unique<TReplayWalk>(std::move(inner), S.Budget, false);
}

// Selects Index and checks its pixels and that its changed area covers what differs from Before.
void Check(TSetup& S, uint32_t Index, std::vector<uint32_t>& Before) {
  // Select returns a failure that tests false on success.
  ASSERT_FALSE(S.Walk->Select(Index)) << Index;
  const std::vector<uint32_t> now = Pixels(*S.Walk);
  ASSERT_EQ(now, S.Reference[Index]) << "frame " << Index;
  const TPixelRect box = S.Walk->ChangedArea();
  // The box is half-open, [Left, Right) by [Top, Bottom). Every pixel outside it must equal the
  // frame shown before, and the first call, with Before empty, skips this.
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const bool inside = x >= box.Left && x < box.Right && y >= box.Top && y < box.Bottom;
      if (!inside && !Before.empty()) {
        ASSERT_EQ(now[y * kW + x], Before[y * kW + x])
            << "frame " << Index << " at " << x << "," << y << " outside its changed area";
      }
    }
  // The next check then compares against this frame.
  Before = now;
}

TEST(ReplayWalk, WalksBackwardsAndAnywhereWithinItsRoom) {
  const std::vector<uint8_t> bytes = Animation();
  // A frame is 3072 bytes. The "room for two" case gives 2 * (3072 + 16) = 6176 bytes.
  const int64_t frame = kW * kH * 4, state = frame + 16;
  struct TCase {
    const char* Name;
    bool WithState;
    int64_t Room;
    uint64_t MostCompositions;  // of the walk back after the walk to the last frame
  };
  // The bounds follow from the room. Keeping every frame needs no compositions. With no room,
  // frame i is replayed from the start with i + 1 compositions, 1 + ... + 40 = 820 in all. The
  // other bounds are 140, 60 and 320.
  const TCase cases[] = {
      {"every frame kept", false, kFrames * frame, 0},
      {"saved states, room for a few frames", true, 10 * frame, 3 * kFrames / 2},
      {"saved states, room for two", true, 2 * state, kFrames * kFrames / 5},
      {"no saved states, room for a few frames", false, 8 * frame,
       kFrames * kFrames / 16 + kFrames},
      {"no saved states, no room", false, 0, kFrames * (kFrames + 1) / 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSetup s;
    Make(s, c.WithState, c.Room, bytes);
    ASSERT_TRUE(s.Walk);
    // The charge beyond the fixed boxes must fit within Room.
    EXPECT_LE(s.Walk->Charged() - int64_t(kFrames) * int64_t(sizeof(TPixelRect) + 1), c.Room);
    EXPECT_LE(s.Budget.InUse(), s.Budget.Limit());

    // Prepare runs before the walk, and an empty PrepareFailure means the forward pass to the last
    // frame succeeded.
    s.Walk->PrepareBackwardWalk();
    ASSERT_FALSE(s.Walk->PrepareFailure());
    // The estimate is taken before walking and compared with the compositions actually counted
    // afterwards.
    const uint64_t predicted = s.Walk->BackwardWalkPixels();
    const uint64_t before = s.Inner->Compositions();
    std::vector<uint32_t> shown;
    // The post-decrement visits 39 down to 0.
    for (uint32_t i = kFrames; i-- > 0;) Check(s, i, shown);
    const uint64_t composed = s.Inner->Compositions() - before;
    EXPECT_EQ(predicted, composed * kFloor) << "the estimate says what the walk composes";
    EXPECT_LE(composed, c.MostCompositions);

    // A fixed seed makes the 60 random selections repeatable. A forward pass then follows, and
    // both check random access after the backward walk.
    std::mt19937 random(7);
    for (int k = 0; k < 60; ++k) Check(s, uint32_t(random() % kFrames), shown);
    for (uint32_t i = 0; i < kFrames; ++i) Check(s, i, shown);
    EXPECT_LE(s.Budget.InUse(), s.Budget.Limit());
  }
}

TEST(ReplayWalk, GivesItsMemoryBackAndWalksOn) {
  for (bool withState : {false, true}) {
    SCOPED_TRACE(withState ? "saved states" : "no saved states");
    TSetup s;
    // Twelve frames' worth of room, which is fewer than the 40 frames.
    Make(s, withState, int64_t(12) * kW * kH * 4, Animation());
    const int64_t boxes = int64_t(kFrames) * int64_t(sizeof(TPixelRect) + 1);
    s.Walk->PrepareBackwardWalk();
    std::vector<uint32_t> shown;
    // Walks frames 39 down to 30 with the plan's memory in place.
    for (uint32_t i = kFrames; i-- > 30;) Check(s, i, shown);
    EXPECT_GT(s.Walk->Charged(), boxes);
    // Dropping returns the charge to exactly the fixed boxes while frame 30 stays selected.
    s.Walk->DropWalkMemory();
    EXPECT_EQ(s.Walk->Charged(), boxes);
    EXPECT_EQ(Pixels(*s.Walk), s.Reference[30]) << "the current frame stays";
    // Frames 29 down to 20 must still come out right without any plan memory.
    for (uint32_t i = 30; i-- > 20;) Check(s, i, shown);
    // Planning takes memory again without changing the current frame, 20.
    s.Walk->PlanWalkMemory();
    EXPECT_GT(s.Walk->Charged(), boxes);
    EXPECT_EQ(Pixels(*s.Walk), s.Reference[20]);
    for (uint32_t i = 20; i-- > 0;) Check(s, i, shown);
  }
}

TEST(ReplayWalk, TheBudgetForTheWholeWalkKeepsEveryFrame) {
  TSetup s;
  // With Room 0 the plan keeps no segment of frames.
  Make(s, true, 0, Animation());
  EXPECT_EQ(s.Walk->SegmentFrames(), 0u);
  // Raising the limit to the walk's own whole-walk figure lets PlanWalkMemory keep all 40 frames.
  // There are then no checkpoints and the backward walk composes nothing.
  s.Budget.SetLimit(s.Walk->BudgetForWholeWalk());
  s.Walk->PlanWalkMemory();
  EXPECT_EQ(s.Walk->SegmentFrames(), kFrames);
  EXPECT_EQ(s.Walk->CheckpointInterval(), 0u);
  s.Walk->PrepareBackwardWalk();
  EXPECT_EQ(s.Walk->BackwardWalkPixels(), 0u);
}

TEST(ReplayWalk, SavedStatesCostLessThanReplaysFromTheStart) {
  // 200 frames with 20 frames of room.
  const std::vector<uint8_t> bytes = Animation(200);
  uint64_t pixels[2];
  for (bool withState : {false, true}) {
    TSetup s;
    Make(s, withState, int64_t(20) * kW * kH * 4, bytes);
    s.Walk->PrepareBackwardWalk();
    // The bool indexes the array: 0 without saved states, 1 with them.
    pixels[withState] = s.Walk->BackwardWalkPixels();
  }
  // With saved states the estimate must be under a third of the estimate from replays from the
  // start.
  EXPECT_LT(pixels[1] * 3, pixels[0]);
}

TEST(ReplayWalk, AFrameTheSourceCannotComposeFailsAndTheOthersStillCome) {
  std::vector<testsupport::TPngChunk> chunks = testsupport::SplitPng(Animation(10));
  int fdat = 0;
  // Counts fdAT chunks and cuts the data of the fifth to 8 bytes.
  for (auto& c : chunks)
    if (c.Type == "fdAT" && ++fdat == 5) c.Data.resize(8);  // frame 6's data cut short
  const std::vector<uint8_t> bytes = testsupport::JoinPng(chunks);
  // The walk charges the reader's own budget, which lives as long as the reader inside it.
  auto reader = std::make_unique<TApngReader>();
  ASSERT_FALSE(reader->LoadMemory(bytes.data(), bytes.size()));
  // The reference is taken before the reader is moved into the walk.
  TMemoryBudget& budget = reader->Budget();
  TReplayWalk walk(std::move(reader), budget, false);
  walk.PrepareBackwardWalk();
  // Prepare walks forward, meets the cut frame and records it as Damaged, with a cause naming
  // frame 6.
  EXPECT_EQ(walk.PrepareFailure().Kind, TFailureKind::Damaged);
  EXPECT_NE(walk.PrepareFailure().Cause.find("frame 6"), std::string::npos)
      << walk.PrepareFailure().Cause;
  // After the failed prepare no frame is selected.
  EXPECT_EQ(walk.FrameBits(), nullptr);
  // Frames 0 to 4 lie before the damage and still select. Frame 7 lies past it and fails.
  for (uint32_t i = 5; i-- > 0;) EXPECT_FALSE(walk.Select(i)) << i;
  EXPECT_TRUE(walk.Select(7));
}

}  // namespace
