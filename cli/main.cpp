// kestrine-cli: reverses GIF files without a window. Exit status 0 when every file was converted,
// 1 when any failed, 2 on a usage error, 130 when interrupted.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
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
  app.add_option("--memory", settings.MemoryLimit,
                 "Memory the whole run may hold at once, in bytes; K, M and G count 1024s "
                 "(default: 1G). A file that cannot be converted within it fails")
      ->transform(CLI::AsSizeValue(false))
      ->type_name("BYTES");
  app.add_flag("-q,--quiet", quiet, "No progress display");
  app.add_option("FILE", settings.Files, "GIF files to reverse")->required()->type_name("FILE");
  app.set_version_flag("--version", KESTRINE_VERSION);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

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
