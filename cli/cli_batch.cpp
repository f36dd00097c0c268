#include "cli/cli_batch.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/core/reverse_file.h"
#include "app/core/thread_pool.h"
#include "cli/terminal_text.h"
#include "platform/memory_budget.h"

namespace {

// One status line on a terminal, redrawn in place: which file each thread is on and how far it
// got. Failure lines are printed above it.
class TProgressLine {
 public:
  TProgressLine(std::FILE* Out, bool Enabled, size_t Total, unsigned Slots)
      : FOut(Out), FEnabled(Enabled), FTotal(Total), FSlots(Slots) {
    winsize size{};
    if (FEnabled && ::ioctl(::fileno(FOut), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
      FColumns = size.ws_col;
  }

  void Start(unsigned Slot, size_t Number, const std::string& Path) {
    std::lock_guard lock(FMutex);
    FSlots[Slot] =
        TSlot{true, Number, TerminalText(std::filesystem::path(Path).filename().string()), 0, 0};
    Draw(true);
  }
  void Frame(unsigned Slot, uint32_t Done, uint32_t Total) {
    std::lock_guard lock(FMutex);
    FSlots[Slot].Done = Done;
    FSlots[Slot].Frames = Total;
    Draw(false);
  }
  void Finish(unsigned Slot) {
    std::lock_guard lock(FMutex);
    FSlots[Slot].Active = false;
  }
  void Print(const std::string& Line) {
    std::lock_guard lock(FMutex);
    Clear();
    std::fprintf(FOut, "%s\n", Line.c_str());
    std::fflush(FOut);
    if (FEnabled) Draw(true);
  }
  void Close() {
    std::lock_guard lock(FMutex);
    Clear();
  }

 private:
  struct TSlot {
    bool Active = false;
    size_t Number = 0;
    std::string Name;
    uint32_t Done = 0, Frames = 0;
  };

  void Clear() {
    if (!FShown) return;
    std::fputs("\r\033[K", FOut);
    FShown = false;
  }

  void Draw(bool Force) {
    if (!FEnabled) return;
    auto now = std::chrono::steady_clock::now();
    if (!Force && now - FLast < std::chrono::milliseconds(100)) return;
    FLast = now;
    std::string text = "kestrine-cli: ";
    for (const TSlot& s : FSlots) {
      if (!s.Active) continue;
      if (text.back() != ' ') text += " | ";
      text += "file " + std::to_string(s.Number) + " of " + std::to_string(FTotal) + " " + s.Name;
      if (s.Frames) text += ": frame " + std::to_string(s.Done) + " of " + std::to_string(s.Frames);
    }
    // Wider than the terminal, the line would wrap and could no longer be redrawn in place.
    text = TerminalPrefix(text, FColumns - 1);
    std::fprintf(FOut, "\r%s\033[K", text.c_str());
    std::fflush(FOut);
    FShown = true;
  }

  std::mutex FMutex;
  std::FILE* FOut;
  bool FEnabled;
  size_t FTotal;
  size_t FColumns = 80;
  std::vector<TSlot> FSlots;
  std::chrono::steady_clock::time_point FLast{};
  bool FShown = false;
};

// Files take turns at the run's memory budget: any number at once, or one alone. A file refused
// for want of memory while others held some of it runs again alone once they are done, so that
// whether a file converts does not depend on how many run at once; only a file that does not fit
// even alone is refused. No file starts while one waits to run alone. A thread that waits runs
// the pool's frame jobs meanwhile.
class TMemoryTurns {
 public:
  explicit TMemoryTurns(TThreadPool& Pool) : FPool(Pool) {}

  void BeginShared() {
    FPool.HelpUntil([this] {
      std::lock_guard lock(FMutex);
      if (FAlone || FWaitingAlone) return false;
      ++FShared;
      return true;
    });
  }
  void EndShared() {
    {
      std::lock_guard lock(FMutex);
      --FShared;
    }
    FPool.Notify();
  }
  void BeginAlone() {
    {
      std::lock_guard lock(FMutex);
      ++FWaitingAlone;
    }
    FPool.HelpUntil([this] {
      std::lock_guard lock(FMutex);
      if (FAlone || FShared) return false;
      FAlone = true;
      --FWaitingAlone;
      return true;
    });
  }
  void EndAlone() {
    {
      std::lock_guard lock(FMutex);
      FAlone = false;
    }
    FPool.Notify();
  }

 private:
  TThreadPool& FPool;
  std::mutex FMutex;  // taken inside the pool's lock, never around it
  unsigned FShared = 0, FWaitingAlone = 0;
  bool FAlone = false;
};

// The writer names the output in its own words ("Cannot create file "OUT". cause"); a line of
// this tool names the source, then the cause.
std::string FailureLine(const TPlanItem& Item, const std::string& Error) {
  const std::string prefix = Item.Name + ": Cannot ";
  const std::string quoted = " file \"" + Item.OutputPath + "\". ";
  const size_t verbEnd = Error.find(' ', prefix.size());
  if (Error.compare(0, prefix.size(), prefix) == 0 && verbEnd != std::string::npos &&
      Error.compare(verbEnd, quoted.size(), quoted) == 0) {
    const std::string verb = Error.substr(prefix.size(), verbEnd - prefix.size());
    const std::string shown = Item.ToStandardOutput
                                  ? "the output for standard output (" + Item.OutputPath + ")"
                                  : Item.OutputPath;
    return Item.Name + ": cannot " + verb + " " + shown + ": " +
           Error.substr(verbEnd + quoted.size());
  }
  return Error;
}

// Whether a failure came from running out of descriptors.
bool OutOfDescriptors(const std::string& Error) {
  return Error.ends_with(std::strerror(EMFILE)) || Error.ends_with(std::strerror(ENFILE));
}

}  // namespace

TCliOutcome RunCliBatch(const TCliSettings& Settings, const std::vector<TPlanItem>& Items,
                        const std::atomic<bool>& Cancel, std::FILE* Errors) {
  const unsigned workers =
      unsigned(std::clamp<size_t>(Settings.Jobs, 1, std::max<size_t>(Items.size(), 1)));
  TProgressLine progress(Errors, Settings.Progress, Items.size(), workers);
  std::atomic<size_t> nextItem{0};
  std::atomic<int> converted{0}, failed{0};
  std::atomic<bool> cancelled{false};

  // The files share the process's pool with their frames, and one memory budget.
  TThreadPool& pool = TThreadPool::Shared();
  TMemoryBudget budget(Settings.MemoryLimit);
  TMemoryTurns turns(pool);
  // Files being converted, those of them waiting for a descriptor, and files finished: a file
  // that runs out of descriptors waits for another to give some back, unless none is running.
  std::atomic<unsigned> running{0}, waitingForDescriptor{0}, ended{0};
  auto work = [&](unsigned Slot) {
    TReverseOptions options;
    options.Handoff = TFrameHandoff::InMemory;
    options.MaxPixels = Settings.MaxPixels;
    options.Budget = &budget;
    options.Pool = &pool;
    options.Mode = Settings.Faithful ? TOutputMode::Faithful : TOutputMode::WholeFrames;
    options.LoopOverride = Settings.Loop;
    options.PingPong = Settings.PingPong;
    options.Speed = Settings.Speed;
    TFileReverser reverser(options);
    TReverseHooks hooks;
    hooks.CancelRequested = [&] { return Cancel.load(); };
    hooks.FrameProgress = [&](uint32_t Done, uint32_t Total) { progress.Frame(Slot, Done, Total); };
    for (size_t i; (i = nextItem.fetch_add(1)) < Items.size();) {
      if (Cancel) {
        cancelled = true;
        return;
      }
      const TPlanItem& item = Items[i];
      if (!item.Failure.empty()) {
        ++failed;
        progress.Print("kestrine-cli: " + TerminalText(item.Name + ": " + item.Failure));
        continue;
      }
      if (!item.MakeFolder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(item.MakeFolder, ec);
        if (ec) {
          ++failed;
          progress.Print("kestrine-cli: " + TerminalText(item.Name + ": cannot create the folder " +
                                                         item.MakeFolder + ": " + ec.message()));
          continue;
        }
      }
      progress.Start(Slot, i + 1, item.FromStandardInput ? item.Name : item.Path);
      ++running;
      TReverseResult result;
      for (;;) {
        const unsigned endedBefore = ended.load();
        turns.BeginShared();
        result = item.FromStandardInput || item.ToStandardOutput
                     ? ReverseStandardStreams(reverser, item, budget, Settings.StandardOutput,
                                              Cancel, hooks)
                     : reverser.ReverseFileTo(item.Name, item.OutputPath, hooks, item.ReadFrom);
        reverser.CloseSource();
        turns.EndShared();
        // Standard input is read once: it cannot be tried again.
        if (result.Outcome == TReverseOutcome::Failed && result.OutOfBudget && workers > 1 &&
            !item.FromStandardInput) {
          turns.BeginAlone();
          result = item.ToStandardOutput
                       ? ReverseStandardStreams(reverser, item, budget, Settings.StandardOutput,
                                                Cancel, hooks)
                       : reverser.ReverseFileTo(item.Name, item.OutputPath, hooks, item.ReadFrom);
          reverser.CloseSource();
          turns.EndAlone();
        }
        if (result.Outcome != TReverseOutcome::Failed || !OutOfDescriptors(result.Error) ||
            Cancel || item.FromStandardInput)
          break;
        // Another file that is running gives its descriptors back when it ends; alone, or with
        // every other one waiting too, this one fails.
        ++waitingForDescriptor;
        pool.Notify();
        bool again = false;
        pool.HelpUntil([&] {
          again = ended.load() != endedBefore;
          return again || Cancel.load() || running.load() <= waitingForDescriptor.load();
        });
        --waitingForDescriptor;
        if (!again) break;
      }
      --running;
      ++ended;
      pool.Notify();
      progress.Finish(Slot);
      switch (result.Outcome) {
        case TReverseOutcome::Converted:
          ++converted;
          if (result.DelaysRaised)
            progress.Print("kestrine-cli: " +
                           TerminalText(item.Name + ": " + std::to_string(result.DelaysRaised) +
                                        (result.DelaysRaised == 1 ? " frame delay was"
                                                                  : " frame delays were") +
                                        " raised to 2 centiseconds, the shortest browsers "
                                        "play"));
          break;
        case TReverseOutcome::Cancelled:
          cancelled = true;
          return;
        case TReverseOutcome::Failed:
          ++failed;
          progress.Print("kestrine-cli: " + TerminalText(FailureLine(item, result.Error)));
          break;
      }
    }
  };

  std::atomic<unsigned> finished{0};
  for (unsigned s = 0; s < workers; ++s)
    pool.SubmitFileTask([&, s] {
      try {
        work(s);
      } catch (const std::exception& e) {
        ++failed;
        progress.Print("kestrine-cli: " + TerminalText(e.what()));
      }
      ++finished;
      pool.Notify();
    });
  pool.WaitUntil([&] { return finished.load() == workers; });
  progress.Close();
  return TCliOutcome{converted.load(), failed.load(), cancelled.load()};
}
