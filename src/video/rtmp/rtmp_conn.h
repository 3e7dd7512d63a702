// The byte stream one RTMP connection runs over, with the state the chunk
// layer keeps on it. The publisher implements read_some and write_some
// over its TCP socket or its TLS client connection, with its own read and
// write time-outs; the chunk layer (rtmp_chunks.h) and the publisher's
// handshake and liveness probe read and write through them.
//
// Contract of an implementation:
// - read_some waits for at least one byte and answers how many came
//   (never more than asked); write_some waits until the stream takes at
//   least one byte and answers how many it took. Either fails instead:
//   `closed` when the peer ended the stream, `timed_out` when its time-out
//   (a read's from its start, a write's from the stream's last progress)
//   or the connection's read_until / write_until passed, `given_up` when
//   give_up said so, `failed` otherwise, with the system's or the TLS
//   layer's text.
// - While it waits, it asks give_up (when set) at least every
//   kRtmpWaitSlice.
// Neither text may hold the stream key.
//
// The limits are the caller's: read_until and write_until end the step
// under way (a command's answer, the handshake, the probe), whatever
// arrives meanwhile; give_up is how a stop reaches a waiting step (and how
// the live sender measures its rate while a write waits). read_exact and
// the chunk layer look at both before every read, so a peer that never
// lets a read wait cannot stretch a step either.
//
// What the connection keeps: `taken`, the bytes the stream has taken
// through write_all (the handshake included; a write that fails half-way
// counts what went), and the chunk reader with the receive state of every
// incoming chunk stream. A failure leaves that state half-way; it is
// dropped with the connection.
//
// Thread rules: a connection belongs to the one thread that uses it; no
// locks. give_up runs on that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "video/rtmp/rtmp_chunk_reader.h"

namespace vade::video {

using RtmpClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kRtmpWaitSlice{100};

struct RtmpFailure {
  enum class Kind : std::uint8_t { closed, timed_out, failed, given_up };
  Kind kind = Kind::failed;
  std::string text;
};

// One read or write of the stream: at least one byte, or why none went.
struct RtmpIo {
  std::size_t count = 0;
  std::optional<RtmpFailure> failure;
};

class RtmpConn {
 public:
  virtual ~RtmpConn() = default;

  virtual RtmpIo read_some(std::span<std::uint8_t> into) = 0;
  virtual RtmpIo write_some(std::span<const std::uint8_t> bytes) = 0;

  // Fills `into` whole.
  std::optional<RtmpFailure> read_exact(std::span<std::uint8_t> into);
  // Writes every byte, counting what the stream takes in `taken`.
  std::optional<RtmpFailure> write_all(std::span<const std::uint8_t> bytes);

  // Why no further read may start now: read_until has passed, or give_up
  // says so; nothing when one may.
  std::optional<RtmpFailure> read_stopped() const;
  // The time a read wait may last from now: `timeout`, cut at read_until
  // (or the same for a write).
  RtmpClock::time_point read_limit(std::chrono::milliseconds timeout) const;
  RtmpClock::time_point write_limit(std::chrono::milliseconds timeout) const;

  RtmpClock::time_point read_until = RtmpClock::time_point::max();
  RtmpClock::time_point write_until = RtmpClock::time_point::max();
  std::function<bool()> give_up;

  std::uint64_t taken = 0;
  RtmpChunkReader chunks;
};

// The failures of a read or write that hit its limit and of one given up.
RtmpFailure rtmp_timed_out();
RtmpFailure rtmp_given_up();

// Cuts the connection's read limit (and its write limit, with
// `writes_too`) to `limit` from now for the life of this object, then puts
// the previous ones back. Steps nest: an inner one never ends later than
// the outer.
class RtmpStep {
 public:
  RtmpStep(RtmpConn& conn, std::chrono::milliseconds limit, bool writes_too = true);
  ~RtmpStep();
  RtmpStep(const RtmpStep&) = delete;
  RtmpStep& operator=(const RtmpStep&) = delete;

 private:
  RtmpConn& conn_;
  RtmpClock::time_point read_until_;
  RtmpClock::time_point write_until_;
};

}  // namespace vade::video
