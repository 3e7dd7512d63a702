// MP3 blocks from the encoder thread to one stream output's sender: a
// bounded queue of 256 blocks per output. The encoder offers without
// waiting (a full queue drops that block for that output only); the sender
// waits with a short time-out so it can poll its stop flag.
//
// Thread rules: one sending end (the encoder thread) and one receiving end
// (the output's sender thread); either end may be dropped on any thread,
// and dropping the sending end closes the queue once it is drained. The
// lock is held only to move one block in or out.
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
using Mp3Block = std::vector<std::uint8_t>;

namespace detail {
struct OutputQueueState {
  platform::Mutex mutex;
  std::condition_variable ready;
  std::deque<Mp3Block> blocks GUARDED_BY(mutex);
  bool sender_gone GUARDED_BY(mutex) = false;
  bool receiver_gone GUARDED_BY(mutex) = false;
};
}  // namespace detail

class OutputSender {
 public:
  explicit OutputSender(std::shared_ptr<detail::OutputQueueState> state) : state_(std::move(state)) {}
  OutputSender(OutputSender&&) noexcept = default;
  OutputSender& operator=(OutputSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OutputSender() { close(); }

  // Queues a copy of `block` without waiting; false when the queue is full
  // or its receiving end is gone.
  bool try_send(const Mp3Block& block) {
    {
      platform::MutexLock lock(state_->mutex);
      if (state_->receiver_gone || state_->blocks.size() >= kOutputQueueBlocks) return false;
      state_->blocks.push_back(block);
    }
    state_->ready.notify_one();
    return true;
  }

  bool receiver_gone() const {
    platform::MutexLock lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void close() {
    if (!state_) return;
    {
      platform::MutexLock lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OutputQueueState> state_;
};

class OutputReceiver {
 public:
  explicit OutputReceiver(std::shared_ptr<detail::OutputQueueState> state) : state_(std::move(state)) {}
  OutputReceiver(OutputReceiver&&) noexcept = default;
  OutputReceiver& operator=(OutputReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OutputReceiver() { close(); }

  // The oldest block, waiting up to `timeout`; nothing on time-out or when
  // the queue is empty and closed.
  template <class Rep, class Period>
  std::optional<Mp3Block> receive_for(std::chrono::duration<Rep, Period> timeout) {
    platform::MutexLock lock(state_->mutex);
    detail::OutputQueueState& st = *state_;
    lock.wait_for(st.ready, timeout,
                  [&]() REQUIRES(st.mutex) { return !st.blocks.empty() || st.sender_gone; });
    if (state_->blocks.empty()) return std::nullopt;
    std::optional<Mp3Block> out(std::move(state_->blocks.front()));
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
  std::shared_ptr<detail::OutputQueueState> state_;
};

// A new empty output queue and its two ends.
inline std::pair<OutputSender, OutputReceiver> output_queue() {
  auto state = std::make_shared<detail::OutputQueueState>();
  return {OutputSender(state), OutputReceiver(state)};
}

}  // namespace vade::broadcast
