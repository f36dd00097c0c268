/*
 * Runs each file's reversal on a worker thread and carries its calls back to the window's thread.
 * TFileThread takes tasks in order from a queue under one mutex. TFileJob's hooks route frame
 * texts and message pumps through OnWindow, which posts them and blocks until they have run or the
 * job is abandoned. Finish stores the result and posts Woken.
 */
#include "app/core/file_job.h"

#include <utility>

#include "platform/system.h"

// FThread is declared after the mutex, queue and flags, so they are built before Loop starts using
// them.
TFileThread::TFileThread() : FThread([this] { Loop(); }) {}

TFileThread::~TFileThread() {
  {
    std::lock_guard lock(FMutex);
    FEnding = true;
  }
  FChanged.notify_all();
  FThread.join();
}

void TFileThread::Run(std::function<void()> Task) {
  {
    std::lock_guard lock(FMutex);
    FTasks.push_back(std::move(Task));
  }
  FChanged.notify_all();
}

bool TFileThread::WaitIdle(std::chrono::steady_clock::duration Timeout) {
  std::unique_lock lock(FMutex);
  // Idle needs an empty queue and no running task; an empty queue alone would miss the task Loop
  // has already taken.
  return FChanged.wait_for(lock, Timeout, [this] { return FTasks.empty() && !FBusy; });
}

void TFileThread::Loop() {
  std::unique_lock lock(FMutex);
  for (;;) {
    FChanged.wait(lock, [this] { return FEnding || !FTasks.empty(); });
    // Loop returns only once the queue is empty, so tasks given before destruction still run.
    if (FTasks.empty()) return;  // ending, with nothing left to do
    std::function<void()> task = std::move(FTasks.front());
    FTasks.pop_front();
    FBusy = true;
    // The lock is released while the task runs, so Run and WaitIdle are not blocked by it.
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the thread counts as idle
    lock.lock();
    FBusy = false;
    FChanged.notify_all();
  }
}

TFileJob::TFileJob(TPost Post, TWindowSide Window, bool Shown, bool FaithfulNote)
    : FPost(std::move(Post)),
      FWindow(std::move(Window)),
      FShown(Shown),
      FFaithfulNote(FaithfulNote) {}

std::string TFileJob::WalkNote(uint32_t Frames) {
  return Format("Total %u Frames, reading them all first", Frames);
}

TReverseHooks TFileJob::Hooks() {
  TReverseHooks hooks;
  hooks.SetFrameText = [this](const std::string& Text) { SetFrameText(Text); };
  hooks.ProcessMessages = [this] {
    if (FShown) OnWindow(FWindow.ProcessMessages);
  };
  hooks.CancelRequested = [this] { return FStop.load(); };
  // The setup walk comes right after the frame count and shows no frames of its own.
  hooks.FrameProgress = [this](uint32_t Done, uint32_t Total) {
    if (FFaithfulNote && Done == 0 && Total > 0) SetFrameText(WalkNote(Total));
  };
  return hooks;
}

void TFileJob::SetFrameText(const std::string& Text) {
  if (FShown) {
    OnWindow([this, Text] { FWindow.SetFrameText(Text); });
    return;
  }
  std::lock_guard lock(FMutex);
  FFrameText = Text;
}

std::optional<std::string> TFileJob::TakeFrameText() {
  std::lock_guard lock(FMutex);
  return std::exchange(FFrameText, std::nullopt);
}

void TFileJob::OnWindow(std::function<void()> F) {
  // The flag is shared with the posted call, which may run after this call has returned.
  auto answered = std::make_shared<bool>(false);  // guarded by FMutex
  {
    std::lock_guard lock(FMutex);
    if (FAbandoned) return;
  }
  FPost([self = shared_from_this(), F = std::move(F), answered] {
    bool abandoned = false;
    {
      std::lock_guard lock(self->FMutex);
      abandoned = self->FAbandoned;
    }
    if (!abandoned) F();  // outside the lock: a pump may abandon this very file
    {
      std::lock_guard lock(self->FMutex);
      *answered = true;
    }
    self->FAnswered.notify_all();
  });
  std::unique_lock lock(FMutex);
  // If the window never runs the posted call, only Abandon releases this wait.
  FAnswered.wait(lock, [&] { return *answered || FAbandoned; });
}

void TFileJob::Abandon() {
  {
    std::lock_guard lock(FMutex);
    FAbandoned = true;
  }
  FStop = true;
  FAnswered.notify_all();
}

void TFileJob::Finish(TReverseResult Result, std::function<void()> Woken) {
  FResult = std::move(Result);
  // The release store pairs with Finished's acquire load, so the window sees FResult once Finished
  // is true.
  FFinished.store(true, std::memory_order_release);
  {
    std::lock_guard lock(FMutex);
    if (FAbandoned) return;
  }
  FPost([self = shared_from_this(), Woken = std::move(Woken)] {
    {
      std::lock_guard lock(self->FMutex);
      if (self->FAbandoned) return;
    }
    Woken();
  });
}
