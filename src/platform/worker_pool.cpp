#include "platform/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/fatal.h"

namespace vade::platform {

namespace {

constexpr std::size_t kWorkers = 16;
// Fits Linux's 15-byte limit on thread names as it is.
constexpr const char* kWorkerName = "vorell-worker";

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
      std::lock_guard lock(mutex_);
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
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      run_or_stop(kWorkerName, task);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

Pool& pool() {
  // Started on first use and never destroyed: its threads outlive main.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> task) { pool().push(std::move(task)); }

std::size_t worker_count() { return kWorkers; }

}  // namespace vade::platform
