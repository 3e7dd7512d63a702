/*
 * Turns outgoing RTMP messages into chunked bytes and reads incoming ones through the connection's
 * chunk reader. rtmp_write_message checks the payload size, builds the whole chunked message with
 * rtmp_message_bytes and sends it in one write_all. rtmp_read_message loops over
 * rtmp_read_whole_message, which gets one message from next_message. Control messages are taken in
 * or answered there and not passed on. next_message looks at the connection's limits before each
 * read and reads only what the reader wants, into a stack buffer.
 */
#include "video/rtmp/rtmp_chunks.h"

#include <algorithm>
#include <array>
#include <string>

namespace vade::video {
namespace {

constexpr std::uint32_t kExtendedMark = 0xFFFFFF;

void put_be24(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  // The high byte goes first, then the low 24 bits through put_be24, giving four big-endian bytes.
  put_be24(out, v & 0xFFFFFF);
}

std::uint32_t be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Feeds the reader from the stream until a message is whole.
std::variant<RtmpMessage, RtmpFailure> next_message(RtmpConn& conn) {
  // kInPiece bytes is always enough, since wanted() never asks for more than that.
  std::array<std::uint8_t, kInPiece> piece;
  for (;;) {
    if (auto f = conn.read_stopped()) return std::move(*f);
    // Because at most wanted() bytes are read, take always uses up all of `in`. No byte read here
    // is lost when take returns a message.
    const RtmpIo got = conn.read_some(std::span(piece).first(conn.chunks.wanted()));
    if (got.failure) return std::move(*got.failure);
    std::span<const std::uint8_t> in(piece.data(), got.count);
    // A monostate only means more bytes are needed, so the loop reads again.
    RtmpChunkReader::Taken taken = conn.chunks.take(in);
    if (auto* message = std::get_if<RtmpMessage>(&taken)) return std::move(*message);
    if (auto* broken = std::get_if<std::string>(&taken)) {
      return RtmpFailure{RtmpFailure::Kind::failed, std::move(*broken)};
    }
  }
}

// An automatic answer; one cut short by its time-out is no pause in
// reading but a broken stream.
std::optional<RtmpFailure> answer(RtmpConn& conn, std::uint8_t type_id, std::span<const std::uint8_t> payload) {
  auto f = rtmp_write_message(conn, rtmp_chunk_stream::control, type_id, 0, 0, payload);
  if (f && f->kind == RtmpFailure::Kind::timed_out) f->kind = RtmpFailure::Kind::failed;
  return f;
}

// The whole message as it goes on the wire.
std::vector<std::uint8_t> rtmp_message_bytes(std::uint32_t chunk_stream_id, std::uint8_t type_id,
                                             std::uint32_t message_stream_id,
                                             std::uint32_t timestamp,
                                             std::span<const std::uint8_t> payload) {
  // 0xFFFFFF itself already needs the extended form, since that value in the three-byte field
  // means four more bytes follow.
  const bool extended = timestamp >= kExtendedMark;
  const std::size_t pieces =
      payload.empty() ? 1 : (payload.size() + kOutChunkSize - 1) / kOutChunkSize;
  std::vector<std::uint8_t> out;
  // The reservation is 12 header bytes, plus 4 for an extended timestamp, plus one byte for each
  // later type-3 header (five when it carries the extended timestamp).
  out.reserve(12 + (extended ? 4 : 0) + payload.size() + (pieces - 1) * (extended ? 5 : 1));

  // Format 0 sits in the top two bits and the id in the low six, so only ids from 2 to 63 come out
  // as given.
  out.push_back(static_cast<std::uint8_t>(chunk_stream_id & 0x3F));
  put_be24(out, extended ? kExtendedMark : timestamp);
  put_be24(out, static_cast<std::uint32_t>(payload.size()));
  out.push_back(type_id);
  // The message stream id goes out little-endian, low byte first.
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(message_stream_id >> (8 * i)));
  if (extended) put_be32(out, timestamp);

  for (std::size_t at = 0; at < payload.size(); at += kOutChunkSize) {
    if (at > 0) {
      // 0xC0 marks format 3. Each later chunk's header is this one byte, plus the four-byte
      // timestamp when the extended form is used.
      out.push_back(static_cast<std::uint8_t>(0xC0 | (chunk_stream_id & 0x3F)));
      if (extended) put_be32(out, timestamp);
    }
    const std::size_t n = std::min<std::size_t>(kOutChunkSize, payload.size() - at);
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
               payload.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

}  // namespace

std::optional<RtmpFailure> rtmp_write_message(RtmpConn& conn, std::uint32_t chunk_stream_id,
                                              std::uint8_t type_id, std::uint32_t message_stream_id,
                                              std::uint32_t timestamp,
                                              std::span<const std::uint8_t> payload) {
  // The length field has three bytes, so 0xFFFFFF is the largest payload it can state.
  if (payload.size() > 0xFFFFFF) {
    return RtmpFailure{RtmpFailure::Kind::failed, "A message of 16 MiB or more cannot be sent"};
  }
  const std::vector<std::uint8_t> bytes =
      rtmp_message_bytes(chunk_stream_id, type_id, message_stream_id, timestamp, payload);
  return conn.write_all(bytes);
}

std::variant<std::optional<RtmpMessage>, RtmpFailure> rtmp_read_whole_message(RtmpConn& conn) {
  auto next = next_message(conn);
  if (auto* f = std::get_if<RtmpFailure>(&next)) return std::move(*f);
  RtmpMessage message = std::move(std::get<RtmpMessage>(next));
  const std::vector<std::uint8_t>& p = message.payload;
  using Handled = std::optional<RtmpMessage>;

  switch (message.type_id) {
    case rtmp_type::set_chunk_size:
      if (p.size() >= 4) {
        // The new size applies to chunks read after this message.
        conn.chunks.set_chunk_size(be32(p));
        return Handled();
      }
      // A control message too short to use falls through and goes back to the caller like any
      // other message.
      break;
    case rtmp_type::user_control:
      // A Ping Request (event 6 in p[1]) is answered with event 7, which carries back the same
      // four data bytes.
      if (p.size() >= 6 && p[1] == 6) {
        const std::uint8_t pong[6] = {0, 7, p[2], p[3], p[4], p[5]};
        if (auto f = answer(conn, rtmp_type::user_control, pong)) return std::move(*f);
        return Handled();
      }
      break;
    case rtmp_type::window_ack_size:
      // Taken in with no effect, since no Acknowledgement is ever sent.
      return Handled();
    case rtmp_type::set_peer_bandwidth:
      if (p.size() >= 4) {
        // The answer sends back the first four bytes, the window size, as a Window Acknowledgement
        // Size; the limit-type byte is not read.
        if (auto f = answer(conn, rtmp_type::window_ack_size, std::span(p).first(4))) return std::move(*f);
        return Handled();
      }
      break;
    default:
      break;
  }
  return Handled(std::move(message));
}

std::variant<RtmpMessage, RtmpFailure> rtmp_read_message(RtmpConn& conn) {
  for (;;) {
    auto whole = rtmp_read_whole_message(conn);
    if (auto* f = std::get_if<RtmpFailure>(&whole)) return std::move(*f);
    // An empty optional is a control message handled above. The loop reads on until there is a
    // message for the caller or a failure.
    if (auto& message = std::get<std::optional<RtmpMessage>>(whole)) return std::move(*message);
  }
}

}  // namespace vade::video
