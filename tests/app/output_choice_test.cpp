// The window's output choice: the loop values its start options take, what each choice sets in
// the reversal, and the loop a choice writes with either handoff.
#include "app/core/output_choice.h"

#include <gtest/gtest.h>

#include "app/reverse_fixtures.h"
#include "platform/imaging.h"
#include "support/gif_fixtures.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace {

TEST(OutputChoice, LoopValues) {
  const struct {
    const char* Text;
    bool Valid;
    TLoopChoice Loop;
    int32_t Count;
  } cases[] = {
      {"forever", true, TLoopChoice::Forever, 0},
      {"0", true, TLoopChoice::Forever, 0},
      {"3", true, TLoopChoice::Count, 3},
      {"65535", true, TLoopChoice::Count, 65535},
      {"65536", false, {}, 0},
      {"-1", false, {}, 0},
      {"", false, {}, 0},
      {"3x", false, {}, 0},
      {" 3", false, {}, 0},
      {"Forever", false, {}, 0},
  };
  for (const auto& c : cases) {
    TOutputChoice start;
    start.Faithful = true;
    const std::optional<TOutputChoice> choice = ParseLoopValue(c.Text, start);
    ASSERT_EQ(choice.has_value(), c.Valid) << c.Text;
    if (!choice) continue;
    EXPECT_EQ(choice->Loop, c.Loop) << c.Text;
    EXPECT_EQ(choice->LoopCount, c.Count) << c.Text;
    EXPECT_TRUE(choice->Faithful) << "the rest of the choice stays";
  }
}

// Each choice written by a reversal with the source's loop count (3), with both of the
// window's handoffs: the default mode loops forever unless the choice says otherwise, the faithful
// mode keeps the source's.
TEST(OutputChoice, TheLoopWritten) {
  const struct {
    bool Faithful;
    TLoopChoice Loop;
    int32_t Count;
    int32_t Written;
  } cases[] = {
      {false, TLoopChoice::ModeDefault, 0, 0}, {false, TLoopChoice::AsSource, 0, 3},
      {false, TLoopChoice::Count, 7, 7},       {true, TLoopChoice::ModeDefault, 0, 3},
      {true, TLoopChoice::Forever, 0, 0},      {true, TLoopChoice::Count, 7, 7},
  };
  testsupport::TempDir dir;
  const auto source =
      giffix::WriteFile(dir.path(), "five.gif", giffix::Encode(revtest::FiveFrames()));
  for (const TFrameHandoff handoff : {TFrameHandoff::ScratchPng, TFrameHandoff::InMemory}) {
    for (const auto& c : cases) {
      TReverseOptions options;
      options.Handoff = handoff;
      options.PngEncoderClsid = KestrinePngEncoderClsid;
      options.ScratchFolder = dir.path().string();
      options.LoopOverride = 99;  // replaced by the choice
      TFileReverser reverser(options);
      TOutputChoice choice;
      choice.Faithful = c.Faithful;
      choice.PingPong = true;
      choice.Loop = c.Loop;
      choice.LoopCount = c.Count;
      reverser.SetOutputChoice(choice);
      EXPECT_EQ(reverser.Options().Mode,
                c.Faithful ? TOutputMode::Faithful : TOutputMode::WholeFrames);
      EXPECT_TRUE(reverser.Options().PingPong);
      const TReverseResult r = reverser.ReverseFile(source.string(), dir.path().string(), {});
      ASSERT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
      TGPImage output(r.OutputPath);
      EXPECT_EQ(output.LoopCount(), c.Written) << int(c.Loop) << " faithful " << c.Faithful;
      EXPECT_EQ(output.GetFrameCount(FrameDimensionTime), 8u);  // 2 x 5 - 2
    }
  }
}

}  // namespace
