// A mutex and its scoped lock that the compiler's lock checks understand
// (thread_safety.h); otherwise std::mutex and a lock over it.
//
// Waits: MutexLock's waits take a std::condition_variable, let the lock go
// meanwhile and hold it again on return, like the condition variable's own.
// A condition is a loop around a plain wait, or a lambda marked with the
// mutex it needs, so the checks see every guarded field read under it:
//   while (!ready) lock.wait(cv);
//   lock.wait_for(cv, timeout, [&]() REQUIRES(m) { return ready; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_safety.h"

namespace vade::platform {

template <class T>
class Locked;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class MutexLock;
  template <class T>
  friend class Locked;
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : mu_(&m) { m.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the lock go for a while and takes it back; guarded values must be
  // looked at afresh afterwards.
  void unlock() RELEASE() {
    mu_->unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_->lock();
    held_ = true;
  }

  // Waits for a notification (or a spurious wake-up); the lock is held on
  // return.
  void wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> inner(mu_->m_, std::adopt_lock);
    cv.wait(inner);
    inner.release();
  }
  // As wait, until `deadline` at the latest.
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> inner(mu_->m_, std::adopt_lock);
    const std::cv_status status = cv.wait_until(inner, deadline);
    inner.release();
    return status;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& cv,
                          const std::chrono::duration<Rep, Period>& timeout) {
    return wait_until(cv, std::chrono::steady_clock::now() + timeout);
  }

  // Waits until `ready()` is true; with a time limit, answers its last
  // value. The condition is called with this lock held, so write it as a
  // lambda marked REQUIRES(the mutex): the checks then cover its body.
  template <class Pred>
  void wait(std::condition_variable& cv, Pred ready) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(cv);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
                Pred ready) NO_THREAD_SAFETY_ANALYSIS {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      if (wait_until(cv, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }

 private:
  Mutex* mu_;
  bool held_ = true;
};

}  // namespace vade::platform
