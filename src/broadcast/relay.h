// One relayed stream of another station, shared by its own thread (which
// decodes into `frames`) and every holder that plays or watches it (a deck,
// an AutoDJ relay item, the relay preview). A holder that is done with it
// sets `stop` and then lets go of its reference; the thread keeps its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vade::broadcast {

struct Relay {
  using Frame = std::array<float, 2>;  // left, right

  // The link it was started with, trimmed.
  std::string link;

  // Decoded sound, oldest first; holders take frames from the front. Never
  // more than ten seconds at `rate`.
  std::mutex frames_mutex;
  std::deque<Frame> frames;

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
};

}  // namespace vade::broadcast
