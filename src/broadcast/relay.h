// One relayed stream of another station, shared by its own thread (which
// decodes into `frames`) and every holder that plays or watches it (a deck,
// an AutoDJ relay item, the relay preview). A holder that is done with it
// sets `stop` and then lets go of its reference; the thread keeps its own.
//
// Thread rules: the relay's thread is the only producer of `frames`, the
// deck playing it the only consumer (through read(), on the mixer thread).
// The other fields are guarded by their own mutexes, which the mixer thread
// never takes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/spsc_ring.h"
#include "audio/stream_source.h"

namespace vade::broadcast {

struct Relay final : audio::StreamSource {
  using Frame = std::array<float, 2>;  // left, right

  // About ten seconds at 48 kHz.
  static constexpr std::size_t kFrameCapacity = std::size_t{1} << 19;

  explicit Relay(std::size_t frame_capacity = kFrameCapacity) : frames(frame_capacity) {}

  // The link it was started with, trimmed.
  std::string link;

  // Decoded sound, oldest first; the deck takes frames from the front. What
  // does not fit is dropped by the producer.
  audio::SpscRing<Frame> frames;

  // Current stream title from the stream's metadata; empty until one comes.
  std::mutex title_mutex;
  std::string title;

  std::mutex status_mutex;
  std::string status = "Connecting…";

  // When decoded sound was last appended; none until the first packet.
  std::mutex last_audio_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_audio;

  // Sample rate of the decoded stream in Hz; 0 until a stream was opened.
  std::atomic<std::uint32_t> rate{0};
  std::atomic<bool> stop{false};

  std::size_t read(std::span<Frame> out) override { return frames.take(out); }
  std::uint32_t sample_rate() const override { return rate.load(); }
  std::string link_text() const override { return link; }
  void request_stop() override { stop.store(true); }
};

}  // namespace vade::broadcast
