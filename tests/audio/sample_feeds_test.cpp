// The fixed rings between the mixer thread and its neighbours: order,
// refusal when full or abandoned, and one producer racing one consumer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "audio/mixer/sample_feeds.h"
#include "platform/spsc_ring.h"

namespace vade::audio {
namespace {

using namespace std::chrono_literals;

std::vector<float> block_of(float value) { return std::vector<float>(kBlockFloats, value); }

TEST(ProgramFeed, BlocksArriveInOrderAndAFullRingRefuses) {
  auto [tx, rx] = program_feed();
  EXPECT_FALSE(rx.try_receive());
  for (std::size_t k = 0; k < kProgramQueueBlocks; ++k) {
    ASSERT_TRUE(tx.try_send(block_of(static_cast<float>(k)))) << k;
  }
  EXPECT_FALSE(tx.try_send(block_of(-1.0f)));
  EXPECT_EQ(rx.size(), kProgramQueueBlocks);

  // Taking one makes room for one, which lands behind the rest.
  ASSERT_EQ(rx.try_receive()->front(), 0.0f);
  EXPECT_TRUE(tx.try_send(block_of(500.0f)));
  EXPECT_FALSE(tx.try_send(block_of(-1.0f)));
  for (std::size_t k = 1; k < kProgramQueueBlocks; ++k) {
    auto block = rx.receive_for(10ms);
    ASSERT_TRUE(block);
    ASSERT_EQ(block->front(), static_cast<float>(k));
    ASSERT_EQ(block->back(), static_cast<float>(k));
  }
  EXPECT_EQ(rx.try_receive()->front(), 500.0f);

  // A short block is padded with silence.
  ASSERT_TRUE(tx.try_send(std::vector<float>(10, 0.5f)));
  auto short_block = rx.try_receive();
  ASSERT_TRUE(short_block);
  EXPECT_EQ((*short_block)[9], 0.5f);
  EXPECT_EQ((*short_block)[10], 0.0f);
}

TEST(ProgramFeed, EitherEndGoing) {
  {
    auto [tx, rx] = program_feed();
    { ProgramReceiver gone = std::move(rx); }
    EXPECT_FALSE(tx.try_send(block_of(1.0f)));
  }
  {
    auto [tx, rx] = program_feed();
    ASSERT_TRUE(tx.try_send(block_of(1.0f)));
    EXPECT_FALSE(rx.senders_gone());
    { ProgramSender gone = std::move(tx); }
    EXPECT_TRUE(rx.senders_gone());
    // What was sent is still delivered; then the wait ends at once.
    EXPECT_TRUE(rx.receive_for(10ms));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.receive_for(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  {
    // Nothing sent: the wait ends with its time-out.
    auto [tx, rx] = program_feed();
    EXPECT_FALSE(rx.receive_for(20ms));
  }
}

// The receiver sleeps until a batch is queued; a lost wake-up would leave
// it asleep for its whole minute-long limit and fail the run.
TEST(ProgramFeed, ASleepingReceiverWakesForEachBatchAndGetsEveryBlockInOrder) {
  auto [tx, rx] = program_feed();
  constexpr std::size_t kBlocks = 3000;
  std::vector<float> got;
  bool timed_out = false;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    while (got.size() < kBlocks) {
      auto block = rx.receive_for(60s);
      if (!block) {
        timed_out = true;
        return;
      }
      got.push_back(block->front());
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < kBlocks; ++k) {
    while (!tx.try_send(block_of(static_cast<float>(k)))) std::this_thread::yield();
    // Now and then the sender pauses, so the receiver empties the ring
    // and goes to sleep.
    if (k % 97 == 0) std::this_thread::sleep_for(1ms);
  }
  // Fewer than a batch may be left: the sender's going wakes the receiver.
  { ProgramSender gone = std::move(tx); }
  receiver.join();
  EXPECT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);
  ASSERT_EQ(got.size(), kBlocks);
  for (std::size_t k = 0; k < kBlocks; ++k) ASSERT_EQ(got[k], static_cast<float>(k)) << k;
}

TEST(ProgramFeed, FewerBlocksThanABatchArriveWhenTheSenderGoesOrAtTheTimeOut) {
  static_assert(kProgramWakeBlocks > 1);
  {
    auto [tx, rx] = program_feed();
    std::optional<ProgramBlock> first;
    std::thread receiver([&, rx = std::move(rx)]() mutable { first = rx.receive_for(60s); });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.try_send(block_of(7.0f)));
    const auto t0 = std::chrono::steady_clock::now();
    { ProgramSender gone = std::move(tx); }
    receiver.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->front(), 7.0f);
  }
  {
    // One block and no more: the sleeping receiver takes it at its limit.
    auto [tx, rx] = program_feed();
    std::optional<ProgramBlock> first;
    std::thread receiver([&, rx = std::move(rx)]() mutable { first = rx.receive_for(300ms); });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.try_send(block_of(5.0f)));
    receiver.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->front(), 5.0f);
  }
  {
    auto [tx, rx] = program_feed();
    ASSERT_TRUE(tx.try_send(block_of(3.0f)));
    ASSERT_TRUE(rx.receive_for(0ms));
    ASSERT_TRUE(tx.try_send(block_of(4.0f)));
    // Already queued: no wait at all.
    EXPECT_EQ(rx.receive_for(10s)->front(), 4.0f);
  }
}

TEST(CaptureFeed, WholeBuffersOrNothing) {
  auto [tx, rx] = capture_feed();
  std::vector<float> out(8);
  EXPECT_EQ(rx.take(out), 0u);
  // A trailing odd sample is left out, so frames stay aligned.
  ASSERT_TRUE(tx.try_send(std::vector<float>{1, 2, 3}));
  ASSERT_TRUE(tx.try_send(std::vector<float>{4, 5}));
  ASSERT_EQ(rx.take(out), 4u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_EQ(out[2], 4.0f);
  EXPECT_EQ(out[3], 5.0f);

  // A buffer that does not fit whole is refused whole.
  ASSERT_TRUE(tx.try_send(std::vector<float>(kCaptureRingFloats - 2, 0.1f)));
  EXPECT_FALSE(tx.try_send(std::vector<float>(4, 0.2f)));
  EXPECT_TRUE(tx.try_send(std::vector<float>(2, 0.3f)));
  { CaptureReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.try_send(std::vector<float>(2, 0.3f)));
}

TEST(SpscRing, OneProducerOneConsumerKeepEveryValueInOrder) {
  platform::SpscRing<std::uint64_t> ring(64);
  EXPECT_EQ(ring.capacity(), 64u);
  constexpr std::uint64_t kCount = 2'000'000;
  std::thread producer([&] {
    std::uint64_t next = 0;
    std::vector<std::uint64_t> batch(7);
    while (next < kCount) {
      const std::uint64_t before = next;
      if (next % 3 == 0) {
        if (ring.push(next)) ++next;
      } else {
        for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = next + i;
        const std::size_t n = ring.push(std::span<const std::uint64_t>(batch).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), kCount - next))));
        next += n;
      }
      // A full ring: let the consumer run, which on a machine with few
      // cores may be waiting for this one.
      if (next == before) std::this_thread::yield();
    }
  });
  std::uint64_t want = 0;
  std::vector<std::uint64_t> got(5);
  while (want < kCount) {
    const std::uint64_t before = want;
    if (const std::uint64_t* front = ring.front()) {
      ASSERT_EQ(*front, want);
      ring.pop();
      ++want;
    }
    const std::size_t n = ring.take(got);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], want++);
    if (want == before) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace vade::audio
