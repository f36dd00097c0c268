#include "app/core/file_intake.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A folder of sources as a user might drop it: GIFs in mixed case, other files, a hidden GIF, a
// sub-folder with GIFs of its own, a link to a GIF and a folder named like a GIF.
class FileIntake : public testing::Test {
 protected:
  // A folder of its own: the tests run at once, in other processes.
  testsupport::TempDir Temp;
  fs::path Dir = Temp.path() / "file_intake";

  void SetUp() override {
    fs::create_directories(Dir / "gifs" / "sub");
    fs::create_directories(Dir / "gifs" / "folder.gif");
    fs::create_directories(Dir / "empty");
    for (const char* name : {"gifs/b.gif", "gifs/A.GIF", "gifs/c.Gif", "gifs/notes.txt",
                             "gifs/.hidden.gif", "gifs/sub/deep.gif", "gifs/gif", "loose.txt",
                             "gifs/frame10.gif", "gifs/frame2.gif", "gifs/frame02.gif"}) {
      std::ofstream(Dir / name) << "GIF89a";
    }
    fs::create_symlink(Dir / "gifs" / "b.gif", Dir / "gifs" / "link.gif");
  }

  std::string P(const std::string& Relative) const { return (Dir / Relative).string(); }
};

TEST_F(FileIntake, FilesStayAsGivenAndFoldersGiveTheirOwnGifsByName) {
  const TIntake in = TFileIntake::Take(
      {P("loose.txt"), P("gifs"), P("missing.gif"), P("gifs/b.gif"), ""}, "/unused");
  EXPECT_EQ(in.Entries, (std::vector<std::string>{
                            P("loose.txt"),  // named by the user: a run reports what it is
                            P("gifs/A.GIF"), P("gifs/b.gif"), P("gifs/c.Gif"),
                            P("gifs/frame02.gif"), P("gifs/frame2.gif"),  // equal numbers: bytes
                            P("gifs/frame10.gif"), P("gifs/link.gif"),
                            P("missing.gif"),  // reported when a run reaches it
                            P("gifs/b.gif"),   // duplicates are allowed
                        }));
  EXPECT_TRUE(in.Problems.empty());
}

TEST_F(FileIntake, RelativePathsAreTakenFromTheBaseFolder) {
  const TIntake in =
      TFileIntake::Take({"./gifs/sub/../b.gif", "gifs/sub/", "/abs/x.gif"}, Dir.string());
  EXPECT_EQ(in.Entries,
            (std::vector<std::string>{P("gifs/b.gif"), P("gifs/sub/deep.gif"), "/abs/x.gif"}));
}

TEST_F(FileIntake, FoldersThatGiveNothingAreNamedWithTheCause) {
  std::vector<std::string> problems = {P("empty") + ": no GIF, APNG or WebP files in this folder"};
  std::vector<std::string> paths = {P("empty")};
  // Root reads any folder, so an unreadable one can only be shown to other users.
  if (::geteuid() != 0) {
    fs::create_directories(Dir / "locked");
    fs::permissions(Dir / "locked", fs::perms::none);
    paths.push_back(P("locked"));
    problems.push_back(P("locked") + ": cannot read the folder: Permission denied");
  }
  const TIntake in = TFileIntake::Take(paths, "/");
  EXPECT_TRUE(in.Entries.empty());
  EXPECT_EQ(in.Problems, problems);
  if (fs::exists(Dir / "locked")) fs::permissions(Dir / "locked", fs::perms::owner_all);
}

// The command line's walk: paths keep their spelling, each folder's own GIFs come before its
// sub-folders (in name order), hidden sub-folders and links to folders are not entered, and each
// entry knows its sub-folder below the folder given.
TEST_F(FileIntake, ARecursiveWalkKeepsSpellingsAndNamesEachEntrysSubFolder) {
  fs::create_directories(Dir / "gifs" / "sub" / "sub2");
  fs::create_directories(Dir / "gifs" / "sub10");
  fs::create_directories(Dir / "gifs" / ".hidden");
  for (const char* name : {"gifs/sub/sub2/x.gif", "gifs/sub10/y.gif", "gifs/.hidden/z.gif"})
    std::ofstream(Dir / name) << "GIF89a";
  fs::create_directory_symlink(Dir / "gifs", Dir / "gifs" / "sub" / "loop");
  const fs::path before = fs::current_path();
  fs::current_path(Dir);
  const TIntake in = TFileIntake::Expand({"gifs/", "./empty", "loose.txt"}, true);
  const TIntake flat = TFileIntake::Expand({"gifs/sub"}, false);
  fs::current_path(before);
  EXPECT_EQ(in.Entries,
            (std::vector<std::string>{"gifs/A.GIF", "gifs/b.gif", "gifs/c.Gif", "gifs/frame02.gif",
                                      "gifs/frame2.gif", "gifs/frame10.gif", "gifs/link.gif",
                                      "gifs/sub/deep.gif", "gifs/sub/sub2/x.gif",
                                      "gifs/sub10/y.gif", "loose.txt"}));
  EXPECT_EQ(in.Within,
            (std::vector<std::string>{"", "", "", "", "", "", "", "sub", "sub/sub2", "sub10", ""}));
  EXPECT_EQ(in.Problems, std::vector<std::string>{
                             "./empty: no GIF, APNG or WebP files in this folder or below it"});

  // Without the walk a folder gives only its own GIFs, as in the window.
  EXPECT_EQ(flat.Entries, std::vector<std::string>{"gifs/sub/deep.gif"});
  EXPECT_EQ(flat.Within, std::vector<std::string>{""});
}

