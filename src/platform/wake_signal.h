// A wake-up for one sleeping thread that any thread may give without
// waiting: the real-time mixer posts it after it has queued work, a
// reader or the encoder sleeps on it until there is work or a time-out.
//
// A post is remembered until the waiter takes it, so a post that lands
// before the wait begins is never lost; several posts before one wait wake
// it once. post() is an atomic exchange and makes a system call (a futex
// wake) only when the waiter is asleep; it never blocks, allocates or
// locks, so the mixer thread may call it on every block.
//
// Memory: what a poster wrote before post() is visible to the waiter after
// the wait that took that post returns.
//
// Thread rules: post() from any number of threads; wait/wait_until/
// wait_for from one thread at a time (the one waiter).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vade::platform {

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void post();

  // True when a post was taken; false when `deadline` passed first.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  // Waits for a post without a time limit.
  void wait();

  // Takes a pending post without sleeping; true when there was one.
  bool try_take();

 private:
  static constexpr std::uint32_t kIdle = 0;
  static constexpr std::uint32_t kPosted = 1;
  static constexpr std::uint32_t kSleeping = 2;
  bool sleep_until(const std::chrono::steady_clock::time_point* deadline);

  std::atomic<std::uint32_t> state_{kIdle};
};

}  // namespace vade::platform
