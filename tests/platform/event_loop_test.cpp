/*
 * Checks the process-wide event loop while it runs on a thread of its own. Work posted from any
 * thread runs on the loop thread, in the order each poster posted it. Work posted from inside the
 * loop waits until the current item has finished. A quit asked before the loop starts still ends
 * it once it runs. The fixture starts run_event_loop in SetUp and stops it with quit_event_loop
 * and join in TearDown, so every TEST_F body can post freely.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vade::platform {
namespace {

using namespace std::chrono_literals;

class EventLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([] { run_event_loop(); });
  }
  void TearDown() override {
    quit_event_loop();
    loop_.join();
  }
  std::thread loop_;
};

TEST_F(EventLoop, PostedWorkRunsInOrderOnTheLoopThread) {
  EXPECT_FALSE(on_event_loop_thread());
  auto seen = std::make_shared<std::vector<int>>();
  // Both counters are shared pointers copied into each posted item, so the items own them and
  // never reach into the test's stack.
  auto all_on_loop = std::make_shared<bool>(true);
  std::promise<void> done;
  // Posted from two threads; each thread's items must keep their order.
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      post_to_event_loop([=] {
        seen->push_back(1000 + i);
        *all_on_loop = *all_on_loop && on_event_loop_thread();
      });
    }
  });
  for (int i = 0; i < 200; ++i) {
    post_to_event_loop([=] {
      seen->push_back(i);
      *all_on_loop = *all_on_loop && on_event_loop_thread();
    });
  }
  other.join();
  // This item is posted after both series are queued (other has been joined), so once it runs all
  // 400 items have run before it.
  post_to_event_loop([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);

  ASSERT_EQ(seen->size(), 400u);
  // The two threads' items may interleave in any way, so only the order within each series is
  // checked: values below 1000 must come 0, 1, 2, … and the rest 1000, 1001, ….
  int next_mine = 0, next_other = 1000;
  for (int v : *seen) {
    if (v < 1000) {
      EXPECT_EQ(v, next_mine++);
    } else {
      EXPECT_EQ(v, next_other++);
    }
  }
  EXPECT_TRUE(*all_on_loop);
}

TEST_F(EventLoop, PostingFromTheLoopThreadNeverRunsInline) {
  std::promise<std::vector<int>> result;
  post_to_event_loop([&] {
    auto order = std::make_shared<std::vector<int>>();
    post_to_event_loop([order, &result] {
      order->push_back(2);
      result.set_value(*order);
    });
    // Had the inner post run inline, it would have pushed 2 and set the result to {2} before this
    // push of 1.
    order->push_back(1);
  });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<int>{1, 2}));
}

TEST(EventLoopQuit, AQuitAskedBeforeTheLoopRunsEndsIt) {
  quit_event_loop();
  std::promise<void> ended;
  std::thread loop([&] {
    run_event_loop();
    ended.set_value();
  });
  bool ok = ended.get_future().wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ok);
  // If the loop did not end in time, a second quit lets join return instead of hanging the whole
  // test run.
  if (!ok) quit_event_loop();
  loop.join();
}

}  // namespace
}  // namespace vade::platform
