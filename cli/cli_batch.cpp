#include "cli/cli_batch.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// A line of this tool names the source, then the cause: an output it could not write is named
// after a one-word verb ("NAME: cannot create OUT: cause"); other failures keep the engine's words.
std::string FailureLine(const TPlanItem& Item, const TFailure& Failure) {
  if (Failure.Kind != TFailureKind::Output || Failure.Output != Item.OutputPath ||
      Failure.Action.find(' ') != std::string::npos)
    return FailureText(Failure);
  const std::string shown = Item.ToStandardOutput
                                ? "the output for standard output (" + Item.OutputPath + ")"
                                : Item.OutputPath;
  return Failure.File + ": cannot " + Failure.Action + " " + shown + ": " + Failure.Cause;
}

// One run of the tool: the planned items shared by worker tasks on the process's pool, one
// memory budget, and the counts of what became of each item.
class TCliRun {
 public:
  TCliRun(const TCliSettings& Settings, const std::vector<TPlanItem>& Items,
          const std::atomic<bool>& Cancel, std::FILE* Errors)
      : FSettings(Settings),
        FItems(Items),
        FCancel(Cancel),
        FWorkers(unsigned(std::clamp<size_t>(Settings.Jobs, 1, std::max<size_t>(Items.size(), 1)))),
        FProgress(Errors, Settings.Progress, Items.size(), FWorkers),
        FPool(TThreadPool::Shared()),
        FBudget(Settings.MemoryLimit),
        FTurns(FPool) {}

  // The files share the process's pool with their frames, and one memory budget.
  TCliOutcome Run() {
    std::atomic<unsigned> finished{0};
    for (unsigned s = 0; s < FWorkers; ++s)
      FPool.SubmitFileTask([&, s] {
        try {
          Work(s);
        } catch (const std::exception& e) {
          ++FFailed;
          FProgress.Print("kestrine-cli: " + TerminalText(e.what()));
        }
        ++finished;
        FPool.Notify();
      });
    FPool.WaitUntil([&] { return finished.load() == FWorkers; });
    FProgress.Close();
    return TCliOutcome{FConverted.load(), FFailed.load(), FCancelled.load()};
  }

 private:
  // One worker: takes the next item until none is left or the run is cancelled.
  void Work(unsigned Slot) {
    TFileReverser reverser(Options());
    TReverseHooks hooks;
    hooks.CancelRequested = [&] { return FCancel.load(); };
    hooks.FrameProgress = [&](uint32_t Done, uint32_t Total) {
      FProgress.Frame(Slot, Done, Total);
    };
    for (size_t i; (i = FNextItem.fetch_add(1)) < FItems.size();) {
      if (FCancel) {
        FCancelled = true;
        return;
      }
      const TPlanItem& item = FItems[i];
      if (!item.Failure.empty()) {
        Fail(item.Name + ": " + item.Failure);
        continue;
      }
      if (!item.MakeFolder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(item.MakeFolder, ec);
        if (ec) {
          Fail(item.Name + ": cannot create the folder " + item.MakeFolder + ": " + ec.message());
          continue;
        }
      }
      FProgress.Start(Slot, i + 1, item.FromStandardInput ? item.Name : item.Path);
      const TReverseResult result = Convert(reverser, item, hooks);
      FProgress.Finish(Slot);
      if (!Report(item, result)) return;
    }
  }

  TReverseOptions Options() {
    TReverseOptions options;
    options.Handoff = TFrameHandoff::InMemory;
    options.MaxPixels = FSettings.MaxPixels;
    options.Budget = &FBudget;
    options.Pool = &FPool;
    options.Mode = FSettings.Faithful ? TOutputMode::Faithful : TOutputMode::WholeFrames;
    options.LoopOverride = FSettings.Loop;
    options.PingPong = FSettings.PingPong;
    options.Speed = FSettings.Speed;
    options.Into = FSettings.Plan.Into;
    return options;
  }

