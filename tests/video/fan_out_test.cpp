// The order guard, the fan-out to destinations whose queues are full or
// gone, and the queue between the fan-out and a sender thread.
#include "video/fan_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "video/packet_queue.h"

namespace vade::video {
namespace {

using namespace std::chrono_literals;

// Generous, for a busy machine: a wait that should end ends far sooner.
constexpr auto kLong = 30s;

// Packet builders for the tests: the bool marks a key or delta frame, and each kind carries its
// own one-byte payload, so a drained packet can be told apart from the others.
VideoPacket delta(std::uint32_t ts) { return VideoFrame{false, ts, share_bytes({1})}; }
VideoPacket key(std::uint32_t ts) { return VideoFrame{true, ts, share_bytes({2})}; }
VideoPacket sound(std::uint32_t ts) { return AudioFrame{ts, share_bytes({3})}; }
VideoPacket avc() { return AvcConfig{{4, 5}}; }

// Each case feeds its steps in order to one guard and checks pass or refuse per step. In the first
// case, key(200) sets the picture timeline to 200, so delta(100) is refused; from then on even
// delta(300) is refused until key(300) passes, and only then does delta(301) pass.
TEST(PacketOrderGuard, EveryTimelineMovesForward) {
  struct Step {
    VideoPacket packet;
    bool passes;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"an older picture waits for a key frame",
       {{key(200), true}, {delta(100), false}, {delta(300), false}, {key(300), true}, {delta(301), true}}},
      {"equal timestamps pass", {{delta(50), true}, {delta(50), true}, {sound(7), true}, {sound(7), true}}},
      {"older sound is dropped without touching the picture",
       {{sound(500), true}, {delta(10), true}, {sound(499), false}, {delta(11), true}, {sound(500), true}}},
      {"configurations always pass and change nothing",
       {{delta(100), true}, {avc(), true}, {AacConfig{{1}}, true}, {delta(100), true}}},
      {"an older key frame is refused too",
       {{delta(100), true}, {key(99), false}, {key(100), true}}},
      {"timestamps compare unsigned", {{delta(0x80000000u), true}, {delta(1), false}, {key(0xFFFFFFFFu), true}}},
  };
  for (const Case& c : cases) {
    // A fresh guard per case, so one case's timelines never carry into the next.
    PacketOrder order;
    int i = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(pass_order_guard(order, s.packet), s.passes) << c.what << ", step " << i;
      ++i;
    }
  }
}

// A running output without sender threads: the test holds each queue's
// receiving end.
struct Outputs {
  // Each capacity gets its own queue. The sender end goes into a VideoOutput with an empty
  // std::thread, so no thread drains it and drain() stands in for the sender thread.
  explicit Outputs(std::vector<std::size_t> capacities) {
    std::vector<VideoOutput> list;
    for (std::size_t capacity : capacities) {
      PacketQueue q = make_packet_queue(capacity);
      receivers.push_back(std::move(q.receiver));
      list.emplace_back(std::move(q.sender), std::make_shared<OutputShared>("d"), std::thread{});
    }
    video = VadeVideo(std::move(list), VideoMeta{});
  }
  OutputShared& shared(std::size_t i) { return *video.outputs[i].shared; }
  // Every packet in queue i, taken out as the sender thread would.
  std::vector<VideoPacket> drain(std::size_t i) {
    std::vector<VideoPacket> out;
    // A zero wait returns at once on an empty queue, which ends the loop. Passing
    // shared(i).pending lets each take lower the count, as the sender thread's take would.
    while (auto got = recv_video_packet(receivers[i], shared(i).pending, 0ms).packet) {
      out.push_back(std::move(*got));
    }
    return out;
  }

  std::vector<PacketReceiver> receivers;
  VadeVideo video;
};

