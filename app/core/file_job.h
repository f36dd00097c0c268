// One file's reversal off the window's thread, so that the window's event loop never waits on a
// file: not on a faithful setup walk, which has no frames to pump between, nor on an output that
// blocks. The window hands the file to a TFileThread and waits for it in its own event loop; the
// TFileJob is what the two threads share while it is in work. A file the window stops waiting for
// (a cancel it did not obey in time, a closed window) is abandoned: told to stop, it finishes on
// its own thread without the window, writing nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/core/reverse_file.h"

// Runs tasks one after another on a thread of its own.
class TFileThread {
 public:
  TFileThread();
  // Finishes the tasks given, then ends the thread.
  ~TFileThread();
  TFileThread(const TFileThread&) = delete;
  TFileThread& operator=(const TFileThread&) = delete;

  void Run(std::function<void()> Task);
  // Waits until no task is left or running, at most Timeout; whether none is.
  bool WaitIdle(std::chrono::steady_clock::duration Timeout);

 private:
  void Loop();

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FTasks;
  bool FBusy = false;
  bool FEnding = false;
  std::thread FThread;
};

// What the window's thread and the file's thread share while one file is in work.
class TFileJob : public std::enable_shared_from_this<TFileJob> {
 public:
  // Hands a call to the window's thread, to run there later (queued); it may never run when the
  // window goes first.
  using TPost = std::function<void(std::function<void()>)>;
  // What the hooks ask of the window, run on the window's thread.
  struct TWindowSide {
    std::function<void(const std::string&)> SetFrameText;
    std::function<void()> ProcessMessages;
  };

  // Shown: every text and pump waits for the window, as on one thread (every text is drawn, a
  // cancel is seen at the very next frame); else the texts are kept for the window to fetch when
  // it draws, and the window's own loop handles its events meanwhile. FaithfulNote: whether a
  // note on the setup walk follows the frame count.
  TFileJob(TPost Post, TWindowSide Window, bool Shown, bool FaithfulNote);

  // The hooks for the reversal, to be called on the file's thread while the job is kept alive.
  TReverseHooks Hooks();

  // On the file's thread, once the reversal has returned: keeps its result and has Woken called
  // on the window's thread (unless abandoned).
  void Finish(TReverseResult Result, std::function<void()> Woken);

  // On the window's thread.
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  const TReverseResult& Result() const { return FResult; }  // once Finished
  // The file stops before its next frame.
  void Stop() { FStop = true; }
  // The window waits no longer: the file's calls to it are dropped from now on.
  void Abandon();
  // The latest frame text the window has not fetched yet.
  std::optional<std::string> TakeFrameText();

  // The note that follows the frame count in the faithful mode, while its setup walk reads every
  // frame before the first is written.
  static std::string WalkNote(uint32_t Frames);

 private:
  // Runs F on the window's thread and waits for it, unless the window abandons the file.
  void OnWindow(std::function<void()> F);
  void SetFrameText(const std::string& Text);

  TPost FPost;
  TWindowSide FWindow;
  const bool FShown;
  const bool FFaithfulNote;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FFinished{false};
  TReverseResult FResult;
  std::mutex FMutex;
  std::condition_variable FAnswered;
  bool FAbandoned = false;
  std::optional<std::string> FFrameText;  // not yet fetched
};
