// A value under its own mutex: the only way to reach the value is through
// the guard that holds the lock.
//
// Lock rules: a guard is held for as long as the value is used and no
// longer; callers keep each hold short (no file, device or network work
// under it), because the mixer thread takes these locks every block.
// try_lock is for the mixer thread where a busy value may be skipped for
// a turn rather than waited for.
//
// The value is GUARDED_BY its mutex. The guard carries no attributes: every
// guard is handed out by value, which clang's checks follow only from clang
// 16 on; with an annotated release, every `auto g = x.lock();` would read
// as releasing a lock never taken.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "platform/mutex.h"
#include "platform/thread_safety.h"

namespace vade::platform {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    // Reaches the value while its mutex is taken (below the checks).
    explicit Guard(Locked& owner) NO_THREAD_SAFETY_ANALYSIS : lock_(owner.mutex_.m_),
                                                             value_(&owner.value_) {}
    // Takes over a mutex already held.
    Guard(Locked& owner, std::adopt_lock_t) REQUIRES(owner.mutex_) NO_THREAD_SAFETY_ANALYSIS
        : lock_(owner.mutex_.m_, std::adopt_lock),
          value_(&owner.value_) {}
    Guard(Guard&&) noexcept = default;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Lets the lock go for a while (a wait on another thread) and takes it
    // back; the value must be looked at afresh afterwards.
    void unlock() { lock_.unlock(); }
    void relock() { lock_.lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(*this); }

  // The guard when the lock is free now; none when someone holds it.
  // The held mutex leaves inside the guard, where the checks cannot follow.
  std::optional<Guard> try_lock() NO_THREAD_SAFETY_ANALYSIS {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, std::adopt_lock);
  }

 private:
  Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
};

}  // namespace vade::platform
