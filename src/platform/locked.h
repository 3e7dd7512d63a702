// A value under its own mutex: the only way to reach the value is through
// the guard that holds the lock.
//
// Lock rules: a guard is held for as long as the value is used and no
// longer; callers keep each hold short (no file, device or network work
// under it), because the mixer thread takes these locks every block.
// try_lock is for the mixer thread where a busy value may be skipped for
// a turn rather than waited for.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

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
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    Guard(std::unique_lock<std::mutex> held, T& v) : lock_(std::move(held)), value_(&v) {}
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

  Guard lock() { return Guard(mutex_, value_); }

  // The guard when the lock is free now; none when someone holds it.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return Guard(std::move(held), value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace vade::platform
