// Incoming RTMP chunks put back together into messages: a parser of the
// bytes a server sends, with no I/O of its own, so the publisher can feed
// it whatever has arrived and go on sending while a message is still
// coming.
//
// Chunks of formats 0 to 3 on any chunk stream id, interleaved, each
// stream keeping the header fields a later chunk leaves out. The extended
// timestamp is read over and not kept. A chunk on a stream whose message
// is complete starts the stream's next message.
//
// The peer is not trusted. A message longer than kMaxInMessage fails as
// soon as its header is read; a payload grows only by bytes that have
// arrived, never by a length the peer declared. The reader holds at most
// kMaxInHeld bytes of unfinished messages over all its chunk streams and
// knows at most kMaxInStreams chunk stream ids: a peer that goes past
// either has broken the protocol. Past a failure the reader is spent.
//
// Multi-byte integers are big-endian except the message stream id in a
// chunk header, which is little-endian.
//
// Thread rules: a reader belongs to one thread (its connection's); no
// locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vade::video {

inline constexpr std::uint32_t kMaxInMessage = 1024 * 1024;
inline constexpr std::size_t kMaxInHeld = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxInStreams = 64;
inline constexpr std::uint32_t kDefaultInChunkSize = 128;
// A payload is taken in pieces of at most this many bytes.
inline constexpr std::size_t kInPiece = 16 * 1024;

struct RtmpMessage {
  std::uint8_t type_id = 0;
  std::vector<std::uint8_t> payload;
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

class RtmpChunkReader {
 public:
  // A whole message, nothing yet, or the rule the peer broke (one
  // sentence).
  using Taken = std::variant<std::monostate, RtmpMessage, std::string>;

  // How many bytes the reader can take before it knows more: the rest of
  // a chunk header, or of a chunk's payload (at most kInPiece). Never 0.
  // Reading no more than this never takes a byte past a message's end.
  std::size_t wanted() const;

  // Takes bytes from the front of `in`, moving it on, until a message is
  // whole (answered; the rest of `in` is left for the next call) or `in`
  // is used up.
  Taken take(std::span<const std::uint8_t>& in);

  std::uint32_t chunk_size() const { return chunk_size_; }
  // 0 counts as 1; the top bit is not part of the size.
  void set_chunk_size(std::uint32_t size);

  // Bytes of unfinished messages held now, over all chunk streams.
  std::size_t held() const { return held_; }
  // The state of chunk stream `id`, or null when it has not been used.
  const ChunkStreamState* stream(std::uint32_t id) const;
  std::size_t stream_count() const { return streams_.size(); }

 private:
  enum class Phase : std::uint8_t { first, header, extended, payload };

  // The header is whole: the stream's fields, the rules, the payload to come.
  Taken end_of_header();
  Taken fail(std::string text);
  // Hands the stream's message over; the stream waits for its next one.
  RtmpMessage finish(ChunkStreamState& s);

  std::unordered_map<std::uint32_t, ChunkStreamState> streams_;
  std::uint32_t chunk_size_ = kDefaultInChunkSize;
  std::size_t held_ = 0;

  // The chunk being read: its header so far (basic header, message
  // header, extended timestamp: at most 18 bytes), then its payload.
  Phase phase_ = Phase::first;
  std::array<std::uint8_t, 18> head_{};
  std::size_t head_have_ = 0;
  std::size_t head_need_ = 1;
  std::size_t basic_ = 1;  // length of the basic header
  std::uint32_t id_ = 0;
  std::size_t payload_left_ = 0;
  std::string failure_;  // set once: the reader is spent
};

}  // namespace vade::video
