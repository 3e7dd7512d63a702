// RTMP messages as chunks on an RtmpConn: the writer and the reader.
//
// Writing: every message gets a full type-0 header and goes out in pieces
// of kOutChunkSize, later pieces behind a one-byte type-3 header; the
// extended timestamp (from 0xFFFFFF on) follows every header. The whole
// message is one buffer and one write.
//
// Reading: the connection's chunk reader (rtmp_chunk_reader.h) is fed
// from the stream, never more bytes than it wants, so nothing past a
// message is taken from the stream. Set Chunk Size, Window Acknowledgement
// Size, Set Peer Bandwidth and Ping Request are handled here (the last two
// answered at once) and not returned. No Acknowledgement is ever sent. A
// read that fails part-way through a message leaves the reader where it
// was: reading again goes on from there. Before every read the
// connection's limits are looked at (RtmpConn::read_stopped).
//
// The message stream id in a chunk header is little-endian, every other
// integer big-endian.
//
// Thread rules: those of the RtmpConn (one thread); no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "video/rtmp/rtmp_conn.h"

namespace vade::video {

inline constexpr std::uint32_t kOutChunkSize = 4096;

// Message types and the chunk streams they go on.
namespace rtmp_type {
inline constexpr std::uint8_t set_chunk_size = 1;
inline constexpr std::uint8_t user_control = 4;
inline constexpr std::uint8_t window_ack_size = 5;
inline constexpr std::uint8_t set_peer_bandwidth = 6;
inline constexpr std::uint8_t audio = 8;
inline constexpr std::uint8_t video = 9;
inline constexpr std::uint8_t data = 18;
inline constexpr std::uint8_t command = 20;
}  // namespace rtmp_type

namespace rtmp_chunk_stream {
inline constexpr std::uint32_t control = 2;
inline constexpr std::uint32_t command = 3;         // on message stream 0
inline constexpr std::uint32_t stream_command = 5;  // on the publish stream
inline constexpr std::uint32_t data_and_audio = 4;
inline constexpr std::uint32_t video = 6;
}  // namespace rtmp_chunk_stream

// Writes one message with one write_all. The chunk stream id is 2 to 63
// (the one-byte form). A payload of 16 MiB or more fails without writing.
std::optional<RtmpFailure> rtmp_write_message(RtmpConn& conn, std::uint32_t chunk_stream_id,
                                              std::uint8_t type_id, std::uint32_t message_stream_id,
                                              std::uint32_t timestamp,
                                              std::span<const std::uint8_t> payload);

// The next message not handled here, or the failure of a read, of an
// automatic answer's write, or the rule the peer broke (as `failed`, with
// the reader's sentence). An answer's write that timed out has left half a
// message on the stream: it fails as `failed`, so a caller that takes a
// `timed_out` read for "nothing yet" never goes on after it.
std::variant<RtmpMessage, RtmpFailure> rtmp_read_message(RtmpConn& conn);

// The next whole message, handled here or not: one handled here (answered
// or taken in) comes back as nothing. For a reader that wants one message
// and no wait for another after a control message.
std::variant<std::optional<RtmpMessage>, RtmpFailure> rtmp_read_whole_message(RtmpConn& conn);

}  // namespace vade::video
