// What is installed with the command-line tool: the manual pages render, the bash completion
// offers options, GIF files and folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/reverse_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Runs Script through /bin/sh -c, passing Scratch on to revtest::Run, so the tests can use pipes,
// redirections and `command -v`.
revtest::TChild Shell(const std::string& Script, const fs::path& Scratch) {
  return revtest::Run({"/bin/sh", "-c", Script}, Scratch);
}

// Wraps Path in single quotes for the shell, turning each embedded quote into '\'' (close, escaped
// quote, reopen): a'b becomes 'a'\''b'.
std::string Quoted(const fs::path& Path) {
  std::string text = "'";
  for (char c : Path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

class CliInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool is built into the build tree's top folder, whose install rules these are.
    const fs::path build = fs::path(KESTRINE_CLI).parent_path();
    // Installs only the docs component into a fresh prefix under Dir, so each test finds the man
    // pages and completions under Dir/p/share; a failed install stops the test here.
    revtest::TChild child = Shell("cmake --install " + Quoted(build) + " --prefix " +
                                      Quoted(Dir.path() / "p") + " --component docs",
                                  Dir.path());
    ASSERT_EQ(child.Status, 0) << child.Out << child.Err;
  }
  testsupport::TempDir Dir;
};

TEST_F(CliInstallTest, ManualPagesRenderWithoutWarnings) {
  if (Shell("command -v man", Dir.path()).Status != 0) GTEST_SKIP() << "man is not installed";
  for (const char* page : {"kestrine-cli", "kestrine"}) {
    SCOPED_TRACE(page);
    const fs::path file = Dir.path() / "p" / "share" / "man" / "man1" / (std::string(page) + ".1");
    ASSERT_TRUE(fs::exists(file));
    // MANWIDTH fixes the layout width, --warnings sends rendering complaints to standard error
    // (which must stay empty), and -l reads the installed file rather than searching the manual
    // path.
    revtest::TChild child =
        Shell("MANWIDTH=80 man --warnings -l " + Quoted(file) + " | cat", Dir.path());
    EXPECT_EQ(child.Status, 0);
    EXPECT_EQ(child.Err, "");
    EXPECT_THAT(child.Out, HasSubstr("NAME"));
    // The NAME section renders as "page - summary", so this checks that each page's NAME line
    // names that same page.
    EXPECT_THAT(child.Out, HasSubstr(std::string(page) + " - "));
  }
}

TEST_F(CliInstallTest, BashCompletionOffersOptionsAnimationFilesAndFolders) {
  const fs::path completion =
      Dir.path() / "p" / "share" / "bash-completion" / "completions" / "kestrine-cli";
  ASSERT_TRUE(fs::exists(completion));
  // The zsh and fish completions are only checked for presence; only the bash one is run below.
  EXPECT_TRUE(fs::exists(Dir.path() / "p" / "share" / "zsh" / "site-functions" / "_kestrine-cli"));
  EXPECT_TRUE(fs::exists(Dir.path() / "p" / "share" / "fish" / "vendor_completions.d" /
                         "kestrine-cli.fish"));
  if (Shell("command -v bash", Dir.path()).Status != 0) GTEST_SKIP() << "bash is not installed";
  const fs::path work = Dir.path() / "work";
  fs::create_directories(work / "folder");
  // The files are empty because completion goes by name alone: the GIF, PNG and WebP names are
  // offered whatever the case of their extension, and notes.txt never is.
  for (const char* name : {"a.gif", "B.GIF", "notes.txt", "s.WebP", "p.png"})
    revtest::WriteBytes(work / name, {});
  struct TCase {
    std::string Words;  // the command line so far (no single quotes), the last word being completed
    std::string Offered;
  };
  const std::vector<TCase> cases = {
      {"kestrine-cli \"\"", "B.GIF a.gif folder p.png s.WebP "},
      {"kestrine-cli --q", "--quiet "},
      {"kestrine-cli --r", "--recursive "},
      {"kestrine-cli -o \"\"", "folder "},
      {"kestrine-cli --output = \"\"", "folder "},
      {"kestrine-cli -q a.gif -",
       "-- --classic --faithful --help --jobs --loop --max-pixels --memory --no-clobber "
       "--output --pingpong --quiet --recursive --speed --summary --to --version -V -h -j -n -o "
       "-q -r "},
      {"kestrine-cli --speed \"\"", ""},
      {"kestrine-cli --loop \"\"", "0 1 2 3 forever once "},
      {"kestrine-cli --to \"\"", "gif png webp "},
      {"kestrine-cli -- -", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Words);
    // The bash script sources the completion file, which bash -c receives as $0. It sets
    // COMP_WORDS from Words and points COMP_CWORD at the last word. It then calls _kestrine_cli
    // and prints COMPREPLY sorted bytewise (so B.GIF precedes a.gif), joined by spaces with a
    // trailing one.
    revtest::TChild child =
        Shell("cd " + Quoted(work) + " && exec bash -c '. \"$0\"; COMP_WORDS=(" + c.Words +
                  "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestrine_cli; "
                  "printf \"%s\\n\" \"${COMPREPLY[@]}\" | LC_ALL=C sort | tr \"\\n\" \" \"' " +
                  Quoted(completion),
              Dir.path());
    EXPECT_EQ(child.Status, 0) << child.Err;
    // With an empty COMPREPLY, printf still prints one newline, which tr turns into a single
    // space.
    EXPECT_EQ(child.Out, c.Offered == "" ? " " : c.Offered);
  }
}

}  // namespace
