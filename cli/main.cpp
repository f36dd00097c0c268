// kestrine-cli: reverses GIF files without a window. Exit status 0 when every file was converted,
// 1 when any failed, 2 on a usage error, 128 + the signal's number when interrupted (130 for
// SIGINT, 129 for SIGHUP, 143 for SIGTERM).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/cli_batch.h"
#include "cli/output_plan.h"
#include "cli/standard_streams.h"
#include "cli/terminal_text.h"
#include "platform/system.h"

namespace {

constexpr char kProgram[] = "kestrine-cli";

std::atomic<bool> Interrupted{false};
std::atomic<int> InterruptSignal{0};

void OnSignal(int Signal) {
  InterruptSignal = Signal;
  Interrupted = true;
}

// The first interrupt lets the files in progress stop cleanly (no partial output); a second one
// ends the program at once. Closing the terminal (SIGHUP) counts as an interrupt. A signal ignored
// at start stays ignored, as nohup and background jobs of a script expect.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESETHAND;  // no SA_RESTART: a blocked read of standard input returns
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

// One diagnostic line: the program's name, then the text with anything a terminal would act on
// escaped.
void Say(const std::string& Text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, TerminalText(Text).c_str());
}

int UsageError(const std::vector<std::string>& Lines) {
  for (const std::string& line : Lines) Say(line);
  Say(std::string("try '") + kProgram + " --help' for more information");
  return 2;
}

