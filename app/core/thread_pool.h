// One pool of threads for the whole process, shared by the files converted at once and by the
// frames each of them hands out. Two queues: frame jobs, which any thread may run, and file tasks,
// which only idle pool threads start. A thread that waits for its frames runs frame jobs itself
// in the meantime, so a pool of one thread, or as many files as threads, never waits on itself.
// Threads start as work arrives, up to the pool's size: one at a time, whenever more is queued
// than the idle threads can take, each new thread starting the next if work still waits. Work
// that comes faster than threads start (the tiny frames of a small file) is mostly done by the
// threads already there, so a small file starts a thread or two, not one per core.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The name pool thread Index (from 0) carries: "kestrine-w1", "kestrine-w2", ...
std::string PoolThreadName(unsigned Index);

class TThreadPool {
 public:
  // Threads: the most the pool starts. 0 makes a pool without threads of its own, for builds
  // without threads (WebAssembly): every job then runs on the thread that waits for it in
  // HelpUntil.
  explicit TThreadPool(unsigned Threads);
  ~TThreadPool();
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  // The process's pool: up to one thread per core.
  static TThreadPool& Shared();

  // The most threads the pool runs (its share of the cores), started or not.
  unsigned Threads() const { return FMaxThreads; }
  // The threads started so far.
  unsigned StartedThreads();

  // Onto the frame-job queue: run by a pool thread or by a thread helping in HelpUntil. Must not
  // throw.
  void SubmitFrameJob(std::function<void()> Job);
  // Onto the file-task queue: started by an idle pool thread when no frame job is waiting. Must
  // not throw.
  void SubmitFileTask(std::function<void()> Task);

  // Runs frame jobs on the calling thread until Done() holds. Done is evaluated under the pool's
  // lock; whatever makes it true must call Notify afterwards.
  void HelpUntil(const std::function<bool()>& Done);
  // Band(0) to Band(Count - 1), on the calling thread and on the pool threads free to take them
  // (asked before the frame jobs waiting); returns once all are done. The calling thread runs no
  // other job meanwhile: it is the one the others wait for. Band must not throw.
  void RunBands(uint32_t Count, const std::function<void(uint32_t)>& Band);
  // Waits without running anything until Done() holds (for threads outside the pool's share of
  // the cores); the same contract as HelpUntil.
  void WaitUntil(const std::function<bool()>& Done);
  // Wakes the threads waiting in HelpUntil or WaitUntil to look at their condition again.
  void Notify();

 private:
  void Work();
  // Under the lock, after queueing: a new thread when the queues hold more than the idle threads
  // (and those starting) can take.
  void StartThreadIfNeeded();

  const unsigned FMaxThreads;
  std::mutex FMutex;
  // Pool threads wait on FWake, woken one per job or task queued; the threads in HelpUntil on
  // FHelpers, woken by Notify and by every frame job queued; those in WaitUntil on FWaiters,
  // woken by Notify. Nobody is woken for what it cannot take.
  std::condition_variable FWake, FHelpers, FWaiters;
  std::deque<std::function<void()>> FJobs;
  std::deque<std::function<void()>> FTasks;
  bool FStopping = false;
  // Pool threads waiting for work or not yet at their first look at the queues; of them, the
  // ones not yet at their first look (at most one).
  size_t FIdle = 0;
  size_t FStarting = 0;
  std::vector<std::thread> FThreads;
};
