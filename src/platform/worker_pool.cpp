#include "platform/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fatal.h"
#include "platform/mutex.h"

namespace vade::platform {

namespace {

constexpr std::size_t kWorkers = 16;
// Room for every dialog, scan and network call the page can have open at
// once, with no fixed pool for a pile of waiting tasks to fill.
constexpr std::size_t kLongLimit = 128;
constexpr auto kLongIdle = std::chrono::seconds(30);
// Both fit Linux's 15-byte limit on thread names as they are.
constexpr const char* kWorkerName = "vorell-worker";
constexpr const char* kLongName = "vorell-long";

thread_local bool t_long_side = false;

class Pool {
 public:
  Pool() {
    for (std::size_t i = 0; i < kWorkers; ++i) {
      // The workers live as long as the process, which ends with _Exit.
      std::thread([this] { work(); }).detach();
    }
  }

  void push(std::function<void()> task) {
    {
      platform::MutexLock lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    // A name that cannot be set is no error.
    pthread_setname_np(pthread_self(), kWorkerName);
    for (;;) {
      std::function<void()> task;
      {
        platform::MutexLock lock(mutex_);
        while (tasks_.empty()) lock.wait(ready_);
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      run_or_stop(kWorkerName, task);
    }
  }

  platform::Mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
};

// Threads are started on demand. Each idle thread takes at most one queued
// task, so a new thread starts whenever the queue holds more tasks than
// there are idle threads to take them.
class LongPool {
 public:
  void push(std::function<void()> task) {
    platform::MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_ < kLongLimit) {
      try {
        // Detached: the process ends with _Exit, and an idle thread ends itself.
        std::thread([this] { work(); }).detach();
        ++threads_;
      } catch (const std::system_error& e) {
        // The queued task runs when a thread is free; with none at all it
        // would never run.
        if (threads_ == 0) fatal_stop(std::string(kLongName) + ": " + e.what());
      }
    }
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), kLongName);
    t_long_side = true;
    platform::MutexLock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        ++idle_;
        const bool woken = lock.wait_for(ready_, kLongIdle, [this]() REQUIRES(mutex_) { return !tasks_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run_or_stop(kLongName, task);
      // Whatever the task held is gone before the thread waits again.
      task = nullptr;
      lock.lock();
    }
  }

  platform::Mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
};

Pool& pool() {
  // Started on first use and never destroyed: its threads outlive main.
  static Pool* p = new Pool;
  return *p;
}

LongPool& long_pool() {
  static LongPool* p = new LongPool;
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> task) {
  if (t_long_side) {
    long_pool().push(std::move(task));
  } else {
    pool().push(std::move(task));
  }
}

void spawn_long_task(std::function<void()> task) { long_pool().push(std::move(task)); }

std::size_t worker_count() { return kWorkers; }

std::size_t long_worker_limit() { return kLongLimit; }

}  // namespace vade::platform
