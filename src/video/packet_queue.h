// Encoded packets from the fan-out (event-loop thread) to one destination's
// sender thread: a bounded queue of kQueuePackets, and the counters the two
// sides and video_status share.
//
// The sending end offers without waiting, or waits for room up to a limit
// (sound and configurations, which are never dropped lightly); the
// receiving end waits up to a limit for the next packet. Dropping the
// sending end closes the queue for the receiver once it is drained;
// dropping the receiving end makes every offer answer `closed` and wakes a
// sender waiting for room.
//
// Thread rules: one sending end and one receiving end, each used by one
// thread at a time; either may be dropped on any thread. The lock is held
// only to move one packet in or out. The counters in OutputShared are
// atomics read without a lock; its status has its own lock, which its
// sender thread takes only for the moment of a write.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/locked.h"
#include "platform/mutex.h"
#include "video/video_records.h"

namespace vade::video {

// What a destination's VideoOutput shares with its sender thread.
struct OutputShared {
  explicit OutputShared(std::string name) { status.lock()->name = std::move(name); }

  std::atomic<bool> stop{false};
  platform::Locked<OutputStatus> status;
  std::atomic<std::uint64_t> dropped{0};  // picture frames this destination lost
  std::atomic<bool> need_key{false};
  std::atomic<std::uint64_t> pending{0};  // put in and not yet taken out
};

namespace detail {
struct PacketQueueState {
  explicit PacketQueueState(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  platform::Mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<VideoPacket> packets GUARDED_BY(mutex);
  bool sender_gone GUARDED_BY(mutex) = false;
  bool receiver_gone GUARDED_BY(mutex) = false;
};
}  // namespace detail

enum class Offer : std::uint8_t { accepted, full, closed };

class PacketSender {
 public:
  explicit PacketSender(std::shared_ptr<detail::PacketQueueState> state) : state_(std::move(state)) {}
  PacketSender(PacketSender&&) noexcept = default;
  PacketSender& operator=(PacketSender&& other) noexcept;
  ~PacketSender() { close(); }

  // Queues `packet` when there is room now. On `full` or `closed` the
  // packet is left with the caller.
  Offer try_send(VideoPacket& packet);
  // Queues `packet`, waiting up to `limit` for room.
  Offer send_within(VideoPacket& packet, std::chrono::milliseconds limit);

  // Closes the queue: the receiver takes what is left, then sees it closed.
  void close();

 private:
  std::shared_ptr<detail::PacketQueueState> state_;
};

class PacketReceiver {
 public:
  explicit PacketReceiver(std::shared_ptr<detail::PacketQueueState> state) : state_(std::move(state)) {}
  PacketReceiver(PacketReceiver&&) noexcept = default;
  PacketReceiver& operator=(PacketReceiver&& other) noexcept;
  ~PacketReceiver() { close(); }

  struct Received {
    std::optional<VideoPacket> packet;  // none: nothing within the limit
    bool closed = false;                // the sending end is gone and all was taken
  };
  // The oldest packet, waiting up to `limit` (0: not at all).
  Received receive_for(std::chrono::milliseconds limit);

  // Lets go of the queue: offers answer `closed` from now on and what was
  // queued is released.
  void close();

 private:
  std::shared_ptr<detail::PacketQueueState> state_;
};

struct PacketQueue {
  PacketSender sender;
  PacketReceiver receiver;
};
PacketQueue make_packet_queue(std::size_t capacity = kQueuePackets);

// The next packet within `limit`, lowering `pending` by one (never below
// 0) for a packet taken.
PacketReceiver::Received recv_video_packet(PacketReceiver& receiver, std::atomic<std::uint64_t>& pending,
                                           std::chrono::milliseconds limit);

}  // namespace vade::video
