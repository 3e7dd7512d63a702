// One relayed stream of another station, shared by its own thread (which
// decodes into `frames`) and every holder that plays or watches it (a deck,
// an AutoDJ relay item, the relay preview). A holder that is done with it
// sets `stop` and then lets go of its reference; the thread keeps its own,
// so the record lives until the thread has ended and the last holder let go.
//
// The thread reconnects by itself, 3 s after a failure or the end of the
// stream, until it sees `stop`. It sees it within a second wherever it
// waits (between packets, during that wait, during every read of a stream,
// playlist or HLS piece over http or https, however slowly the server
// sends); only a plain-http connect may take its 10 s per address first.
// Damaged data in a stream that goes on is passed over: the connection ends
// when the stream ends or breaks, or when nothing has decoded for
// kUndecodedLimit.
//
// `frames` holds at most ten seconds of sound (10 × rate frames, and never
// more than its capacity): when nobody drains it, the thread drops the new
// frames that do not fit rather than wait. Only the consumer ever moves the
// ring's read end, so reading stays free of locks on the mixer thread.
//
// Thread rules: the relay's thread is the only producer of `frames`, the
// deck playing it the only consumer (through read(), on the mixer thread).
// The other fields are guarded by their own mutexes, taken one at a time,
// which the mixer thread never takes (the AutoDJ step takes the last-audio
// one only).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/spsc_ring.h"
#include "audio/deck/stream_source.h"
#include "platform/mutex.h"

namespace vade::broadcast {

// How long a connection may deliver bytes that decode to no sound before
// the relay reconnects: the 15 s the AutoDJ also gives a relay without sound.
inline constexpr std::chrono::seconds kUndecodedLimit{15};

struct Relay final : audio::RelayFeed {
  using Frame = std::array<float, 2>;  // left, right

  // About ten seconds at 48 kHz.
  static constexpr std::size_t kFrameCapacity = std::size_t{1} << 19;

  explicit Relay(std::size_t frame_capacity = kFrameCapacity) : frames(frame_capacity) {}

  // The link it was started with, trimmed.
  std::string link;

  // Decoded sound, oldest first; the deck takes frames from the front. What
  // does not fit is dropped by the producer.
  platform::SpscRing<Frame> frames;

  // Current stream title from the stream's metadata; empty until one comes.
  mutable platform::Mutex title_mutex;
  std::string title_text GUARDED_BY(title_mutex);
  // Bumped under title_mutex with every change of title_text.
  std::atomic<std::uint64_t> title_count{0};

  // "Connecting…", "On air" or the last failure text.
  mutable platform::Mutex status_mutex;
  std::string status_text GUARDED_BY(status_mutex) = "Connecting…";

  // When decoded sound was last appended; none until the first packet.
  mutable platform::Mutex last_audio_mutex;
  std::optional<std::chrono::steady_clock::time_point> audio_at GUARDED_BY(last_audio_mutex);

  // Sample rate of the decoded stream in Hz; 0 until a stream was opened.
  std::atomic<std::uint32_t> rate{0};
  std::atomic<bool> stop{false};

  std::size_t read(std::span<Frame> out) override { return frames.take(out); }
  std::uint32_t sample_rate() const override { return rate.load(); }
  std::string link_text() const override { return link; }
  void request_stop() override { stop.store(true); }

  double buffered_seconds() const override {
    const std::uint32_t hz = rate.load();
    return hz == 0 ? 0.0 : static_cast<double>(frames.size()) / static_cast<double>(hz);
  }
  std::string title() const override {
    platform::MutexLock lock(title_mutex);
    return title_text;
  }
  std::uint64_t title_changes() const override { return title_count.load(); }
  std::string status() const override {
    platform::MutexLock lock(status_mutex);
    return status_text;
  }
  std::optional<std::chrono::steady_clock::time_point> last_audio() const override {
    platform::MutexLock lock(last_audio_mutex);
    return audio_at;
  }

  // Appends decoded frames up to the ten-second bound; the relay's thread
  // only. Answers how many were kept.
  std::size_t append(std::span<const Frame> decoded) {
    const std::uint64_t ten_seconds = std::uint64_t{10} * rate.load();
    const auto bound = static_cast<std::size_t>(std::min<std::uint64_t>(ten_seconds, frames.capacity()));
    const std::size_t held = frames.size();
    const std::size_t room = bound > held ? bound - held : 0;
    return frames.push(decoded.first(std::min(room, decoded.size())));
  }
  void set_status(std::string text) {
    platform::MutexLock lock(status_mutex);
    status_text = std::move(text);
  }
};

// A new relay of `link` (trimmed), "Connecting…", whose "vorell-relay"
// thread starts at once with its own reference. A thread that cannot start
// is not reported: the relay stays "Connecting…".
std::shared_ptr<Relay> start_relay(std::string_view link);

// The relay's thread body: connects, decodes and reconnects until `stop`.
void run_relay(const std::shared_ptr<Relay>& relay);

}  // namespace vade::broadcast
