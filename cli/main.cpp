// kestrine-cli: reverses GIF files without a window. Exit status 0 when every file was converted,
// 1 when any failed, 2 on a usage error, 130 when interrupted.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/cli_batch.h"

namespace {

std::atomic<bool> Interrupted{false};

void OnSignal(int) {
  Interrupted = true;
}

// The first Ctrl-C lets the files in progress stop cleanly (no partial output); a second one ends
// the program at once.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  static_assert(std::atomic<bool>::is_always_lock_free);
  CLI::App app{
      "Reverses animated GIFs: writes \"Reverse-\" + the file's name, whose frames are the "
      "source's from the last to the first and which loops forever.",
      "kestrine-cli"};
  TCliSettings settings;
  bool quiet = false;
  settings.Jobs = std::max(1u, std::thread::hardware_concurrency());
  app.add_option("-o,--output", settings.OutputFolder,
                 "Folder for the reversed files (default: the folder of each source)")
      ->check(CLI::ExistingDirectory)
      ->type_name("DIR");
  app.add_option("-j,--jobs", settings.Jobs, "Files converted at once (default: number of cores)")
      ->check(CLI::Range(1u, 1024u))
      ->type_name("N");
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
  app.add_option("FILE", settings.Files, "GIF files to reverse")->required()->type_name("FILE");
  app.set_version_flag("--version", KESTRINE_VERSION);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

  if (!loop.empty()) settings.Loop = loop == "forever" ? 0 : std::stoi(loop);
  settings.Progress = !quiet && ::isatty(STDERR_FILENO);
  CatchInterrupts();
  const TCliOutcome outcome = RunCliBatch(settings, Interrupted, stderr);
  if (outcome.Cancelled) {
    std::fprintf(stderr, "kestrine-cli: interrupted; %d of %zu files converted\n",
                 outcome.Converted, settings.Files.size());
    return 130;
  }
  if (settings.Progress)
    std::fprintf(stderr, "kestrine-cli: %d of %zu files converted\n", outcome.Converted,
                 settings.Files.size());
  return outcome.Failed ? 1 : 0;
}
