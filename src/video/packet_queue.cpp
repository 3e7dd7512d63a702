/*
 * Implements the two ends of a bounded packet queue that share one state through a shared_ptr. The
 * sender pushes under the mutex and then wakes not_empty. The receiver pops and then wakes
 * not_full. Each close marks its side gone, wakes the other side and drops its share of the state.
 * Move assignment closes the end being overwritten before it takes the other's state.
 * recv_video_packet wraps receive_for and lowers a pending counter for each packet it returns.
 */
#include "video/packet_queue.h"

namespace vade::video {

PacketSender& PacketSender::operator=(PacketSender&& other) noexcept {
  // Without this guard a self-move would close the queue and then take back an empty pointer.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

// A zero limit skips the wait entirely, so the offer is answered at once.
Offer PacketSender::try_send(VideoPacket& packet) { return send_within(packet, std::chrono::milliseconds(0)); }

Offer PacketSender::send_within(VideoPacket& packet, std::chrono::milliseconds limit) {
  if (!state_) return Offer::closed;
  detail::PacketQueueState& st = *state_;
  {
    platform::MutexLock lock(st.mutex);
    // The predicate is checked again after every wakeup; on a timeout the checks below decide the
    // answer.
    if (limit.count() > 0) {
      lock.wait_for(st.not_full, limit,
                    [&]() REQUIRES(st.mutex) { return st.receiver_gone || st.packets.size() < st.capacity; });
    }
    // Closed is checked before fullness, so a full queue whose receiver is gone answers closed.
    if (st.receiver_gone) return Offer::closed;
    if (st.packets.size() >= st.capacity) return Offer::full;
    st.packets.push_back(std::move(packet));
  }
  // Notifying after the lock is released keeps the woken receiver from blocking straight away on
  // the mutex.
  st.not_empty.notify_one();
  return Offer::accepted;
}

void PacketSender::close() {
  if (!state_) return;
  {
    platform::MutexLock lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->not_empty.notify_all();
  state_.reset();
}

PacketReceiver& PacketReceiver::operator=(PacketReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PacketReceiver::Received PacketReceiver::receive_for(std::chrono::milliseconds limit) {
  Received out;
  if (!state_) {
    out.closed = true;
    return out;
  }
  detail::PacketQueueState& st = *state_;
  {
    platform::MutexLock lock(st.mutex);
    if (limit.count() > 0) {
      lock.wait_for(st.not_empty, limit,
                    [&]() REQUIRES(st.mutex) { return !st.packets.empty() || st.sender_gone; });
    }
    // Empty with the sender gone means closed; empty otherwise means the limit ran out. Packets
    // queued before the sender left are still handed out first.
    if (st.packets.empty()) {
      out.closed = st.sender_gone;
      return out;
    }
    out.packet.emplace(std::move(st.packets.front()));
    st.packets.pop_front();
  }
  st.not_full.notify_one();
  return out;
}

void PacketReceiver::close() {
  if (!state_) return;
  std::deque<VideoPacket> left;
  {
    platform::MutexLock lock(state_->mutex);
    state_->receiver_gone = true;
    // Swapping the packets out lets them be destroyed after the lock is released.
    left.swap(state_->packets);
  }
  state_->not_full.notify_all();
  state_.reset();
  // `left` releases its packets here, outside the lock.
}

PacketQueue make_packet_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::PacketQueueState>(capacity);
  return PacketQueue{PacketSender(state), PacketReceiver(state)};
}

PacketReceiver::Received recv_video_packet(PacketReceiver& receiver, std::atomic<std::uint64_t>& pending,
                                           std::chrono::milliseconds limit) {
  PacketReceiver::Received got = receiver.receive_for(limit);
  if (got.packet) {
    std::uint64_t now = pending.load(std::memory_order_relaxed);
    // If another thread changed the counter, compare_exchange_weak reloads `now` and the loop
    // retries. At 0 it stops, so a counter of 0 stays 0 rather than wrapping.
    while (now > 0 && !pending.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
    }
  }
  return got;
}

}  // namespace vade::video
