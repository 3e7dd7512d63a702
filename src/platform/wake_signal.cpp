#include "platform/wake_signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace vade::platform {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::uint32_t* word(std::atomic<std::uint32_t>& a) { return reinterpret_cast<std::uint32_t*>(&a); }

// An absolute deadline on CLOCK_MONOTONIC, which steady_clock reads.
void futex_sleep(std::atomic<std::uint32_t>& a, std::uint32_t expected, const timespec* deadline) {
  syscall(SYS_futex, word(a), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_one(std::atomic<std::uint32_t>& a) {
  syscall(SYS_futex, word(a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void WakeSignal::post() {
  if (state_.exchange(kPosted, std::memory_order_acq_rel) == kSleeping) futex_wake_one(state_);
}

bool WakeSignal::try_take() {
  // Only the waiter moves the state away from kPosted, so a plain load
  // spares the exchange when nothing was posted.
  if (state_.load(std::memory_order_relaxed) != kPosted) return false;
  return state_.exchange(kIdle, std::memory_order_acq_rel) == kPosted;
}

bool WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  return sleep_until(&deadline);
}

void WakeSignal::wait() { (void)sleep_until(nullptr); }

bool WakeSignal::sleep_until(const std::chrono::steady_clock::time_point* deadline) {
  timespec ts{};
  if (deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    ts.tv_sec = ns < 0 ? 0 : static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = ns < 0 ? 0 : static_cast<long>(ns % 1'000'000'000);
  }
  for (;;) {
    if (state_.exchange(kIdle, std::memory_order_acq_rel) == kPosted) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    std::uint32_t idle = kIdle;
    // A post between the exchange above and here is taken on the next turn.
    if (!state_.compare_exchange_strong(idle, kSleeping, std::memory_order_acq_rel)) continue;
    // Returns on a wake, on a time-out, on a signal, or at once when a post
    // changed the word first; the next turn tells them apart.
    futex_sleep(state_, kSleeping, deadline ? &ts : nullptr);
  }
}

}  // namespace vade::platform
