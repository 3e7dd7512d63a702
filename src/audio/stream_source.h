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
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

}  // namespace vade::audio
