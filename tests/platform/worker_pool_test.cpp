#include "platform/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

namespace vade::platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, AllWorkersRunAtOnceAndMoreTasksWaitForOne) {
  ASSERT_EQ(worker_count(), 16u);
  std::mutex m;
  std::condition_variable cv;
  std::size_t inside = 0;
  bool release = false;
  std::size_t finished = 0;
  std::string name_seen;

  auto blocking = [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(m);
    name_seen = name;
    ++inside;
    cv.notify_all();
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
  EXPECT_EQ(extra.wait_for(50ms), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(extra.wait_for(10s), std::future_status::ready);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == worker_count(); }));
  EXPECT_EQ(name_seen, "vorell-worker");
}

}  // namespace
}  // namespace vade::platform
