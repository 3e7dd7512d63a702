/*
 * Turns the page's packet bytes into VideoPacket values. parse_video_packet reads a 6-byte header
 * and takes the remaining bytes as the payload. split_video_packets walks length-prefixed entries
 * and hands each one to parse_video_packet.
 */
#include "video/packet_wire.h"

#include <cstddef>
#include <cstdint>

#include "platform/little_endian.h"

namespace vade::video {

namespace {

using platform::u32_le;

constexpr std::size_t kHeaderBytes = 6;
constexpr std::size_t kLengthBytes = 4;

Bytes bytes_of(std::string_view b) { return Bytes(b.begin(), b.end()); }

}  // namespace

std::optional<VideoPacket> parse_video_packet(std::string_view bytes) {
  // The check uses <=, so exactly 6 bytes is rejected and a packet needs at least one payload
  // byte.
  if (bytes.size() <= kHeaderBytes) return std::nullopt;
  const auto kind = static_cast<unsigned char>(bytes[0]);
  const bool key = bytes[1] != 0;
  const std::uint32_t timestamp = u32_le(bytes, 2);
  const std::string_view payload = bytes.substr(kHeaderBytes);
  // Key and timestamp are read for every kind, but the configuration kinds drop them.
  switch (kind) {
    case 0:
      return VideoPacket(AvcConfig{bytes_of(payload)});
    case 1:
      return VideoPacket(AacConfig{bytes_of(payload)});
    case 2:
      return VideoPacket(VideoFrame{key, timestamp, share_bytes(bytes_of(payload))});
    case 3:
      return VideoPacket(AudioFrame{timestamp, share_bytes(bytes_of(payload))});
    default:
      return std::nullopt;
  }
}

std::vector<VideoPacket> split_video_packets(std::string_view body) {
  std::vector<VideoPacket> out;
  std::size_t at = 0;
  while (body.size() - at >= kLengthBytes) {
    // `left` is computed only after the loop check, so it cannot underflow. Comparing `length`
    // with it avoids overflowing at + 4 + length. For example, a 10-byte body with a first length
    // of 7 gives left 6, and the run ends.
    const std::size_t left = body.size() - at - kLengthBytes;
    const std::uint32_t length = u32_le(body, at);
    if (length > left) break;
    // An entry that does not parse is skipped, but `at` still moves past it.
    if (auto packet = parse_video_packet(body.substr(at + kLengthBytes, length))) {
      out.push_back(std::move(*packet));
    }
    at += kLengthBytes + length;
  }
  return out;
}

}  // namespace vade::video
