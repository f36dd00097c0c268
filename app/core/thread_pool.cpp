#include "app/core/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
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

TThreadPool::TThreadPool(unsigned Threads) : FMaxThreads(Threads) {
  FThreads.reserve(Threads);
}

TThreadPool::~TThreadPool() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FWake.notify_all();
  FHelpers.notify_all();
  FWaiters.notify_all();
  // No thread starts once stopping is set, so the list is final.
  for (std::thread& t : FThreads) t.join();
}

TThreadPool& TThreadPool::Shared() {
  static TThreadPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

unsigned TThreadPool::StartedThreads() {
  std::lock_guard lock(FMutex);
  return unsigned(FThreads.size());
}

void TThreadPool::StartThreadIfNeeded() {
  if (FStopping || FStarting > 0 || FThreads.size() >= FMaxThreads ||
      FJobs.size() + FTasks.size() <= FIdle)
    return;
  // Counted idle from now, so that the next submission does not start another for this work.
  ++FIdle;
  ++FStarting;
  try {
    // Each thread is named before its first job, so that every job runs under the name.
    FThreads.emplace_back([this, name = PoolThreadName(unsigned(FThreads.size()))] {
      NameThisThread(name);
      Work();
    });
  } catch (...) {
    // The threads already running take the work; with none at all nothing could run it.
    --FIdle;
    --FStarting;
    if (FThreads.empty()) throw;
  }
}

void TThreadPool::SubmitFrameJob(std::function<void()> Job) {
  {
    std::lock_guard lock(FMutex);
    FJobs.push_back(std::move(Job));
    StartThreadIfNeeded();
  }
  // One pool thread for the job, and the threads waiting in HelpUntil, which may take it too.
  FWake.notify_one();
  FHelpers.notify_all();
}

void TThreadPool::SubmitFileTask(std::function<void()> Task) {
  {
    std::lock_guard lock(FMutex);
    FTasks.push_back(std::move(Task));
    StartThreadIfNeeded();
  }
  FWake.notify_one();
}

void TThreadPool::Notify() {
  // Taking the lock orders the waker's change before the waiter's next look at its condition.
  { std::lock_guard lock(FMutex); }
  FHelpers.notify_all();
  FWaiters.notify_all();
}

void TThreadPool::HelpUntil(const std::function<bool()>& Done) {
  std::unique_lock lock(FMutex);
  while (!Done()) {
    if (FJobs.empty()) {
      FHelpers.wait(lock);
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

void TThreadPool::RunBands(uint32_t Count, const std::function<void(uint32_t)>& Band) {
  struct TBands {
    std::atomic<uint32_t> Next{0}, Done{0};
  };
  auto bands = std::make_shared<TBands>();
  // A helper that starts once every band is taken returns at once, without looking at Band.
  auto take = [this, bands, Count, band = &Band] {
    for (uint32_t i; (i = bands->Next.fetch_add(1)) < Count;) {
      (*band)(i);
      if (bands->Done.fetch_add(1) + 1 == Count) Notify();
    }
  };
  const uint32_t helpers = std::min<uint32_t>(Count > 0 ? Count - 1 : 0, FMaxThreads);
  if (helpers > 0) {
    {
      std::lock_guard lock(FMutex);
      for (uint32_t k = 0; k < helpers; ++k) FJobs.push_front(take);
      StartThreadIfNeeded();
    }
    for (uint32_t k = 0; k < helpers; ++k) FWake.notify_one();
  }
  take();
  WaitUntil([&] { return bands->Done.load() == Count; });
}

void TThreadPool::WaitUntil(const std::function<bool()>& Done) {
  std::unique_lock lock(FMutex);
  while (!Done()) FWaiters.wait(lock);
}

void TThreadPool::Work() {
  // Counted idle and starting by whoever started it.
  std::unique_lock lock(FMutex);
  --FStarting;
  // The next thread, if work waits that this one will not take.
  StartThreadIfNeeded();
  for (;;) {
    std::function<void()> next;
    if (!FJobs.empty()) {
      next = std::move(FJobs.front());
      FJobs.pop_front();
    } else if (!FTasks.empty()) {
      next = std::move(FTasks.front());
      FTasks.pop_front();
    } else if (FStopping) {
      --FIdle;
      return;
    } else {
      FWake.wait(lock);
      continue;
    }
    --FIdle;
    StartThreadIfNeeded();
    lock.unlock();
    next();
    next = nullptr;
    lock.lock();
    ++FIdle;
  }
}
