#include "video/rtmp/rtmp_chunks.h"

#include <algorithm>
#include <array>
#include <string>

namespace vade::video {
namespace {

constexpr std::uint32_t kExtendedMark = 0xFFFFFF;
// Incoming payload bytes are read in pieces of at most this many, so what
// is allocated follows what has arrived.
constexpr std::size_t kReadPiece = 16 * 1024;

void put_be24(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  put_be24(out, v & 0xFFFFFF);
}

std::uint32_t be(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

std::uint32_t le32(std::span<const std::uint8_t> b) {
  return b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
         (std::uint32_t{b[3]} << 24);
}

constexpr std::size_t kHeaderLength[4] = {11, 7, 3, 0};

// Reads the next chunk into its stream's state; answers the id of a
// stream whose message is now complete.
std::variant<std::optional<std::uint32_t>, RtmpFailure> read_chunk(RtmpConn& conn) {
  std::array<std::uint8_t, 11> buf{};
  if (auto f = conn.read_exact(std::span(buf).first(1))) return *f;
  const unsigned format = buf[0] >> 6;
  std::uint32_t id = buf[0] & 0x3F;
  if (id == 0) {
    if (auto f = conn.read_exact(std::span(buf).first(1))) return *f;
    id = buf[0] + 64u;
  } else if (id == 1) {
    if (auto f = conn.read_exact(std::span(buf).first(2))) return *f;
    id = buf[1] * 256u + buf[0] + 64u;
  }

  ChunkStreamState& s = conn.chunk_streams[id];
  const std::span<const std::uint8_t> header(buf.data(), kHeaderLength[format]);
  if (auto f = conn.read_exact(std::span(buf).first(header.size()))) return *f;
  if (format <= 2) s.timestamp_field = be(header.subspan(0, 3));
  if (format <= 1) {
    s.message_length = be(header.subspan(3, 3));
    s.type_id = header[6];
  }
  if (format == 0) s.message_stream_id = le32(header.subspan(7, 4));
  if (s.message_length > kMaxInMessage) {
    return RtmpFailure{RtmpFailure::Kind::failed, "The server sent a message of " +
                                                      std::to_string(s.message_length) +
                                                      " bytes, more than 1 MiB"};
  }
  if (s.timestamp_field == kExtendedMark) {
    // Its value is not needed.
    if (auto f = conn.read_exact(std::span(buf).first(4))) return *f;
  }

  std::size_t left = 0;
  if (s.payload.size() < s.message_length) {
    left = std::min<std::size_t>(s.message_length - s.payload.size(), conn.in_chunk_size);
  }
  std::array<std::uint8_t, kReadPiece> piece;
  while (left > 0) {
    const std::size_t n = std::min(left, piece.size());
    if (auto f = conn.read_exact(std::span(piece).first(n))) return *f;
    s.payload.insert(s.payload.end(), piece.begin(),
                     piece.begin() + static_cast<std::ptrdiff_t>(n));
    left -= n;
  }
  if (s.payload.size() >= s.message_length) return std::optional<std::uint32_t>(id);
  return std::optional<std::uint32_t>();
}

// The whole message as it goes on the wire.
std::vector<std::uint8_t> rtmp_message_bytes(std::uint32_t chunk_stream_id, std::uint8_t type_id,
                                             std::uint32_t message_stream_id,
                                             std::uint32_t timestamp,
                                             std::span<const std::uint8_t> payload) {
  const bool extended = timestamp >= kExtendedMark;
  const std::size_t pieces =
      payload.empty() ? 1 : (payload.size() + kOutChunkSize - 1) / kOutChunkSize;
  std::vector<std::uint8_t> out;
  out.reserve(12 + (extended ? 4 : 0) + payload.size() + (pieces - 1) * (extended ? 5 : 1));

  out.push_back(static_cast<std::uint8_t>(chunk_stream_id & 0x3F));
  put_be24(out, extended ? kExtendedMark : timestamp);
  put_be24(out, static_cast<std::uint32_t>(payload.size()));
  out.push_back(type_id);
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(message_stream_id >> (8 * i)));
  if (extended) put_be32(out, timestamp);

  for (std::size_t at = 0; at < payload.size(); at += kOutChunkSize) {
    if (at > 0) {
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
  if (payload.size() > 0xFFFFFF) {
    return RtmpFailure{RtmpFailure::Kind::failed, "A message of 16 MiB or more cannot be sent"};
  }
  const std::vector<std::uint8_t> bytes =
      rtmp_message_bytes(chunk_stream_id, type_id, message_stream_id, timestamp, payload);
  if (auto f = conn.write_all(bytes)) return f;
  conn.written += bytes.size();
  return std::nullopt;
}

std::variant<std::optional<RtmpMessage>, RtmpFailure> rtmp_read_whole_message(RtmpConn& conn) {
  std::optional<std::uint32_t> done;
  while (!done) {
    auto chunk = read_chunk(conn);
    if (auto* f = std::get_if<RtmpFailure>(&chunk)) return std::move(*f);
    done = std::get<std::optional<std::uint32_t>>(chunk);
  }

  ChunkStreamState& s = conn.chunk_streams[*done];
  RtmpMessage message{s.type_id, std::move(s.payload)};
  s.payload = {};
  const std::vector<std::uint8_t>& p = message.payload;
  using Handled = std::optional<RtmpMessage>;

  switch (message.type_id) {
    case rtmp_type::set_chunk_size:
      if (p.size() >= 4) {
        conn.in_chunk_size = std::max<std::uint32_t>(be(std::span(p).first(4)) & 0x7FFFFFFF, 1);
        return Handled();
      }
      break;
    case rtmp_type::user_control:
      if (p.size() >= 6 && p[1] == 6) {
        const std::uint8_t pong[6] = {0, 7, p[2], p[3], p[4], p[5]};
        if (auto f = rtmp_write_message(conn, rtmp_chunk_stream::control, rtmp_type::user_control, 0, 0, pong)) {
          return std::move(*f);
        }
        return Handled();
      }
      break;
    case rtmp_type::window_ack_size:
      return Handled();
    case rtmp_type::set_peer_bandwidth:
      if (p.size() >= 4) {
        if (auto f = rtmp_write_message(conn, rtmp_chunk_stream::control, rtmp_type::window_ack_size, 0, 0,
                                        std::span(p).first(4))) {
          return std::move(*f);
        }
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
    if (auto& message = std::get<std::optional<RtmpMessage>>(whole)) return std::move(*message);
  }
}

}  // namespace vade::video