// An earlier run's "Reverse-X" beside its X is left out at every depth, so that a run again
// replaces it instead of reversing it once more; one without its X is a source like any other,
// and a file named by itself is always taken.
TEST_F(FileIntake, AFolderLeavesOutTheOutputsBesideTheirSources) {
  fs::create_directories(Dir / "runs" / "sub");
  for (const char* name : {"runs/a.gif", "runs/Reverse-a.gif", "runs/Reverse-Reverse-a.gif",
                           "runs/Reverse-lone.gif", "runs/reverse-a.gif", "runs/Reverse-a.GIF",
                           "runs/sub/b.gif", "runs/sub/Reverse-b.gif", "runs/Reverse-b.gif"})
    std::ofstream(Dir / name) << "GIF89a";
  const TIntake walked = TFileIntake::Expand({P("runs")}, true);
  EXPECT_EQ(walked.Entries,
            (std::vector<std::string>{P("runs/a.gif"), P("runs/Reverse-a.GIF"),
                                      P("runs/reverse-a.gif"), P("runs/Reverse-b.gif"),
                                      P("runs/Reverse-lone.gif"), P("runs/sub/b.gif")}));
  const TIntake named = TFileIntake::Take({P("runs/Reverse-a.gif")}, "/");
  EXPECT_EQ(named.Entries, std::vector<std::string>{P("runs/Reverse-a.gif")});
}

// Bytes as far as the kind of each file shows: a PNG whose animation control comes before its
// image data, one without, a WebP with and without the animation flag.
std::string PngChunk(const std::string& Type, size_t Length) {
  std::string chunk = {0, 0, char(Length >> 8), char(Length & 0xFF)};
  return chunk + Type + std::string(Length + 4, '\0');
}
const std::string kPng = "\x89PNG\r\n\x1a\n";
const std::string kAnimatedPng =
    kPng + PngChunk("IHDR", 13) + PngChunk("acTL", 8) + PngChunk("IDAT", 2) + PngChunk("IEND", 0);
const std::string kStillPng =
    kPng + PngChunk("IHDR", 13) + PngChunk("IDAT", 2) + PngChunk("acTL", 8) + PngChunk("IEND", 0);
std::string WebP(char Flags) {
  return std::string("RIFF\x16\0\0\0WEBPVP8X\x0a\0\0\0", 20) + Flags + std::string(9, '\0');
}

TEST_F(FileIntake, FoldersGiveAnimationsOfEveryFormatAndLeaveStillImagesOut) {
  fs::create_directories(Dir / "mixed");
  const std::vector<std::pair<const char*, std::string>> files = {
      {"a.png", kAnimatedPng},
      {"b.png", kStillPng},
      {"c.webp", WebP(0x12)},
      {"d.WEBP", WebP(0x10)},
      {"e.apng", kAnimatedPng},
      {"f.gif", "GIF89a"},
      {"g.png.txt", kAnimatedPng},
      {"h.gif", kAnimatedPng},  // the name says GIF: taken as it is
      // An earlier run's outputs, in the source's format and in another one.
      {"Reverse-a.png", kAnimatedPng},
      {"Reverse-f.webp", WebP(0x12)},
      {"Reverse-lone.webp", WebP(0x12)}};
  for (const auto& [name, bytes] : files) std::ofstream(Dir / "mixed" / name) << bytes;
  const TIntake in = TFileIntake::Take({P("mixed"), P("mixed/b.png")}, "/");
  EXPECT_EQ(in.Entries, (std::vector<std::string>{
                            P("mixed/a.png"), P("mixed/c.webp"), P("mixed/e.apng"),
                            P("mixed/f.gif"), P("mixed/h.gif"), P("mixed/Reverse-lone.webp"),
                            P("mixed/b.png"),  // named by the user: a run says it is still
                        }));
}

TEST(FileIntakeName, GifNamesInAnyCase) {
  for (const char* yes : {"a.gif", "A.GIF", ".gif.gif", "x.gIf"})
    EXPECT_TRUE(TFileIntake::IsGifName(yes)) << yes;
  for (const char* no : {"gif", "a.gif.png", "a.gi", "", "agif"})
    EXPECT_FALSE(TFileIntake::IsGifName(no)) << no;
  for (const char* yes : {"a.gif", "a.WebP", "a.png", "a.APNG"})
    EXPECT_TRUE(TFileIntake::IsAnimationName(yes)) << yes;
  for (const char* no : {"a.jpg", "webp", "a.png.txt", "a.mng"})
    EXPECT_FALSE(TFileIntake::IsAnimationName(no)) << no;
}

}  // namespace