  TReverseResult ConvertOnce(TFileReverser& Reverser, const TPlanItem& Item,
                             const TReverseHooks& Hooks) {
    TReverseResult result =
        Item.FromStandardInput || Item.ToStandardOutput || Item.OutputNamed
            ? ReverseStandardStreams(Reverser, Item, FBudget, FSettings.StandardOutput, FCancel,
                                     Hooks)
            : Reverser.ReverseFileTo(Item.Name, Item.OutputPath, Hooks, Item.ReadFrom);
    Reverser.CloseSource();
    return result;
  }

  // One item, tried again alone when the budget was short for it beside other files, and again
  // when another file gives descriptors back after it ran out of them.
  TReverseResult Convert(TFileReverser& Reverser, const TPlanItem& Item,
                         const TReverseHooks& Hooks) {
    ++FRunning;
    TReverseResult result;
    for (;;) {
      const unsigned endedBefore = FEnded.load();
      FTurns.BeginShared();
      result = ConvertOnce(Reverser, Item, Hooks);
      FTurns.EndShared();
      // Standard input is read once: it cannot be tried again.
      if (result.Outcome == TReverseOutcome::Failed && result.Failure.OutOfBudget() &&
          FWorkers > 1 && !Item.FromStandardInput) {
        FTurns.BeginAlone();
        result = ConvertOnce(Reverser, Item, Hooks);
        FTurns.EndAlone();
      }
      if (result.Outcome != TReverseOutcome::Failed || !result.Failure.OutOfDescriptors() ||
          FCancel || Item.FromStandardInput)
        break;
      // Another file that is running gives its descriptors back when it ends; alone, or with
      // every other one waiting too, this one fails.
      ++FWaitingForDescriptor;
      FPool.Notify();
      bool again = false;
      FPool.HelpUntil([&] {
        again = FEnded.load() != endedBefore;
        return again || FCancel.load() || FRunning.load() <= FWaitingForDescriptor.load();
      });
      --FWaitingForDescriptor;
      if (!again) break;
    }
    --FRunning;
    ++FEnded;
    FPool.Notify();
    return result;
  }

  // Counts and reports what became of an item; false when the run was cancelled.
  bool Report(const TPlanItem& Item, const TReverseResult& Result) {
    switch (Result.Outcome) {
      case TReverseOutcome::Converted:
        ++FConverted;
        if (FSettings.ConvertedSoFar) ++*FSettings.ConvertedSoFar;
        if (Result.DelaysRaised)
          FProgress.Print(
              "kestrine-cli: " +
              TerminalText(Item.Name + ": " + std::to_string(Result.DelaysRaised) +
                           (Result.DelaysRaised == 1 ? " frame delay was" : " frame delays were") +
                           " raised to 2 centiseconds, the shortest browsers "
                           "play"));
        return true;
      case TReverseOutcome::Cancelled:
        FCancelled = true;
        return false;
      case TReverseOutcome::Failed:
        ++FFailed;
        FProgress.Print("kestrine-cli: " + TerminalText(FailureLine(Item, Result.Failure)));
        return true;
    }
    return true;
  }

  void Fail(const std::string& Line) {
    ++FFailed;
    FProgress.Print("kestrine-cli: " + TerminalText(Line));
  }

  const TCliSettings& FSettings;
  const std::vector<TPlanItem>& FItems;
  const std::atomic<bool>& FCancel;
  const unsigned FWorkers;
  TProgressLine FProgress;
  TThreadPool& FPool;
  TMemoryBudget FBudget;
  TMemoryTurns FTurns;
  std::atomic<size_t> FNextItem{0};
  std::atomic<int> FConverted{0}, FFailed{0};
  std::atomic<bool> FCancelled{false};
  // Files being converted, those of them waiting for a descriptor, and files finished: a file
  // that runs out of descriptors waits for another to give some back, unless none is running.
  std::atomic<unsigned> FRunning{0}, FWaitingForDescriptor{0}, FEnded{0};
};

}  // namespace

TCliOutcome RunCliBatch(const TCliSettings& Settings, const std::vector<TPlanItem>& Items,
                        const std::atomic<bool>& Cancel, std::FILE* Errors) {
  return TCliRun(Settings, Items, Cancel, Errors).Run();
}
