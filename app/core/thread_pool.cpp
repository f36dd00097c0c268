#include "app/core/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <string>

std::string PoolThreadName(unsigned Index) {
  return "kestrine-w" + std::to_string(Index + 1);
}

namespace {

// Shown by top -H and debuggers; the kernel keeps 15 characters.
void NameThisThread(const std::string& Name) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), Name.substr(0, 15).c_str());
#else
  (void)Name;
#endif
}

}  // namespace

TThreadPool::TThreadPool(unsigned Threads) {
  FThreads.reserve(Threads);
  // Each thread is named before its first job, so that every job runs under the name.
  for (unsigned i = 0; i < Threads; ++i)
    FThreads.emplace_back([this, name = PoolThreadName(i)] {
      NameThisThread(name);
      Work();
    });
}

TThreadPool::~TThreadPool() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FWake.notify_all();
  for (std::thread& t : FThreads) t.join();
}

TThreadPool& TThreadPool::Shared() {
  static TThreadPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

void TThreadPool::SubmitFrameJob(std::function<void()> Job) {
  {
    std::lock_guard lock(FMutex);
    FJobs.push_back(std::move(Job));
  }
  FWake.notify_all();
}

void TThreadPool::SubmitFileTask(std::function<void()> Task) {
  {
    std::lock_guard lock(FMutex);
    FTasks.push_back(std::move(Task));
  }
  FWake.notify_all();
}

void TThreadPool::Notify() {
  // Taking the lock orders the waker's change before the waiter's next look at its condition.
  { std::lock_guard lock(FMutex); }
  FWake.notify_all();
}

void TThreadPool::HelpUntil(const std::function<bool()>& Done) {
  std::unique_lock lock(FMutex);
  while (!Done()) {
    if (FJobs.empty()) {
      FWake.wait(lock);
      continue;
    }
    std::function<void()> job = std::move(FJobs.front());
    FJobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

void TThreadPool::WaitUntil(const std::function<bool()>& Done) {
  std::unique_lock lock(FMutex);
  while (!Done()) FWake.wait(lock);
}

void TThreadPool::Work() {
  std::unique_lock lock(FMutex);
  for (;;) {
    std::function<void()> next;
    if (!FJobs.empty()) {
      next = std::move(FJobs.front());
      FJobs.pop_front();
    } else if (!FTasks.empty()) {
      next = std::move(FTasks.front());
      FTasks.pop_front();
    } else if (FStopping) {
      return;
    } else {
      FWake.wait(lock);
      continue;
    }
    lock.unlock();
    next();
    next = nullptr;
    lock.lock();
  }
}
