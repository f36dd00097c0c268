// The window's file off its thread: the files' thread, and what a file in work shares with the
// window (its progress texts, its pumps, its stop and its end), with a plain queue standing in
// for the window's event loop.
#include "app/core/file_job.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The window's thread as the job sees it: calls posted to it run when the test says so.
class TWindowQueue {
 public:
  TFileJob::TPost Post() {
    return [this](std::function<void()> Call) {
      {
        std::lock_guard lock(FMutex);
        FCalls.push_back(std::move(Call));
      }
      FPosted.notify_all();
    };
  }
  // Waits for the next posted call and runs it here.
  void RunNext() {
    std::unique_lock lock(FMutex);
    FPosted.wait(lock, [this] { return !FCalls.empty(); });
    std::function<void()> call = std::move(FCalls.front());
    FCalls.pop_front();
    lock.unlock();
    call();
  }
  // Waits until a call is posted, without running it.
  void WaitForCall() {
    std::unique_lock lock(FMutex);
    FPosted.wait(lock, [this] { return !FCalls.empty(); });
  }
  size_t Pending() {
    std::lock_guard lock(FMutex);
    return FCalls.size();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FPosted;
  std::deque<std::function<void()>> FCalls;
};

TEST(FileThread, RunsTasksInTurnOffTheCallersThreadAndFinishesThemAtTheEnd) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    TFileThread thread;
    thread.Run([&] { opened.wait(); });
    for (int i = 0; i < 5; ++i)
      thread.Run([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    EXPECT_FALSE(thread.WaitIdle(0ms));  // held at the gate
    gate.set_value();
    EXPECT_TRUE(thread.WaitIdle(std::chrono::hours(1)));
    EXPECT_EQ(order, std::vector<int>({0, 1, 2, 3, 4}));
    thread.Run([&] { order.push_back(5); });
  }  // the last task is done before the thread ends
  EXPECT_EQ(order.back(), 5);
  for (std::thread::id id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// Shown: each text and pump waits for the window and arrives in order, as on one thread.
TEST(FileJob, ShownEveryTextAndPumpWaitsForTheWindow) {
  TWindowQueue window;
  std::vector<std::string> texts;
  int pumps = 0;
  auto job = std::make_shared<TFileJob>(
      window.Post(),
      TFileJob::TWindowSide{[&](const std::string& Text) { texts.push_back(Text); },
                            [&] { ++pumps; }},
      true, false);
  bool woken = false;
  std::thread file([&] {
    TReverseHooks hooks = job->Hooks();
    hooks.SetFrameText("Total 2 Frames");
    hooks.ProcessMessages();
    hooks.SetFrameText("1/2Frame");
    TReverseResult result;
    result.Outcome = TReverseOutcome::Converted;
    job->Finish(result, [&] { woken = true; });
  });
  window.RunNext();
  EXPECT_EQ(texts, std::vector<std::string>({"Total 2 Frames"}));
  EXPECT_EQ(pumps, 0);
  window.RunNext();
  EXPECT_EQ(pumps, 1);
  window.RunNext();
  window.RunNext();  // the end
  file.join();
  EXPECT_EQ(texts, std::vector<std::string>({"Total 2 Frames", "1/2Frame"}));
  EXPECT_TRUE(woken);
  ASSERT_TRUE(job->Finished());
  EXPECT_EQ(job->Result().Outcome, TReverseOutcome::Converted);
  EXPECT_EQ(window.Pending(), 0u);
}

// Kept: the texts wait for the window to fetch the latest; nothing is posted for them, and the
// pumps are left to the window's own loop.
TEST(FileJob, KeptTheWindowFetchesTheLatestTextWhenItDraws) {
  TWindowQueue window;
  auto job = std::make_shared<TFileJob>(
      window.Post(), TFileJob::TWindowSide{[](const std::string&) { FAIL(); }, [] { FAIL(); }},
      false, false);
  TReverseHooks hooks = job->Hooks();
  EXPECT_EQ(job->TakeFrameText(), std::nullopt);
  for (int k = 1; k <= 1000; ++k) {
    hooks.ProcessMessages();
    hooks.SetFrameText(std::to_string(k) + "/1000Frame");
  }
  EXPECT_EQ(window.Pending(), 0u);
  EXPECT_EQ(job->TakeFrameText(), std::optional<std::string>("1000/1000Frame"));
  EXPECT_EQ(job->TakeFrameText(), std::nullopt);  // nothing new since
}

// The faithful mode's note follows the frame count: its setup walk shows no frames of its own.
TEST(FileJob, TheFaithfulModeSaysItReadsTheFramesFirst) {
  TWindowQueue window;
  for (bool faithful : {false, true}) {
    auto job = std::make_shared<TFileJob>(window.Post(), TFileJob::TWindowSide{}, false, faithful);
    TReverseHooks hooks = job->Hooks();
    hooks.SetFrameText("Total 200 Frames");
    hooks.FrameProgress(0, 200);
    EXPECT_EQ(job->TakeFrameText(),
              faithful ? "Total 200 Frames, reading them all first" : "Total 200 Frames");
    hooks.FrameProgress(1, 200);  // the frames' own progress says the rest
    EXPECT_EQ(job->TakeFrameText(), std::nullopt);
  }
}

// A file the window abandons while it waits for the window goes on without it: it is told to
// stop, its calls are dropped, and its end wakes no one.
TEST(FileJob, AnAbandonedFileGoesOnWithoutTheWindow) {
  TWindowQueue window;
  int shown = 0;
  auto job = std::make_shared<TFileJob>(
      window.Post(), TFileJob::TWindowSide{[&](const std::string&) { ++shown; }, [] {}}, true,
      false);
  TReverseHooks hooks = job->Hooks();
  EXPECT_FALSE(hooks.CancelRequested());
  bool woken = false;
  std::thread file([&] {
    hooks.SetFrameText("Total 3 Frames");  // waits: the window never answers
    hooks.SetFrameText("1/3Frame");
    job->Finish({}, [&] { woken = true; });
  });
  window.WaitForCall();
  job->Abandon();
  file.join();
  EXPECT_TRUE(hooks.CancelRequested());
  while (window.Pending() > 0) window.RunNext();  // the call posted before: dropped
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(woken);
  EXPECT_TRUE(job->Finished());
}

TEST(FileJob, AStopReachesTheFileAtItsNextPoll) {
  TWindowQueue window;
  auto job = std::make_shared<TFileJob>(window.Post(), TFileJob::TWindowSide{}, false, false);
  TReverseHooks hooks = job->Hooks();
  EXPECT_FALSE(hooks.CancelRequested());
  job->Stop();
  EXPECT_TRUE(hooks.CancelRequested());
}

}  // namespace
