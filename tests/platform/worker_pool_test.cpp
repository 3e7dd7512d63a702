/*
 * Tests for the worker pool's two sides. spawn_task runs on a fixed set of short workers named
 * "vorell-worker". spawn_long_task runs on a separate side named "vorell-long", capped by
 * long_worker_limit(). Tasks block on mutex and condition-variable handshakes, and promises report
 * where they ran. Every wait has a timeout, so a broken pool fails a test instead of hanging it.
 */
#include "platform/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vade::platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, AllWorkersRunAtOnceAndMoreTasksWaitForOne) {
  // The rest of the test depends on exactly 16 short workers.
  ASSERT_EQ(worker_count(), 16u);
  std::mutex m;
  std::condition_variable cv;
  std::size_t inside = 0;
  bool release = false;
  std::size_t finished = 0;
  std::string name_seen;

  auto blocking = [&] {
    // 16 bytes is the Linux thread-name limit, terminator included.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(m);
    name_seen = name;
    ++inside;
    cv.notify_all();
    // Each task stays inside until released, so all workers are occupied at once.
    cv.wait_for(lock, 10s, [&] { return release; });
    ++finished;
    cv.notify_all();
  };
  for (std::size_t i = 0; i < worker_count(); ++i) spawn_task(blocking);

  std::promise<void> extra_ran;
  {
    std::unique_lock lock(m);
    // Every worker holds a task at the same time.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == worker_count(); }));
  }
  spawn_task([&] { extra_ran.set_value(); });
  auto extra = extra_ran.get_future();
  // While every worker is held, the extra task must still be waiting after 50 ms.
  EXPECT_EQ(extra.wait_for(50ms), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(extra.wait_for(10s), std::future_status::ready);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == worker_count(); }));
  // Each task overwrites name_seen, so this checks the name of the last one to enter.
  EXPECT_EQ(name_seen, "vorell-worker");
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Tasks that stay inside until released.
struct Hold {
  std::mutex m;
  std::condition_variable cv;
  std::size_t inside = 0;
  std::size_t finished = 0;
  bool released = false;

  // A failed test still lets its tasks go before they lose their holder.
  ~Hold() {
    std::unique_lock lock(m);
    released = true;
    cv.notify_all();
    // Waiting for finished to equal inside keeps tasks that captured this from touching a
    // destroyed Hold.
    cv.wait_for(lock, 20s, [&] { return finished == inside; });
  }

  // The lambda captures this, so the Hold must outlive every spawned task.
  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(m);
      ++inside;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return released; });
      ++finished;
      cv.notify_all();
    };
  }
  bool wait_inside(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return inside == n; });
  }
  bool release_and_wait(std::size_t n) {
    std::unique_lock lock(m);
    released = true;
    cv.notify_all();
    return cv.wait_for(lock, 20s, [&] { return finished == n; });
  }
};

// Where a task ran: its thread's name, and the name of the thread that ran
// the task it handed on.
struct Hop {
  std::promise<std::string> first, second;
};

// Passing requires long_worker_limit() to be above 40, since a 41st long task must still start.
TEST(WorkerPool, LongTasksNeverHoldBackShortOnesOrEachOther) {
  Hold hold;
  constexpr std::size_t kWaiting = 40;
  for (std::size_t i = 0; i < kWaiting; ++i) spawn_long_task(hold.task());
  ASSERT_TRUE(hold.wait_inside(kWaiting));

  // Every short worker is still free, and the long side still takes more.
  std::vector<std::future<std::string>> shorts;
  for (std::size_t i = 0; i < worker_count(); ++i) {
    // The promise is held in a shared_ptr because std::function needs a copyable callable and a
    // promise is move-only.
    auto p = std::make_shared<std::promise<std::string>>();
    shorts.push_back(p->get_future());
    spawn_task([p] { p->set_value(thread_name()); });
  }
  std::promise<std::string> long_ran;
  spawn_long_task([&] { long_ran.set_value(thread_name()); });
  for (auto& f : shorts) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "vorell-worker");
  }
  auto extra = long_ran.get_future();
  ASSERT_EQ(extra.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(extra.get(), "vorell-long");

  EXPECT_TRUE(hold.release_and_wait(kWaiting));
}

TEST(WorkerPool, WorkHandedOnStaysOnItsSide) {
  struct Case {
    void (*spawn)(std::function<void()>);
    const char* side;
  };
  for (const Case& c : {Case{spawn_task, "vorell-worker"}, Case{spawn_long_task, "vorell-long"}}) {
    auto hop = std::make_shared<Hop>();
    c.spawn([hop] {
      hop->first.set_value(thread_name());
      spawn_task([hop] { hop->second.set_value(thread_name()); });
    });
    auto first = hop->first.get_future();
    auto second = hop->second.get_future();
    // Only second is waited on, because first is set before the hop that sets second is spawned.
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready) << c.side;
    EXPECT_EQ(first.get(), c.side);
    EXPECT_EQ(second.get(), c.side);
  }
}

// With the long side at its limit, a further long task only runs once a held one finishes.
TEST(WorkerPool, BeyondItsLimitTheLongSideQueuesInOrder) {
  Hold hold;
  const std::size_t limit = long_worker_limit();
  for (std::size_t i = 0; i < limit; ++i) spawn_long_task(hold.task());
  ASSERT_TRUE(hold.wait_inside(limit));

  std::promise<void> extra_ran;
  spawn_long_task([&] { extra_ran.set_value(); });
  auto extra = extra_ran.get_future();
  EXPECT_EQ(extra.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(hold.release_and_wait(limit));
  EXPECT_EQ(extra.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vade::platform
