// The process's thread pool: file tasks that wait for their own frame jobs never stall it, and its
// threads carry names that top -H and debuggers show.
#include "app/core/thread_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

// Three file tasks that each wait for the other two run on three different threads at once, so
// every pool thread reports its name; a pool of eight starts those three only, and none before
// work arrives.
TEST(ThreadPool, StartsAThreadPerTaskInFlightEachNamedAfterTheProgram) {
  TThreadPool pool(8);
  EXPECT_EQ(pool.StartedThreads(), 0u);
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<unsigned> arrived{0}, finished{0};
  for (int i = 0; i < 3; ++i)
    pool.SubmitFileTask([&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex);
        names.insert(name);
      }
      ++arrived;
      pool.Notify();
      pool.WaitUntil([&] { return arrived.load() == 3; });
      ++finished;
      pool.Notify();
    });
  pool.WaitUntil([&] { return finished.load() == 3; });
  EXPECT_EQ(pool.StartedThreads(), 3u);
  EXPECT_THAT(names, ::testing::ElementsAre("kestrine-w1", "kestrine-w2", "kestrine-w3"));
  EXPECT_EQ(PoolThreadName(1023), "kestrine-w1024");  // 14 characters: within the kernel's 15
}

// No more threads than the pool's size start however much work waits: the tasks beyond it run as
// threads come free.
TEST(ThreadPool, StartsNoMoreThreadsThanItsSize) {
  TThreadPool pool(2);
  std::atomic<unsigned> arrived{0}, finished{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i)
    pool.SubmitFileTask([&] {
      ++arrived;
      pool.Notify();
      pool.WaitUntil([&] { return release.load(); });
      ++finished;
      pool.Notify();
    });
  pool.WaitUntil([&] { return arrived.load() == 2; });
  EXPECT_EQ(pool.StartedThreads(), 2u);
  release = true;
  pool.Notify();
  pool.WaitUntil([&] { return finished.load() == 4; });
  EXPECT_EQ(pool.StartedThreads(), 2u);
  EXPECT_EQ(pool.Threads(), 2u);
}

// File tasks that wait for their own frame jobs on a pool with no thread to spare finish: the
// waiting thread runs the jobs itself.
TEST(ThreadPool, TasksWaitingForTheirJobsNeverStall) {
  for (unsigned threads : {1u, 2u}) {
    TThreadPool pool(threads);
    std::atomic<int> finished{0}, jobs{0};
    for (int t = 0; t < 4; ++t)
      pool.SubmitFileTask([&] {
        std::atomic<int> mine{0};
        for (int j = 0; j < 20; ++j)
          pool.SubmitFrameJob([&] {
            ++jobs;
            ++mine;
            pool.Notify();
          });
        pool.HelpUntil([&] { return mine.load() == 20; });
        ++finished;
        pool.Notify();
      });
    pool.HelpUntil([&] { return finished.load() == 4; });
    EXPECT_EQ(jobs.load(), 80);
  }
}
