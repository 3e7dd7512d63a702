// Blocks from the encoder thread to one consumer thread: a bounded queue
// of 256 blocks. Each stream output's sender has one of MP3 blocks; the
// archive thread has one of stamped MP3 blocks. The encoder offers without
// waiting (a full queue drops that block for that consumer only) and
// wakes the consumer once per batch; the consumer waits with a short
// time-out so it can poll its stop flag.
//
// Thread rules: one sending end (the encoder thread) and one receiving end
// (the consumer thread); either end may be dropped on any thread, and
// dropping the sending end closes the queue once it is drained. The lock
// is held only to move one block in or out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace vade::broadcast {

inline constexpr std::size_t kOutputQueueBlocks = 256;
// A batch never leaves more than this many blocks queued without a wake.
inline constexpr std::size_t kOutputWakeBlocks = 4;
using Mp3Block = std::vector<std::uint8_t>;

namespace detail {
template <class T>
struct BlockQueueState {
  platform::Mutex mutex;
  std::condition_variable ready;
  std::deque<T> blocks GUARDED_BY(mutex);
  bool sender_gone GUARDED_BY(mutex) = false;
  bool receiver_gone GUARDED_BY(mutex) = false;
};
}  // namespace detail

template <class T>
class BlockSender {
 public:
  explicit BlockSender(std::shared_ptr<detail::BlockQueueState<T>> state) : state_(std::move(state)) {}
  BlockSender(BlockSender&&) noexcept = default;
  BlockSender& operator=(BlockSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BlockSender() { close(); }

  // Queues a copy of `block` without waiting; false when the queue is full
  // or its receiving end is gone. With `more_coming` the receiver is left
  // asleep until the last block of a batch (or until a few are queued),
  // so it wakes once per batch rather than once per block.
  bool try_send(const T& block, bool more_coming = false) {
    return push(block, kOutputQueueBlocks, more_coming);
  }
  bool try_send(T&& block, bool more_coming = false) {
    return push(std::move(block), kOutputQueueBlocks, more_coming);
  }

  // Queues `block` even when the queue is full (the producer's last word,
  // which must not be lost), then closes the queue; false when the
  // receiving end is gone.
  bool send_last(T&& block) {
    const bool sent = push(std::move(block), SIZE_MAX, false);
    close();
    return sent;
  }

  bool receiver_gone() const {
    platform::MutexLock lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  bool push(U&& block, std::size_t limit, bool more_coming) {
    bool wake = !more_coming;
    {
      platform::MutexLock lock(state_->mutex);
      if (state_->receiver_gone || state_->blocks.size() >= limit) return false;
      state_->blocks.push_back(std::forward<U>(block));
      wake = wake || state_->blocks.size() >= kOutputWakeBlocks;
    }
    if (wake) state_->ready.notify_one();
    return true;
  }
  void close() {
    if (!state_) return;
    {
      platform::MutexLock lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::BlockQueueState<T>> state_;
};

template <class T>
class BlockReceiver {
 public:
  explicit BlockReceiver(std::shared_ptr<detail::BlockQueueState<T>> state) : state_(std::move(state)) {}
  BlockReceiver(BlockReceiver&&) noexcept = default;
  BlockReceiver& operator=(BlockReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BlockReceiver() { close(); }

  // The oldest block, waiting up to `timeout`; nothing on time-out or when
  // the queue is empty and closed.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    platform::MutexLock lock(state_->mutex);
    detail::BlockQueueState<T>& st = *state_;
    lock.wait_for(st.ready, timeout,
                  [&]() REQUIRES(st.mutex) { return !st.blocks.empty() || st.sender_gone; });
    if (state_->blocks.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->blocks.front()));
    state_->blocks.pop_front();
    return out;
  }

  // The sending end is gone and every block was taken.
  bool closed() const {
    platform::MutexLock lock(state_->mutex);
    return state_->sender_gone && state_->blocks.empty();
  }

 private:
  void close() {
    if (!state_) return;
    {
      platform::MutexLock lock(state_->mutex);
      state_->receiver_gone = true;
      state_->blocks.clear();
    }
    state_.reset();
  }
  std::shared_ptr<detail::BlockQueueState<T>> state_;
};

// A new empty queue and its two ends.
template <class T>
std::pair<BlockSender<T>, BlockReceiver<T>> block_queue() {
  auto state = std::make_shared<detail::BlockQueueState<T>>();
  return {BlockSender<T>(state), BlockReceiver<T>(state)};
}

using OutputSender = BlockSender<Mp3Block>;
using OutputReceiver = BlockReceiver<Mp3Block>;

// A stream output's queue.
inline std::pair<OutputSender, OutputReceiver> output_queue() { return block_queue<Mp3Block>(); }

}  // namespace vade::broadcast
