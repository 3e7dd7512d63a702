// Fixed rings that carry sound between the mixer thread and the threads
// around it: program blocks out to the broadcast encoder, and capture
// samples in from the input device's data callback.
//
// Each ring has one sending end and one receiving end, allocated once when
// the pair is made. The mixer's side never waits or allocates: a sender
// offers and is refused when the ring is full or its receiving end is
// gone. A program receiver sleeps on the ring's wake signal, which the
// sender posts once a few blocks are queued (and when it is dropped), so
// the encoder wakes for a batch rather than for every block; the post
// makes a system call only when the receiver is asleep.
//
// Thread rules: each end belongs to one thread at a time (it may be moved
// to another); both ends may be dropped on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/spsc_ring.h"
#include "platform/wake_signal.h"

namespace vade::audio {

// One block: 512 stereo frames, interleaved.
inline constexpr std::size_t kBlockFrames = 512;
inline constexpr std::size_t kBlockFloats = 2 * kBlockFrames;

namespace detail {

template <class Ring>
struct FeedEnds {
  template <class... Args>
  explicit FeedEnds(Args&&... args) : ring(std::forward<Args>(args)...) {}
  Ring ring;
  // Posted by the sender for the receiver; unused by rings whose receiver
  // never sleeps.
  platform::WakeSignal wake;
  std::atomic<bool> sender_gone{false};
  std::atomic<bool> receiver_gone{false};
};

// A move-only end that marks itself gone when dropped.
template <class State, bool kSender>
class FeedEnd {
 public:
  explicit FeedEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  FeedEnd(FeedEnd&& other) noexcept : state_(std::move(other.state_)) {}
  FeedEnd& operator=(FeedEnd&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  FeedEnd(const FeedEnd&) = delete;
  FeedEnd& operator=(const FeedEnd&) = delete;
  ~FeedEnd() { release(); }

 protected:
  void release() {
    if (!state_) return;
    (kSender ? state_->sender_gone : state_->receiver_gone).store(true, std::memory_order_release);
    if (kSender) state_->wake.post();
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Program blocks for the broadcast encoder: 1024 floats each, 128 queued.

inline constexpr std::size_t kProgramQueueBlocks = 128;
// A sleeping receiver is woken once this many blocks wait (43 ms at
// 48 kHz): the stream's pace does not need it sooner, and the mixer
// renders about this many blocks per turn without a device.
inline constexpr std::size_t kProgramWakeBlocks = 4;
using ProgramBlock = std::array<float, kBlockFloats>;
using ProgramFeedState = detail::FeedEnds<platform::SpscRing<ProgramBlock>>;

class ProgramSender : public detail::FeedEnd<ProgramFeedState, true> {
 public:
  using FeedEnd::FeedEnd;

  // Copies `samples` (at most one block; a shorter one is padded with
  // silence) into the next free block without waiting; false, and nothing
  // is queued, when the ring is full or its receiving end is gone.
  bool try_send(std::span<const float> samples) {
    if (state_->receiver_gone.load(std::memory_order_acquire)) return false;
    ProgramBlock* block = state_->ring.back();
    if (!block) return false;
    const std::size_t n = std::min(samples.size(), kBlockFloats);
    std::copy_n(samples.begin(), n, block->begin());
    std::fill(block->begin() + static_cast<std::ptrdiff_t>(n), block->end(), 0.0f);
    state_->ring.commit();
    if (state_->ring.size() >= kProgramWakeBlocks) state_->wake.post();
    return true;
  }
};

class ProgramReceiver : public detail::FeedEnd<ProgramFeedState, false> {
 public:
  using FeedEnd::FeedEnd;

  // The oldest block, without waiting.
  std::optional<ProgramBlock> try_receive() {
    ProgramBlock* block = state_->ring.front();
    if (!block) return std::nullopt;
    std::optional<ProgramBlock> out(*block);
    state_->ring.pop();
    return out;
  }

  // The oldest block, waiting up to `timeout`; nothing on time-out or when
  // the ring is empty and the sending end is gone. An empty ring is waited
  // on until the sender has queued kProgramWakeBlocks (or the time-out).
  template <class Rep, class Period>
  std::optional<ProgramBlock> receive_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
      if (auto block = try_receive()) return block;
      if (senders_gone()) return try_receive();
      if (!state_->wake.wait_until(deadline)) return try_receive();
    }
  }

  // The sending end is gone (blocks may still be waiting).
  bool senders_gone() const { return state_->sender_gone.load(std::memory_order_acquire); }

  std::size_t size() const { return state_->ring.size(); }
};

// A new empty program ring and its two ends.
inline std::pair<ProgramSender, ProgramReceiver> program_feed() {
  auto state = std::make_shared<ProgramFeedState>(kProgramQueueBlocks);
  return {ProgramSender(state), ProgramReceiver(state)};
}

// ---------------------------------------------------------------------------
// Interleaved stereo samples from the input capture's data callback: about
// 1.4 s at 48 kHz.

inline constexpr std::size_t kCaptureRingFloats = std::size_t{1} << 17;
using CaptureFeedState = detail::FeedEnds<platform::SpscRing<float>>;

class CaptureSender : public detail::FeedEnd<CaptureFeedState, true> {
 public:
  using FeedEnd::FeedEnd;

  // Queues one device buffer of interleaved stereo (a trailing odd sample
  // is left out) without waiting; false, and nothing is queued, when it
  // does not fit or the receiving end is gone.
  bool try_send(std::span<const float> samples) {
    if (state_->receiver_gone.load(std::memory_order_acquire)) return false;
    samples = samples.first(samples.size() & ~std::size_t{1});
    if (state_->ring.free_space() < samples.size()) return false;
    state_->ring.push(samples);
    return true;
  }
};

class CaptureReceiver : public detail::FeedEnd<CaptureFeedState, false> {
 public:
  using FeedEnd::FeedEnd;

  // Moves up to out.size() of the oldest samples into `out`; answers how
  // many (always whole frames when out.size() is even).
  std::size_t take(std::span<float> out) { return state_->ring.take(out); }
};

// A new empty capture ring and its two ends.
inline std::pair<CaptureSender, CaptureReceiver> capture_feed() {
  auto state = std::make_shared<CaptureFeedState>(kCaptureRingFloats);
  return {CaptureSender(state), CaptureReceiver(state)};
}

}  // namespace vade::audio