// Arguments the parser did not know. A name that starts with "-" is taken for an option, so when
// such a file exists the message says how to name it.
std::vector<std::string> UnknownArguments(const std::vector<std::string>& Arguments) {
  std::vector<std::string> lines;
  for (const std::string& argument : Arguments) {
    lines.push_back("unknown option " + argument);
    struct stat st {};
    if (argument.size() > 1 && argument[0] == '-' && ::stat(argument.c_str(), &st) == 0)
      lines.push_back("to reverse the file " + argument + ", write: " + kProgram + " -- " +
                      argument + "  (or ./" + argument + ")");
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
  KeepFreedMemoryForReuse();
  CLI::App app{
      "Reverses animated GIFs: writes \"Reverse-\" + the file's name, whose frames are the "
      "source's from the last to the first and which loops forever.",
      kProgram};
  app.footer(
      "Examples:\n"
      "  kestrine-cli *.gif                      each Reverse-NAME beside its source\n"
      "  kestrine-cli -j 4 -o out/ a.gif b.gif   into the folder out, four files at once\n"
      "  kestrine-cli -o back.gif clip.gif       to a file name of your choice\n"
      "  kestrine-cli -o - - <in.gif >out.gif    standard input to standard output\n"
      "  kestrine-cli -- -name.gif               a file whose name starts with \"-\"\n"
      "\n"
      "Exit status: 0 all converted, 1 any failed, 2 usage error; 130, 129, 143 after\n"
      "SIGINT, SIGHUP, SIGTERM. See kestrine-cli(1).");
  app.allow_extras();
  TCliSettings settings;
  bool quiet = false;
  settings.Jobs = std::max(1u, std::thread::hardware_concurrency());
  app.add_option("-o,--output", settings.Output,
                 "Folder for the reversed files (default: each source's own); with one FILE, "
                 "the output file, - for standard output")
      ->type_name("PATH");
  app.add_option("-j,--jobs", settings.Jobs, "Files converted at once (default: number of cores)")
      ->check(CLI::Range(1u, 1024u))
      ->type_name("N");
  app.add_option("--memory", settings.MemoryLimit,
                 "Memory the whole run may hold at once, in bytes; K, M and G count 1024s "
                 "(default: 1G). A file that cannot be converted within it fails")
      ->transform(CLI::AsSizeValue(false))
      ->type_name("BYTES");
  app.add_flag("-q,--quiet", quiet, "No progress display");
  app.add_flag("--faithful", settings.Faithful,
               "Play exactly like the source backwards: its delays, transparency, loop count "
               "and colours (exact up to 256 per frame), changed rectangles only, small files. "
               "Default: every frame whole, reduced to 256 dithered colours, no delays, looping "
               "forever");
  std::string loop;
  app.add_option("--loop", loop,
                 "Loop count of the output: N repeats (0 or \"forever\": endlessly). Default: "
                 "forever, or with --faithful the source's")
      ->type_name("N|forever")
      ->check([](const std::string& Text) -> std::string {
        if (Text == "forever") return "";
        if (Text.empty() || Text.size() > 5 || Text.find_first_not_of("0123456789") != Text.npos ||
            std::stoi(Text) > 65535)
          return "expected a number from 0 to 65535 or \"forever\"";
        return "";
      });
  app.add_flag("--pingpong", settings.PingPong,
               "The reversed frames, then the forward ones (turning frames not repeated)");
  app.add_option("--max-pixels", settings.MaxPixels,
                 "Refuse a file whose frames need more work than N pixels (frames x screen "
                 "pixels; default 4294967296)")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  app.add_option("FILE", settings.Files, "GIF files to reverse; - reads standard input")
      ->type_name("FILE");
  app.set_version_flag("-V,--version",
                       std::string(kProgram) + " " + KESTRINE_VERSION +
                           "\nCopyright (C) 2025 The Kestrine Authors.\n"
                           "Licence: MIT <https://opensource.org/licenses/MIT>. There is NO "
                           "WARRANTY, to the extent permitted by law.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version: on standard output
    return UsageError({e.what()});
  }
  // The parser lists the "--" that ends the options among the arguments it did not take.
  std::vector<std::string> unknown = app.remaining();
  std::erase(unknown, "--");
  if (!unknown.empty()) return UsageError(UnknownArguments(unknown));
  if (settings.Files.empty())
    return UsageError({"no FILE given (a GIF file, or - for standard input)"});
  if (app.count("-o") && settings.Output.empty()) return UsageError({"-o needs a path"});

  TOutputPlan plan = PlanOutputs(settings.Files, settings.Output);
  if (!plan.UsageErrors.empty()) return UsageError(plan.UsageErrors);

  if (!loop.empty()) settings.Loop = loop == "forever" ? 0 : std::stoi(loop);
  settings.Progress = !quiet && ::isatty(STDERR_FILENO);
  CatchInterrupts();

  // Standard output's bytes are assembled in a file without a name, made before the run; standard
  // input is read when its item's turn comes.
  TStagedOutput staged;
  for (TPlanItem& item : plan.Items) {
    std::string error;
    if (item.ToStandardOutput && item.Failure.empty() && !staged.Create(error))
      item.Failure = error;
  }
  settings.StandardOutput = &staged;

  const TCliOutcome outcome = Interrupted ? TCliOutcome{0, 0, true}
                                          : RunCliBatch(settings, plan.Items, Interrupted, stderr);
  int converted = outcome.Converted, failed = outcome.Failed;
  // The bytes reach standard output only whole, and not at all after an interrupt that came first.
  if (converted && plan.Items.size() == 1 && plan.Items[0].ToStandardOutput) {
    std::string error;
    if (Interrupted || !staged.CopyTo(STDOUT_FILENO, error)) converted = 0;
    if (!error.empty()) {
      Say(plan.Items[0].Name + ": " + error);
      failed = 1;
    }
  }
  // An interrupt counts even when it arrived while the last file was being written.
  if (Interrupted) {
    Say("interrupted; " + std::to_string(converted) + " of " + std::to_string(plan.Items.size()) +
        " files converted");
    return 128 + InterruptSignal.load();
  }
  if (settings.Progress)
    Say(std::to_string(converted) + " of " + std::to_string(plan.Items.size()) +
        " files converted");
  return failed ? 1 : 0;
}
