#include "cli/cli_batch.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/core/reverse_file.h"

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
    FSlots[Slot] = TSlot{true, Number, std::filesystem::path(Path).filename().string(), 0, 0};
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
    std::string text;
    for (const TSlot& s : FSlots) {
      if (!s.Active) continue;
      if (!text.empty()) text += " | ";
      text += "file " + std::to_string(s.Number) + " of " + std::to_string(FTotal) + " " + s.Name;
      if (s.Frames) text += ": frame " + std::to_string(s.Done) + " of " + std::to_string(s.Frames);
    }
    // Wider than the terminal, the line would wrap and could no longer be redrawn in place.
    if (text.size() >= FColumns) text.resize(FColumns - 1);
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

}  // namespace

std::string CliOutputFolder(const std::string& Source, const std::string& OutputFolder) {
  if (!OutputFolder.empty()) return OutputFolder;
  std::string folder = std::filesystem::path(Source).parent_path().string();
  return folder.empty() ? "." : folder;
}

TCliOutcome RunCliBatch(const TCliSettings& Settings, const std::atomic<bool>& Cancel,
                        std::FILE* Errors) {
  // Files that would write the same output form one group, converted in order by one thread.
  std::vector<std::vector<size_t>> groups;
  {
    std::map<std::string, size_t> byOutput;
    for (size_t i = 0; i < Settings.Files.size(); ++i) {
      const std::string& file = Settings.Files[i];
      std::string out = ReverseOutputPath(file, CliOutputFolder(file, Settings.OutputFolder));
      std::error_code ec;
      std::filesystem::path key = std::filesystem::absolute(out, ec).lexically_normal();
      auto [it, added] = byOutput.emplace(ec ? out : key.string(), groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(i);
    }
  }

  const unsigned workers =
      unsigned(std::clamp<size_t>(Settings.Jobs, 1, std::max<size_t>(groups.size(), 1)));
  TProgressLine progress(Errors, Settings.Progress, Settings.Files.size(), workers);
  std::atomic<size_t> nextGroup{0};
  std::atomic<int> converted{0}, failed{0};
  std::atomic<bool> cancelled{false};

  auto work = [&](unsigned Slot) {
    TReverseOptions options;
    options.Road = TFrameRoad::InMemory;
    options.Mode = Settings.Faithful ? TOutputMode::Faithful : TOutputMode::SeedDefault;
    options.LoopOverride = Settings.Loop;
    options.PingPong = Settings.PingPong;
    TFileReverser reverser(options);
    TReverseHooks hooks;
    hooks.CancelRequested = [&] { return Cancel.load(); };
    hooks.FrameProgress = [&](uint32_t Done, uint32_t Total) { progress.Frame(Slot, Done, Total); };
    for (size_t g; (g = nextGroup.fetch_add(1)) < groups.size();) {
      for (size_t i : groups[g]) {
        if (Cancel) {
          cancelled = true;
          return;
        }
        const std::string& file = Settings.Files[i];
        progress.Start(Slot, i + 1, file);
        TReverseResult result =
            reverser.ReverseFile(file, CliOutputFolder(file, Settings.OutputFolder), hooks);
        reverser.CloseSource();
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
            progress.Print(result.Error);
            break;
        }
      }
    }
  };

  if (workers == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    for (unsigned s = 0; s < workers; ++s) threads.emplace_back(work, s);
    for (std::thread& t : threads) t.join();
  }
  progress.Close();
  return TCliOutcome{converted.load(), failed.load(), cancelled.load()};
}