TEST(VideoFanOut, EveryDestinationSharesOneCopyOfAFrame) {
  Outputs o({8, 8});
  const VideoPacket frame = key(1);
  // The test holds two references to these bytes, through frame and through payload, so a count of
  // 4 shows that each queue shares them rather than holding its own copy.
  const SharedBytes payload = std::get<VideoFrame>(frame).payload;
  send_video_packet(o.video, frame);
  send_video_packet(o.video, avc());
  EXPECT_EQ(payload.use_count(), 1 + 2 + 1) << "the test's two, one per queue";
  for (std::size_t i = 0; i < 2; ++i) {
    // pending counts what sits in each queue: the frame and the configuration.
    EXPECT_EQ(o.shared(i).pending.load(), 2u);
    auto got = o.drain(i);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<VideoFrame>(got[0]).payload.get(), payload.get());
    EXPECT_EQ(std::get<AvcConfig>(got[1]).payload, (Bytes{4, 5}));
    EXPECT_EQ(o.shared(i).pending.load(), 0u);
  }
  // A packet the guard refuses reaches no queue.
  send_video_packet(o.video, delta(0));
  EXPECT_TRUE(o.drain(0).empty());
}

TEST(VideoFanOut, AFullQueueLosesPicturesUntilAKeyFrameGetsIn) {
  // Capacity 1 for destination 0. Its dropped count goes 1 (delta(1), queue full), 2 (delta(2),
  // room but need_key set), and 3 (delta(4), full again behind key(3)). Destination 1 takes all
  // five pictures, 0 through 4.
  Outputs o({1, 8});
  send_video_packet(o.video, key(0));
  // Destination 0 is full now.
  send_video_packet(o.video, delta(1));
  EXPECT_EQ(o.shared(0).dropped.load(), 1u);
  EXPECT_TRUE(o.shared(0).need_key.load());
  ASSERT_EQ(o.drain(0).size(), 1u);
  // Room again, but the picture waits for a key frame.
  send_video_packet(o.video, delta(2));
  EXPECT_EQ(o.shared(0).dropped.load(), 2u);
  EXPECT_TRUE(o.drain(0).empty());
  send_video_packet(o.video, key(3));
  EXPECT_FALSE(o.shared(0).need_key.load());
  send_video_packet(o.video, delta(4));  // full again
  EXPECT_EQ(o.shared(0).dropped.load(), 3u);

  // The other destination got every picture.
  EXPECT_EQ(o.drain(1).size(), 5u);
  EXPECT_EQ(o.shared(1).dropped.load(), 0u);
  EXPECT_FALSE(o.shared(1).need_key.load());
}

