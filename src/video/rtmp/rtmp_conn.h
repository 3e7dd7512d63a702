// The byte stream one RTMP connection runs over, with the state the chunk
// layer keeps on it. The publisher implements read_some and write_all over
// its TCP socket or its TLS client connection, with its own read and write
// time-outs; the chunk layer (rtmp_chunks.h) and the publisher's handshake
// and liveness probe read and write through them.
//
// Contract of an implementation:
// - read_some waits for at least one byte, within the read time-out, and
//   answers how many came (never more than asked), or a failure: `closed`
//   when the peer ended the stream, `timed_out` when the time-out passed or
//   the stream would block, `failed` otherwise, with the system's or the TLS
//   layer's text.
// - write_all writes every byte or fails the same way.
// Neither text may hold the stream key.
//
// What the connection keeps for the chunk layer: `written` (bytes of every
// message written through the chunk writer, headers included; the handshake
// is not counted), one pushed-back byte (the probe's), which read_exact
// hands out before reading the stream again, the incoming chunk size and
// the receive state of each incoming chunk stream. A failure leaves that
// state half-way; it is dropped with the connection.
//
// Thread rules: a connection belongs to the one thread that uses it; no
// locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vade::video {

struct RtmpFailure {
  enum class Kind : std::uint8_t { closed, timed_out, failed };
  Kind kind = Kind::failed;
  std::string text;
};

// One read of the stream: at least one byte, or why none came.
struct RtmpRead {
  std::size_t count = 0;
  std::optional<RtmpFailure> failure;
};

// The receive state of one incoming chunk stream; a new id starts from
// zeros and an empty payload.
struct ChunkStreamState {
  std::uint32_t timestamp_field = 0;  // 0xFFFFFF: an extended timestamp follows
  std::uint32_t message_length = 0;
  std::uint8_t type_id = 0;
  std::uint32_t message_stream_id = 0;
  std::vector<std::uint8_t> payload;  // of the current message, so far
};

inline constexpr std::uint32_t kDefaultInChunkSize = 128;

class RtmpConn {
 public:
  virtual ~RtmpConn() = default;

  virtual RtmpRead read_some(std::span<std::uint8_t> into) = 0;
  virtual std::optional<RtmpFailure> write_all(std::span<const std::uint8_t> bytes) = 0;

  // Fills `into` whole: the pushed-back byte first, then the stream.
  std::optional<RtmpFailure> read_exact(std::span<std::uint8_t> into);

  std::uint64_t written = 0;
  std::optional<std::uint8_t> pushed_back;
  std::uint32_t in_chunk_size = kDefaultInChunkSize;
  std::unordered_map<std::uint32_t, ChunkStreamState> chunk_streams;
};

}  // namespace vade::video
