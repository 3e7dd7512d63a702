// A live sound source a deck plays in place of a file: the relayed stream
// of another station. The source's own thread fills it; the deck reads it
// on the mixer thread.
//
// Thread rules: read() is called by one consumer (the mixer thread, with
// the deck's lock held) and must be real-time safe: no lock that file or
// network work holds, no allocation, no waiting. The other members may be
// called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vade::audio {

class StreamSource {
 public:
  virtual ~StreamSource() = default;

  // Moves up to out.size() of the oldest waiting frames (left, right) into
  // `out`; answers how many. Zero when nothing is waiting.
  virtual std::size_t read(std::span<std::array<float, 2>> out) = 0;
  // Sample rate of the frames in Hz; 0 until the stream is known.
  virtual std::uint32_t sample_rate() const = 0;
  // The link the stream was started with, as the deck names it.
  virtual std::string link_text() const = 0;
  // Asks the source's thread to stop; nobody will read it any more.
  virtual void request_stop() = 0;
};

// A relayed stream as the AutoDJ and the mixer status watch it. The
// broadcast subsystem's relay implements it; every member but read() may
// be called from any thread and takes only the relay's own short locks.
class RelayFeed : public StreamSource {
 public:
  // Seconds of sound waiting (frames / rate; 0 while the rate is unknown).
  virtual double buffered_seconds() const = 0;
  // The current stream title; empty until one arrives.
  virtual std::string title() const = 0;
  // How often the title changed; a watcher copies it only when this moved.
  virtual std::uint64_t title_changes() const = 0;
  // "Connecting…", "On air" or the last failure text.
  virtual std::string status() const = 0;
  // When decoded sound last arrived; none before the first.
  virtual std::optional<std::chrono::steady_clock::time_point> last_audio() const = 0;
};

// Starts relaying a link (a relay link may carry "#vorell=" and more) on
// the relay's own thread and answers at once; never blocks on the network.
using RelayStarter = std::function<std::shared_ptr<RelayFeed>(std::string_view link)>;

}  // namespace vade::audio