TEST(VideoFanOut, SoundWaitsForRoomInAFullQueue) {
  Outputs o({1, 8});
  send_video_packet(o.video, key(0));
  // With a kLong limit, the sounds wait for room instead of being dropped. Destination 1 has room,
  // so only destination 0 holds them back: sound(0) gets in when the key frame is taken, and
  // sound(1) gets in after sound(0) is taken.
  auto sent = std::async(std::launch::async, [&] {
    send_video_packet(o.video, sound(0), kLong);
    send_video_packet(o.video, sound(1), kLong);
  });
  // The two sound frames wait behind the full queue, for both destinations.
  EXPECT_NE(sent.wait_for(50ms), std::future_status::ready);
  PacketReceiver::Received got = recv_video_packet(o.receivers[0], o.shared(0).pending, kLong);
  ASSERT_TRUE(got.packet);
  EXPECT_TRUE(std::holds_alternative<VideoFrame>(*got.packet));
  got = recv_video_packet(o.receivers[0], o.shared(0).pending, kLong);
  ASSERT_TRUE(got.packet);
  EXPECT_EQ(std::get<AudioFrame>(*got.packet).timestamp, 0u);
  ASSERT_EQ(sent.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(std::get<AudioFrame>(o.drain(0).at(0)).timestamp, 1u);
  EXPECT_EQ(o.shared(0).dropped.load(), 0u);
  // Destination 1 gets key(0) and both sounds.
  EXPECT_EQ(o.drain(1).size(), 3u);
}

TEST(VideoFanOut, AStuckQueueCostsTheEventLoopOneRoomWaitPerStall) {
  // Called without a limit, the first sound waits at least kRoomWait and is then dropped. The
  // counts trace as follows: dropped is 52, that is sound(0), the 50 sounds and the configuration.
  // Pending stays 1 for key(0) alone. Destination 1 gets 1 + 51 + 1 = 53.
  Outputs o({1, 64});
  send_video_packet(o.video, key(0));
  const auto before = std::chrono::steady_clock::now();
  send_video_packet(o.video, sound(0));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, kRoomWait);
  EXPECT_LT(waited, kLong) << "the wait is bounded";

  // The queue has taken nothing since: the rest of a run does not wait per
  // packet (50 waits would be 10 s).
  const auto run_start = std::chrono::steady_clock::now();
  for (std::uint32_t t = 1; t <= 50; ++t) send_video_packet(o.video, sound(t));
  send_video_packet(o.video, avc());
  EXPECT_LT(std::chrono::steady_clock::now() - run_start, 25 * kRoomWait);
  EXPECT_EQ(o.shared(0).dropped.load(), 52u);
  EXPECT_TRUE(o.shared(0).need_key.load());
  EXPECT_EQ(o.shared(0).pending.load(), 1u);
  EXPECT_EQ(o.drain(1).size(), 53u) << "the other destination lost nothing";

  // Once the sender takes a packet, sound gets in again.
  ASSERT_TRUE(recv_video_packet(o.receivers[0], o.shared(0).pending, kLong).packet);
  // The take above made room and brought pending to 0. sound(51) gets in, so pending is back at 1
  // and dropped stays at 52.
  send_video_packet(o.video, sound(51));
  EXPECT_EQ(o.shared(0).dropped.load(), 52u);
  EXPECT_EQ(o.shared(0).pending.load(), 1u);
}

TEST(VideoFanOut, AnEndedSenderLetsItsPacketsGo) {
  // With the receiver closed, destination 0 takes none of the three packets: they count as neither
  // dropped nor pending, and need_key stays clear. Even with kLong, a closed queue does not hold
  // up the fan-out. A use count of 2 shows that queue 0 kept no reference to the frame's bytes.
  Outputs o({1, 8});
  o.receivers[0].close();
  const VideoPacket frame = key(0);
  for (VideoPacket p : {frame, sound(0), avc()}) send_video_packet(o.video, std::move(p), kLong);
  EXPECT_EQ(o.shared(0).dropped.load(), 0u);
  EXPECT_EQ(o.shared(0).pending.load(), 0u);
  EXPECT_FALSE(o.shared(0).need_key.load());
  EXPECT_EQ(std::get<VideoFrame>(frame).payload.use_count(), 2) << "the test's and queue 1's";
  EXPECT_EQ(o.drain(1).size(), 3u);
}

