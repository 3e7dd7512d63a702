// What the publisher's tests share: a target for the fake, short
// timings, filters over what the fake recorded, and a fixture that runs
// rtmp_session on its own thread, records every status it writes and every
// wait it begins, and checks at the end that no status holds the key.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "video/rtmp/amf0.h"
#include "video/rtmp/rtmp_chunks.h"
#include "video/rtmp_fake.h"
#include "video/rtmp_session.h"

namespace vade::video::test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Long and distinctive, so the search in TearDown of every status message and name for it is
// unlikely to match by chance.
inline const std::string kKey = "sk-91f0-private-key";

inline AmfValue str(std::string s) { return AmfValue::of_string(std::move(s)); }
inline AmfValue num(double n) { return AmfValue::of_number(n); }

inline Bytes bytes_of(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

// Builds a loopback target for the fake with app live and the tc_url the session is expected to
// send in connect, so tests compare against rtmp_tc_url rather than a hand-written link.
inline RtmpTarget target_at(std::uint16_t port, bool tls = false, const std::string& host = "127.0.0.1") {
  RtmpTarget t;
  t.name = "Main";
  t.host = host;
  t.port = port;
  t.tls = tls;
  t.app = "live";
  t.tc_url = rtmp_tc_url(tls, host, port, "live");
  t.key = kKey;
  return t;
}

// Short waits so failures and waits cost milliseconds; answers keep a
// generous limit for a busy machine.
inline RtmpTiming quick() {
  RtmpTiming t;
  t.connect = 10s;
  t.answer = 10s;
  t.backoff_unit = 1ms;
  t.refusal_wait = 5ms;
  return t;
}

// Keeps the recorded messages of one RTMP message type, in the order the fake received them.
inline std::vector<FakeMessage> of_type(const FakeConnection& c, std::uint8_t type) {
  std::vector<FakeMessage> out;
  for (const FakeMessage& m : c.messages) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

inline std::vector<std::string> command_names(const FakeConnection& c) {
  std::vector<std::string> out;
  for (const FakeMessage& m : of_type(c, rtmp_type::command)) out.push_back(m.name());
  return out;
}

// Video, audio and data messages in order.
inline std::vector<FakeMessage> media(const FakeConnection& c) {
  std::vector<FakeMessage> out;
  for (const FakeMessage& m : c.messages) {
    if (m.type == rtmp_type::video || m.type == rtmp_type::audio || m.type == rtmp_type::data) out.push_back(m);
  }
  return out;
}

class RtmpSessionFixture : public ::testing::Test {
 protected:
  // Call again only after stop or a join, since assigning to thread_ while it is still joinable
  // calls std::terminate; each call makes a new queue and new shared state.
  void start(const RtmpTarget& target, RtmpTiming timing = quick()) {
    // Keeps any callback a test set and chains it after the recording one, so a test can act on a
    // status while the fixture still records it.
    auto user_status = timing.on_status;
    timing.on_status = [this, user_status](const OutputStatus& s) {
      {
        std::lock_guard lock(mutex_);
        statuses_.push_back(s);
      }
      changed_.notify_all();
      // The test's callback runs after the lock is released, so it may call push, saw or statuses
      // without deadlocking on mutex_.
      if (user_status) user_status(s);
    };
    auto user_wait = timing.on_wait;
    timing.on_wait = [this, user_wait](milliseconds w) {
      {
        std::lock_guard lock(mutex_);
        waits_.push_back(w);
      }
      changed_.notify_all();
      if (user_wait) user_wait(w);
    };
    PacketQueue q = make_packet_queue();
    // Held in an optional so a test can reset it to close the queue, which the session takes as
    // the end of its input.
    sender_.emplace(std::move(q.sender));
    shared_ = std::make_shared<OutputShared>("Main");
    thread_ = std::thread(
        [target, timing, shared = shared_, receiver = std::move(q.receiver)]() mutable {
          rtmp_session(target, VideoMeta{1280, 720, 30, 2500, 128}, std::move(receiver), shared, timing);
        });
  }

  void TearDown() override {
    // Joining first means no status can arrive during the check that neither message nor name
    // holds the key.
    if (thread_.joinable()) stop();
    std::lock_guard lock(mutex_);
    for (const OutputStatus& s : statuses_) {
      EXPECT_EQ(s.message.find(kKey), std::string::npos) << s.message;
      EXPECT_EQ(s.name.find(kKey), std::string::npos);
    }
  }

  void push(VideoPacket packet) {
    // pending is raised before the packet enters the queue; tests compare it with 0 or with what
    // is left after a stop. The ASSERT returns only from push, not from the test.
    shared_->pending.fetch_add(1);
    ASSERT_EQ(sender_->send_within(packet, 5s), Offer::accepted);
  }

  void stop() {
    shared_->stop.store(true);
    thread_.join();
  }

  // Waits until some status written so far satisfies `match`.
  bool saw(const std::function<bool(const OutputStatus&)>& match, milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    // The predicate also covers statuses recorded before the call, so a status written earlier
    // still counts; false means the limit passed without a match.
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(statuses_.begin(), statuses_.end(), match);
    });
  }
  bool saw_state(OutputState state, milliseconds limit = 30s) {
    return saw([state](const OutputStatus& s) { return s.state == state; }, limit);
  }

  bool waited(std::size_t n, milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
  }

  std::vector<OutputStatus> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<milliseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Reads the session's current status from the shared state, unlike statuses(), which returns
  // every status the callback recorded.
  OutputStatus status() { return *shared_->status.lock(); }

  std::optional<PacketSender> sender_;
  std::shared_ptr<OutputShared> shared_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OutputStatus> statuses_;
  std::vector<milliseconds> waits_;
};

inline VideoPacket key_frame(std::uint32_t ts, Bytes b) { return VideoFrame{true, ts, share_bytes(std::move(b))}; }
inline VideoPacket inter_frame(std::uint32_t ts, Bytes b) { return VideoFrame{false, ts, share_bytes(std::move(b))}; }
inline VideoPacket sound(std::uint32_t ts, Bytes b) { return AudioFrame{ts, share_bytes(std::move(b))}; }

// n counts from 1: true once the n-th connection exists and the fake marked it live.
inline bool live_on(const std::vector<FakeConnection>& cs, std::size_t n) { return cs.size() >= n && cs[n - 1].live; }

}  // namespace vade::video::test
