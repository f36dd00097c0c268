// kestrine-cli: reverses GIF files without a window. Exit status 0 when every file was converted,
// 1 when any failed, 2 on a usage error, 128 + the signal's number when interrupted (130 for
// SIGINT, 129 for SIGHUP, 143 for SIGTERM).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/cli_batch.h"
#include "cli/help_format.h"
#include "cli/option_values.h"
#include "cli/output_plan.h"
#include "cli/standard_streams.h"
#include "cli/terminal_text.h"
#include "platform/animation_format.h"
#include "platform/defaults.h"
#include "platform/system.h"

namespace {

constexpr char kProgram[] = "kestrine-cli";
// What --memory accepts.
constexpr int64_t kLeastMemory = int64_t(1) << 20, kMostMemory = int64_t(1) << 40;

std::atomic<bool> Interrupted{false};
std::atomic<int> InterruptSignal{0};
int InterruptPipe[2] = {-1, -1};  // the handler's word to the deadline's thread
// What the deadline's thread says: files converted so far, of how many, and whether the only
// one's bytes would have gone to standard output (never written after an interrupt).
std::atomic<int> ConvertedSoFar{0};
std::atomic<size_t> PlannedFiles{0};
std::atomic<bool> OnlyToStandardOutput{false};
// How long the files in progress have to stop cleanly after an interrupt.
constexpr std::chrono::milliseconds kInterruptGrace{900};

void OnSignal(int Signal) {
  InterruptSignal = Signal;
  Interrupted = true;
  const char byte = 0;
  if (InterruptPipe[1] >= 0) (void)!::write(InterruptPipe[1], &byte, 1);
}

void Say(const std::string& Text);

// The files in progress stop before their next frame, but the run may be waiting on something
// that has no next frame: an output pipe whose reader stopped reading, standard input, the walk
// of a huge file before its first frame. Whatever it is, the program ends within a second of the
// interrupt with the interrupt's status. An unfinished output was staged in a temporary file
// that the system removes with the process (or, where files without names are not to be had, a
// hidden one that the next writer of that output removes).
void EndSoonAfterAnInterrupt() {
  if (::pipe2(InterruptPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // they go to the threads at work
    char byte = 0;
    while (::read(InterruptPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(kInterruptGrace);
    const int converted = OnlyToStandardOutput ? 0 : ConvertedSoFar.load();
    Say("interrupted; " + std::to_string(converted) + " of " + std::to_string(PlannedFiles) +
        " files converted");
    ::_exit(128 + InterruptSignal.load());
  }).detach();
}

// The first interrupt lets the files in progress stop cleanly (no partial output); a second one
// ends the program at once. Closing the terminal (SIGHUP) counts as an interrupt. A signal ignored
// at start stays ignored, as nohup and background jobs of a script expect.
void CatchInterrupts() {
  EndSoonAfterAnInterrupt();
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

// Descriptors 0-2 closed by the caller ("2>&-") would be taken by the first files the run opens,
// and messages meant for the error stream would then land in an output. They are opened on
// /dev/null instead, before anything else is opened.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) _exit(2);  // without even /dev/null, nothing could be reported
    if (null != fd) {  // not the lowest free number: a lower one was closed too and comes first
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// A reader that goes away (SIGPIPE) or a file size limit (SIGXFSZ) would end the program without a
// word and leave its temporary files. Ignored, they become write errors (EPIPE, EFBIG) that fail
// the output with their cause like any other.
void IgnoreWriteSignals() {
  for (int signal : {SIGPIPE, SIGXFSZ}) ::signal(signal, SIG_IGN);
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

// A bad option value: one line naming the option, the value and what was expected.
int BadValue(const std::string& Option, const std::string& Value, const std::string& Cause) {
  Say(Option + " " + (Value.empty() ? "\"\"" : Value) + ": " + Cause);
  return 2;
}

// The parser's few complaints of its own, in plain words.
std::string ParseErrorText(const CLI::ParseError& Error) {
  const std::string text = Error.what();
  // "--loop: 1 required N|forever missing" and the like: an option given last, without its value.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&Error)) {
    const size_t colon = text.find(':');
    if (colon != std::string::npos) return text.substr(0, colon) + ": needs a value";
  }
  return text;
}

// Arguments the parser did not know. A name that starts with "-" is taken for an option, so when
// such a file exists the message says how to name it.
std::vector<std::string> UnknownArguments(const std::vector<std::string>& Arguments) {
  std::vector<std::string> lines;
  for (const std::string& argument : Arguments) {
    lines.push_back(argument + ": unknown option");
    struct stat st {};
    if (argument.size() > 1 && argument[0] == '-' && ::stat(argument.c_str(), &st) == 0)
      lines.push_back("to reverse the file " + argument + ", write: " + kProgram + " -- " +
                      argument + "  (or ./" + argument + ")");
  }
  return lines;
}

// The option values as given, read by ReadOptionValues so that a bad one gets a plain answer.
struct TOptionTexts {
  std::string Jobs, Memory, Loop, MaxPixels, Speed, To;
  bool Quiet = false, Summary = false, Classic = false, Faithful = false;
};

// The options, the help text and the version text; flags and paths go straight into Settings.
void DescribeOptions(CLI::App& App, TCliSettings& Settings, TOptionTexts& Texts) {
  App.formatter(std::make_shared<THelpFormat>(79, 26));
  App.footer(
      "Sizes take K, M or G (or KiB, MiB, GiB), counting 1024s; decimals too: 1.5G.\n"
      "\n"
      "Examples:\n"
      "  kestrine-cli *.gif                      each Reverse-NAME beside its source\n"
      "  kestrine-cli -j 4 -o out/ a.gif b.gif   into the folder out (made if missing)\n"
      "  kestrine-cli -r -o out/ clips/          clips/ and its sub-folders, into out/\n"
      "  kestrine-cli -n clips/                  skip files whose output exists\n"
      "  kestrine-cli -o back.gif clip.gif       to a file name of your choice\n"
      "  kestrine-cli --speed 2 a.gif            play twice as fast\n"
      "  kestrine-cli --classic a.gif            the window's default output\n"
      "  kestrine-cli <in.gif >out.gif           standard input to standard output\n"
      "  kestrine-cli -- -name.gif               a file whose name starts with \"-\"\n"
      "\n"
      "No output ever replaces a source of the same run; a run again replaces the\n"
      "outputs of the last one.\n"
      "Exit status: 0 all converted, 1 any failed, 2 usage error; 130, 129, 143 after\n"
      "SIGINT, SIGHUP, SIGTERM. See kestrine-cli(1).");
  App.allow_extras();
  App.add_option("-o,--output", Settings.Plan.Output,
                 "Where to write (default: beside each source): a folder that exists, or one to "
                 "make, named with a final /; with one input also a file name, or - for "
                 "standard output")
      ->type_name("PATH");
  App.add_option("-j,--jobs", Texts.Jobs,
                 "Files converted at once, 1 to 1024 (default: number of cores)")
      ->type_name("N");
  App.add_flag("-r,--recursive", Settings.Plan.Recursive,
               "A FOLDER also gives the animations of its sub-folders (hidden ones left out); "
               "with -o the tree is mirrored there");
  App.add_flag("-n,--no-clobber", Settings.Plan.NoClobber,
               "Skip a file whose output exists, saying so (not a failure)");
  App.add_option("--memory", Texts.Memory,
                 "Memory the whole run may hold at once, at least " + SizeOptionText(kLeastMemory) +
                     " (default: " + SizeOptionText(kDefaultMemoryBudget) +
                     "). A file that cannot be converted within it fails")
      ->type_name("SIZE");
  App.add_flag("-q,--quiet", Texts.Quiet, "No progress display and no \"skipped\" lines");
  App.add_flag("--summary", Texts.Summary,
               "End with the line that counts the files converted, as on a terminal, wherever "
               "the messages go");
  App.add_flag("--faithful", Texts.Faithful,
               "The default output: plays exactly like the source backwards, with its delays, "
               "transparency, loop count and colours (exact up to 256 per frame), changed "
               "rectangles only");
  App.add_flag("--classic", Texts.Classic,
               "The window's default output instead: every frame whole, reduced to 256 "
               "dithered colours, no delays, looping forever (larger files)");
  App.add_option("--to", Texts.To,
                 "The outputs' format: gif, webp (lossless from a GIF) or png (APNG); default: "
                 "each source's own, named Reverse-NAME. Another format's output is named "
                 "Reverse-STEM.EXT")
      ->type_name("FORMAT");
  App.add_option("--speed", Texts.Speed,
                 "Every delay divided by FACTOR (2: twice as fast, 0.5: half as fast; 0.01 to "
                 "100); a delay that would be shorter than 2 centiseconds, the shortest browsers "
                 "play, is 2. Not with --classic")
      ->type_name("FACTOR");
  App.add_option("--loop", Texts.Loop,
                 "Loop count stored in the output: N repeats, so browsers play it N+1 times "
                 "(0 to 65535; 0 or \"forever\": endlessly; \"once\": no loop count, played "
                 "once). Default: the source's (with --classic: forever)")
      ->type_name("N|forever|once");
  App.add_flag("--pingpong", Settings.PingPong,
               "The reversed frames, then the forward ones (turning frames not repeated)");
  App.add_option("--max-pixels", Texts.MaxPixels,
                 "Refuse a file whose frames need more work than N pixels (frames x screen "
                 "pixels; default " +
                     std::to_string(kDefaultWorkLimit) + ")")
      ->type_name("N");
  App.add_option("FILE", Settings.Files,
                 "GIF, APNG or WebP files, or folders of them, to reverse; - reads standard "
                 "input")
      ->type_name("FILE");
  App.set_version_flag("-V,--version",
                       std::string(kProgram) + " " + KESTRINE_VERSION +
                           "\nCopyright (C) 2025 The Kestrine Authors.\n"
                           "Licence: MIT <https://opensource.org/licenses/MIT>. There is NO "
                           "WARRANTY, to the extent permitted by law.");
}

// Every value is read before anything else is looked at; a bad one is one line and exit status 2
// (0: all values good).
int ReadOptionValues(const CLI::App& App, const TOptionTexts& Texts, TCliSettings& Settings) {
  if (Texts.Classic && Texts.Faithful)
    return UsageError({"--classic and --faithful: choose one (--faithful is the default)"});
  Settings.Faithful = !Texts.Classic;
  if (App.count("--to")) {
    Settings.Plan.Into = ParseFormat(Texts.To);
    if (!Settings.Plan.Into) return BadValue("--to", Texts.To, "not a format: gif, webp or png");
    if (Texts.Classic && *Settings.Plan.Into != TAnimationFormat::Gif)
      return BadValue("--to", Texts.To, "not with --classic: the classic output is a GIF");
  }
  Settings.Jobs = std::max(1u, std::thread::hardware_concurrency());
  uint64_t number = 0;
  if (App.count("--jobs")) {
    if (std::string cause = ReadCount(Texts.Jobs, 1, 1024, number); !cause.empty())
      return BadValue("--jobs", Texts.Jobs, cause);
    Settings.Jobs = unsigned(number);
  }
  if (App.count("--memory")) {
    const std::string cause =
        ReadSize(Texts.Memory, kLeastMemory, kMostMemory, Settings.MemoryLimit);
    if (!cause.empty()) return BadValue("--memory", Texts.Memory, cause);
  }
  if (App.count("--max-pixels")) {
    if (std::string cause = ReadCount(Texts.MaxPixels, 1, UINT64_MAX, number); !cause.empty())
      return BadValue("--max-pixels", Texts.MaxPixels, cause);
    Settings.MaxPixels = number;
  }
  if (App.count("--loop") && Texts.Loop == "forever") {
    Settings.Loop = 0;
  } else if (App.count("--loop") && Texts.Loop == "once") {
    Settings.Loop = -1;  // no looping extension: played once
  } else if (App.count("--loop")) {
    if (std::string cause = ReadCount(Texts.Loop, 0, 65535, number); !cause.empty())
      return BadValue("--loop", Texts.Loop, cause + ", \"forever\" or \"once\"");
    Settings.Loop = int32_t(number);
  }
  if (App.count("--speed")) {
    if (std::string cause = ReadFactor(Texts.Speed, 0.01, 100, Settings.Speed); !cause.empty())
      return BadValue("--speed", Texts.Speed, cause);
    if (!Settings.Faithful)
      return BadValue("--speed", Texts.Speed,
                      "not with --classic: the classic output has no delays");
  }
  return 0;
}

// The plan of the run: usage errors end it (2), an output folder that cannot be made too (1);
// otherwise the lines for skipped and empty inputs are said and -1 is returned.
int PlanRun(const TCliSettings& Settings, bool Quiet, TOutputPlan& Plan) {
  Plan = PlanOutputs(Settings.Files, Settings.Plan);
  if (!Plan.UsageErrors.empty()) return UsageError(Plan.UsageErrors);
  if (!Quiet)
    for (const std::string& line : Plan.Skipped) Say(line);
  for (const std::string& line : Plan.Failures) Say(line);
  if (!Plan.CreateFolder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(Plan.CreateFolder, ec);
    if (ec) {
      Say(Plan.CreateFolder + ": cannot create the folder: " + ec.message());
      return 1;
    }
  }
  return -1;
}

// Runs the plan and reports: the exit status. Summary: the closing count even off a terminal.
int RunAndReport(TCliSettings& Settings, bool Summary, TOutputPlan& Plan) {
  // Standard output's bytes are assembled in a file without a name, made before the run; standard
  // input is read when its item's turn comes.
  TStagedOutput staged;
  for (TPlanItem& item : Plan.Items) {
    std::string error;
    if (item.ToStandardOutput && item.Failure.empty() && !staged.Create(error))
      item.Failure = error;
  }
  Settings.StandardOutput = &staged;
  Settings.ConvertedSoFar = &ConvertedSoFar;
  PlannedFiles = Plan.Items.size();
  OnlyToStandardOutput = Plan.Items.size() == 1 && Plan.Items[0].ToStandardOutput;

  const TCliOutcome outcome = Interrupted ? TCliOutcome{0, 0, true}
                                          : RunCliBatch(Settings, Plan.Items, Interrupted, stderr);
  int converted = outcome.Converted, failed = outcome.Failed + int(Plan.Failures.size());
  // The bytes reach standard output only whole, and not at all after an interrupt that came first.
  if (converted && Plan.Items.size() == 1 && Plan.Items[0].ToStandardOutput) {
    std::string error;
    if (Interrupted || !staged.CopyTo(STDOUT_FILENO, error)) converted = 0;
    if (!error.empty()) {
      Say(Plan.Items[0].Name + ": " + error);
      failed = 1;
    }
  }
  // An interrupt counts even when it arrived while the last file was being written.
  if (Interrupted) {
    Say("interrupted; " + std::to_string(converted) + " of " + std::to_string(Plan.Items.size()) +
        " files converted");
    return 128 + InterruptSignal.load();
  }
  if (Settings.Progress || Summary)
    Say(std::to_string(converted) + " of " + std::to_string(Plan.Items.size()) +
        " files converted" +
        (Plan.Skipped.empty() ? "" : ", " + std::to_string(Plan.Skipped.size()) + " skipped"));
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
  OpenClosedStandardDescriptors();
  IgnoreWriteSignals();
  KeepFreedMemoryForReuse();
  CLI::App app{
      "Reverses animated GIFs, APNGs and WebPs: each output shows its source's frames from the "
      "last to the first, in the source's format unless --to names another, as \"Reverse-\" + "
      "the source's name unless -o names it.\n"
      "A FOLDER gives the GIF files and the animated PNG and WebP files directly inside it (-r: "
      "and in its sub-folders), leaving out still images and the outputs of an earlier run. With "
      "no FILE and standard input not a terminal, reads "
      "standard input and writes standard output.",
      kProgram};
  TCliSettings settings;
  TOptionTexts texts;
  DescribeOptions(app, settings, texts);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version: on standard output
    return UsageError({ParseErrorText(e)});
  }
  // The parser lists the "--" that ends the options among the arguments it did not take.
  std::vector<std::string> unknown = app.remaining();
  std::erase(unknown, "--");
  if (!unknown.empty()) return UsageError(UnknownArguments(unknown));

  if (int status = ReadOptionValues(app, texts, settings)) return status;

  if (app.count("-o") && settings.Plan.Output.empty()) return UsageError({"-o needs a path"});
  // A filter, as other GIF tools are: a GIF piped in without a FILE comes out on standard output.
  if (settings.Files.empty()) {
    if (::isatty(STDIN_FILENO))
      return UsageError({"no FILE given (a GIF file, a folder, or - for standard input)"});
    if (!app.count("-o")) {
      if (::isatty(STDOUT_FILENO))
        return UsageError(
            {"no FILE given and standard output is a terminal; redirect it (kestrine-cli "
             "<in.gif >out.gif) or name the output with -o"});
      settings.Plan.Output = "-";
    }
    settings.Files = {"-"};
  }

  TOutputPlan plan;
  if (int status = PlanRun(settings, texts.Quiet, plan); status >= 0) return status;

  settings.Progress = !texts.Quiet && ::isatty(STDERR_FILENO);
  CatchInterrupts();
  return RunAndReport(settings, texts.Summary, plan);
}