TEST(VideoFanOut, AnEndingSenderWakesASoundPacketWaitingForRoom) {
  // Closing the receiver wakes the waiting sound well before kLong, and the sound is not counted
  // as dropped.
  Outputs o({1});
  send_video_packet(o.video, key(0));
  auto sent = std::async(std::launch::async, [&] { send_video_packet(o.video, sound(0), kLong); });
  EXPECT_NE(sent.wait_for(50ms), std::future_status::ready);
  o.receivers[0].close();
  ASSERT_EQ(sent.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(o.shared(0).dropped.load(), 0u);
}

// ---- the queue itself ---------------------------------------------------

TEST(PacketQueue, AFullOrClosedQueueLeavesThePacketWithTheCaller) {
  // try_send and send_within take the packet by reference and move it only when it is accepted. On
  // full or closed, the caller still holds it, as the payload checks show. send_within reports
  // full once its 20 ms pass.
  PacketQueue q = make_packet_queue(1);
  VideoPacket first = avc();
  EXPECT_EQ(q.sender.try_send(first), Offer::accepted);
  VideoPacket second = sound(1);
  EXPECT_EQ(q.sender.try_send(second), Offer::full);
  EXPECT_EQ(q.sender.send_within(second, 20ms), Offer::full);
  ASSERT_TRUE(std::get<AudioFrame>(second).payload) << "still the caller's";

  q.receiver.close();
  // The queue still holds its first packet, yet closed is reported, not full.
  EXPECT_EQ(q.sender.try_send(second), Offer::closed);
  EXPECT_EQ(q.sender.send_within(second, kLong), Offer::closed);
  EXPECT_TRUE(std::get<AudioFrame>(second).payload);
}

TEST(PacketQueue, TheReceiverTakesWhatIsLeftAfterTheSenderCloses) {
  // Closing the sender does not discard what is queued: the second packet still comes out with
  // closed false. Only an empty, closed queue reports closed.
  PacketQueue q = make_packet_queue(4);
  for (std::uint32_t t = 0; t < 2; ++t) {
    VideoPacket p = sound(t);
    ASSERT_EQ(q.sender.try_send(p), Offer::accepted);
  }
  PacketReceiver::Received got = q.receiver.receive_for(0ms);
  ASSERT_TRUE(got.packet);
  EXPECT_EQ(std::get<AudioFrame>(*got.packet).timestamp, 0u);
  q.sender.close();
  got = q.receiver.receive_for(0ms);
  ASSERT_TRUE(got.packet);
  EXPECT_FALSE(got.closed);
  EXPECT_EQ(std::get<AudioFrame>(*got.packet).timestamp, 1u);
  got = q.receiver.receive_for(kLong);
  EXPECT_FALSE(got.packet);
  EXPECT_TRUE(got.closed) << "seen at once, not after the limit";
}

TEST(PacketQueue, WaitsEndWhenTheOtherSideActs) {
  PacketQueue q = make_packet_queue(1);
  // A receiver waiting for a packet gets it when it comes.
  auto received = std::async(std::launch::async, [&] { return q.receiver.receive_for(kLong); });
  VideoPacket p = sound(7);
  ASSERT_EQ(q.sender.try_send(p), Offer::accepted);
  ASSERT_EQ(received.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(received.get().packet);

  // A sender waiting for room gets in when the receiver takes a packet.
  VideoPacket fill = sound(8);
  ASSERT_EQ(q.sender.try_send(fill), Offer::accepted);
  // fill occupies the only slot, so late must wait until the receive below takes a packet.
  auto sent = std::async(std::launch::async, [&] {
    VideoPacket late = sound(9);
    return q.sender.send_within(late, kLong);
  });
  EXPECT_TRUE(q.receiver.receive_for(kLong).packet);
  ASSERT_EQ(sent.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(sent.get(), Offer::accepted);
}

TEST(PacketQueue, PendingNeverFallsBelowZero) {
  // try_send is called directly here, not through the fan-out, so pending starts at 0. Taking a
  // packet leaves it at 0 rather than wrapping the unsigned counter. On an empty queue, nothing is
  // taken and the counter is left alone.
  PacketQueue q = make_packet_queue(4);
  std::atomic<std::uint64_t> pending{0};
  VideoPacket p = sound(1);
  ASSERT_EQ(q.sender.try_send(p), Offer::accepted);
  EXPECT_TRUE(recv_video_packet(q.receiver, pending, 0ms).packet);
  EXPECT_EQ(pending.load(), 0u);
  pending = 5;
  EXPECT_FALSE(recv_video_packet(q.receiver, pending, 0ms).packet);
  EXPECT_EQ(pending.load(), 5u) << "nothing taken, nothing lowered";
}

}  // namespace
}  // namespace vade::video
