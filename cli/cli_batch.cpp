#include "cli/cli_batch.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/core/reverse_file.h"
#include "app/core/thread_pool.h"
#include "cli/file_handle.h"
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

// The order the items start in, such that an item whose source is another's output starts before
// that other one, which waits until the source has been read: no descriptor is held for it. Only
// a loop of such items (through links) needs one of its sources held open from the start.
struct TSchedule {
  std::vector<size_t> Order;
  std::vector<std::vector<size_t>> WaitFor;  // per item: the items that must have read first
  std::vector<std::string> ReadFrom;         // per item: where its source is read
  std::vector<TFileHandle> Held;             // per item: its source, held open for a loop
  std::vector<std::string> Failure;          // per item: a cause found here
};

TSchedule Schedule(const std::vector<TPlanItem>& Items) {
  const size_t n = Items.size();
  TSchedule schedule;
  schedule.WaitFor.resize(n);
  schedule.Held.resize(n);
  schedule.Failure.resize(n);
  std::vector<std::vector<size_t>> readers(n);
  for (size_t i = 0; i < n; ++i) {
    schedule.ReadFrom.push_back(Items[i].ReadFrom);
    for (size_t j : Items[i].SourceWriters) readers[j].push_back(i);
  }
  enum { kNew, kVisiting, kDone };
  std::vector<int> state(n, kNew);
  // Depth first over "is read by", explicitly stacked: chains can be as long as the run.
  for (size_t root = 0; root < n; ++root) {
    if (state[root] != kNew) continue;
    std::vector<std::pair<size_t, size_t>> stack{{root, 0}};  // item, next reader to look at
    state[root] = kVisiting;
    while (!stack.empty()) {
      auto& [j, next] = stack.back();
      if (next == readers[j].size()) {
        state[j] = kDone;
        schedule.Order.push_back(j);
        stack.pop_back();
        continue;
      }
      const size_t i = readers[j][next++];
      if (state[i] == kVisiting) {
        // A loop: this reader's source is held open, and its writer need not wait for it.
        if (!schedule.Held[i].Valid() && schedule.Failure[i].empty() && Items[i].Failure.empty() &&
            schedule.ReadFrom[i].empty()) {
          schedule.Held[i] = TFileHandle(::open(Items[i].Path.c_str(), O_RDONLY | O_CLOEXEC));
          if (schedule.Held[i].Valid())
            schedule.ReadFrom[i] = schedule.Held[i].ProcPath();
          else
            schedule.Failure[i] = std::strerror(errno);
        }
        continue;
      }
      schedule.WaitFor[j].push_back(i);
      if (state[i] == kNew) {
        state[i] = kVisiting;
        stack.emplace_back(i, 0);
      }
    }
  }
  return schedule;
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
  TSchedule schedule = Schedule(Items);
  // Per item: its source has been read (or the item is over), so its name may be replaced.
  std::unique_ptr<std::atomic<bool>[]> read(new std::atomic<bool>[Items.size()]);
  for (size_t i = 0; i < Items.size(); ++i) read[i] = false;
  auto markRead = [&](size_t Index) {
    if (read[Index].exchange(true)) return;
    schedule.Held[Index].Reset();
    pool.Notify();
  };
  // Files being converted, those of them waiting for a descriptor, and files finished: a file
  // that runs out of descriptors waits for another to give some back, unless none is running.
  std::atomic<unsigned> running{0}, waitingForDescriptor{0}, ended{0};

  auto work = [&](unsigned Slot) {
    TReverseOptions options;
    options.Road = TFrameRoad::InMemory;
    options.MaxPixels = Settings.MaxPixels;
    options.Budget = &budget;
    options.Pool = &pool;
    options.Mode = Settings.Faithful ? TOutputMode::Faithful : TOutputMode::SeedDefault;
    options.LoopOverride = Settings.Loop;
    options.PingPong = Settings.PingPong;
    TFileReverser reverser(options);
    TReverseHooks hooks;
    hooks.CancelRequested = [&] { return Cancel.load(); };
    hooks.FrameProgress = [&](uint32_t Done, uint32_t Total) { progress.Frame(Slot, Done, Total); };
    for (size_t n; (n = nextItem.fetch_add(1)) < Items.size();) {
      const size_t i = schedule.Order[n];
      if (Cancel) {
        cancelled = true;
        return;
      }
      const TPlanItem& item = Items[i];
      const std::string failure = item.Failure.empty() ? schedule.Failure[i] : item.Failure;
      if (!failure.empty()) {
        markRead(i);
        ++failed;
        progress.Print("kestrine-cli: " + TerminalText(item.Name + ": " + failure));
        continue;
      }
      // The items reading this one's output as it is now started earlier; they read first.
      pool.HelpUntil([&] {
        return Cancel.load() || std::all_of(schedule.WaitFor[i].begin(), schedule.WaitFor[i].end(),
                                            [&](size_t r) { return read[r].load(); });
      });
      if (Cancel) {
        cancelled = true;
        markRead(i);
        return;
      }
      hooks.SourceRead = [&, i] { markRead(i); };
      progress.Start(Slot, i + 1, item.FromStandardInput ? item.Name : item.Path);
      ++running;
      TReverseResult result;
      for (;;) {
        const unsigned endedBefore = ended.load();
        result = reverser.ReverseFileTo(item.Name, item.OutputPath, hooks, schedule.ReadFrom[i]);
        reverser.CloseSource();
        if (result.Outcome != TReverseOutcome::Failed || !OutOfDescriptors(result.Error) || Cancel)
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
      markRead(i);
      --running;
      ++ended;
      pool.Notify();
      progress.Finish(Slot);
      switch (result.Outcome) {
        case TReverseOutcome::Converted:
          ++converted;
          break;
        case TReverseOutcome::Cancelled:
          cancelled = true;
          return;
        case TReverseOutcome::Failed:
          ++failed;
          progress.Print("kestrine-cli: " + TerminalText(result.Error));
          break;
      }
    }
  };

  std::atomic<unsigned> finished{0};
  for (unsigned s = 0; s < workers; ++s)
    pool.SubmitTask([&, s] {
      try {
        work(s);
      } catch (const std::exception& e) {
        ++failed;
        progress.Print(e.what());
      }
      ++finished;
      pool.Notify();
    });
  pool.WaitUntil([&] { return finished.load() == workers; });
  progress.Close();
  return TCliOutcome{converted.load(), failed.load(), cancelled.load()};
}
