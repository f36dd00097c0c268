// Screen recordings whose frames cover the screen and leave the unchanged pixels transparent, on
// which the backward walk's plan once went by the frames' rectangles and refused them at any
// budget: they convert at default settings in the page's engine (the bytes reversal) in both
// modes and in the window's (the scratch PNG round trip).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/reverse_bytes.h"
#include "app/core/reverse_file.h"
#include "platform/imaging.h"
#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(ScreenCorpus, RecordingsOfWholeScreenFramesConvertAtDefaultSettings) {
  KESTRINE_REQUIRE_CORPUS();
  // The second, 3190 x 1392, in the page's default mode only: it takes long under the sanitizers.
  for (const char* name : {"lsp-mode__clojure-rename.gif", "lsp-ui__lsp-ui-doc.gif"}) {
    SCOPED_TRACE(name);
    const bool all = name[4] == 'm';
    const fs::path source = fs::path(KESTRINE_CORPUS_DIR) / "screen" / name;
    if (!fs::exists(source)) GTEST_SKIP() << source << " is missing";
    for (const TOutputMode mode : {TOutputMode::WholeFrames, TOutputMode::Faithful}) {
      if (!all && mode == TOutputMode::Faithful) continue;
      TBytesOptions o;
      o.Mode = mode;
      const TBytesResult r = ReverseBytes(revtest::ReadBytes(source), name, o);
      EXPECT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
    }
    if (!all) continue;
    testsupport::TempDir out;
    TReverseOptions window;
    window.Handoff = TFrameHandoff::ScratchPng;
    window.PngEncoderClsid = KestrinePngEncoderClsid;
    const TReverseResult r =
        TFileReverser(window).ReverseFile(source.string(), out.path().string(), {});
    EXPECT_EQ(r.Outcome, TReverseOutcome::Converted) << r.Error();
  }
}

}  // namespace
