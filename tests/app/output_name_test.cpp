/*
 * Checks how ReverseFileName names a reversal's output. It puts "Reverse-" before the source's
 * file name, which stays whole when no format is asked or the asked one matches the source's.
 * Otherwise the last extension becomes the asked format's, or is added when the name has none, as
 * with "noext" and ".gif".
 */
#include "app/core/output_name.h"

#include <gtest/gtest.h>

namespace {

using F = TAnimationFormat;

TEST(OutputName, SameFormatKeepsTheNameAnotherTakesItsExtension) {
  struct {
    const char* Source;
    // From is the source's detected format, empty when the source is unreadable; an empty Into
    // keeps the source's format.
    std::optional<F> From, Into;
    const char* Name;
  } cases[] = {
      {"/in/clip.gif", F::Gif, std::nullopt, "Reverse-clip.gif"},
      {"/in/clip.gif", std::nullopt, std::nullopt, "Reverse-clip.gif"},
      {"/in/clip.gif", F::Gif, F::Gif, "Reverse-clip.gif"},
      {"/in/sticker.webp", F::WebP, F::WebP, "Reverse-sticker.webp"},
      {"/in/clip.gif", F::Gif, F::WebP, "Reverse-clip.webp"},
      {"/in/a.b.apng", F::Png, F::Gif, "Reverse-a.b.gif"},
      {"/in/a.apng", F::Png, F::Png, "Reverse-a.apng"},  // the source's own name kept
      {"/in/noext", F::Gif, F::Png, "Reverse-noext.png"},
      {"/in/.gif", F::Gif, F::WebP, "Reverse-.gif.webp"},
      // An unreadable source: its format unknown, the output named for the format asked.
      {"/in/missing.gif", std::nullopt, F::WebP, "Reverse-missing.webp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReverseFileName(c.Source, c.From, c.Into), c.Name) << c.Source;
}

}  // namespace
