#include "platform/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vade::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WakeSignal, PostsWithoutAWaiterAreKeptAndTakenOnce) {
  WakeSignal signal;
  for (int i = 0; i < 100000; ++i) signal.post();
  // Taken at once even with a deadline already passed, then gone.
  EXPECT_TRUE(signal.wait_until(Clock::now() - 1s));
  EXPECT_FALSE(signal.try_take());
  EXPECT_FALSE(signal.wait_for(0ms));

  signal.post();
  EXPECT_TRUE(signal.try_take());
  EXPECT_FALSE(signal.try_take());
}

TEST(WakeSignal, TimesOutWithoutAPost) {
  WakeSignal signal;
  const auto start = Clock::now();
  EXPECT_FALSE(signal.wait_for(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(signal.wait_for(-5ms));
  // A time-out leaves no state behind: the next post is taken.
  signal.post();
  EXPECT_TRUE(signal.wait_for(0ms));
}

TEST(WakeSignal, ASleepingWaiterWakesOnAPostAndSeesWhatWasWrittenBefore) {
  WakeSignal signal;
  std::atomic<bool> asleep{false};
  std::uint64_t payload = 0;  // plain: the post orders it
  std::uint64_t seen = 0;
  bool woke = false;
  std::thread waiter([&] {
    asleep = true;
    woke = signal.wait_for(60s);
    seen = payload;
  });
  while (!asleep) std::this_thread::yield();
  // Give the waiter every chance to be inside its sleep; correct either way.
  std::this_thread::sleep_for(20ms);
  payload = 42;
  const auto posted = Clock::now();
  signal.post();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(seen, 42u);
  EXPECT_LT(Clock::now() - posted, 30s);

  // wait() without a limit wakes the same way.
  std::thread forever([&] { signal.wait(); });
  signal.post();
  forever.join();
}

// Two threads hand a turn back and forth; a lost wake-up would stall the
// exchange until the generous limit and fail it.
TEST(WakeSignal, NoPostIsLostBetweenTwoThreads) {
  WakeSignal to_b;
  WakeSignal to_a;
  constexpr int kRounds = 20000;
  std::atomic<int> turn{0};
  std::atomic<bool> stalled{false};
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (turn.load() != 2 * i + 1) {
        if (!to_b.wait_for(30s)) {
          stalled = true;
          return;
        }
      }
      turn.store(2 * i + 2);
      to_a.post();
    }
  });
  for (int i = 0; i < kRounds && !stalled; ++i) {
    turn.store(2 * i + 1);
    to_b.post();
    while (turn.load() != 2 * i + 2 && !stalled) {
      if (!to_a.wait_for(30s)) stalled = true;
    }
  }
  b.join();
  EXPECT_FALSE(stalled);
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

}  // namespace
}  // namespace vade::platform
