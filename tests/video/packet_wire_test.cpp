// The page's packets as bytes: one packet, and a run of length-prefixed
// entries with a truncated tail and entries that do not parse.
#include "video/packet_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vade::video {
namespace {

// The layout is a kind byte, a key byte, a little-endian 32-bit timestamp, then the payload. For
// example, ts 0x04030201 is written as bytes 01 02 03 04 and read back as 67305985.
std::string packet(std::uint8_t kind, std::uint8_t key, std::uint32_t ts, std::string payload) {
  std::string b;
  b.push_back(static_cast<char>(kind));
  b.push_back(static_cast<char>(key));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((ts >> (8 * i)) & 0xFF));
  return b + payload;
}

// A 4-byte little-endian length taken from the bytes' size, then the bytes.
std::string entry(const std::string& bytes) {
  std::string b;
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return b + bytes;
}

// A length prefix alone, so a case can claim more or fewer bytes than actually follow.
std::string raw_length(std::uint32_t n) {
  std::string b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return b;
}

// A packet as one line of text, so a table can name what it expects.
std::string describe(const VideoPacket& p) {
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  if (const auto* c = std::get_if<AvcConfig>(&p)) return "avc " + text(c->payload);
  if (const auto* c = std::get_if<AacConfig>(&p)) return "aac " + text(c->payload);
  if (const auto* f = std::get_if<VideoFrame>(&p)) {
    return std::string(f->key ? "key " : "delta ") + std::to_string(f->timestamp) + " " + text(*f->payload);
  }
  // Reached only when none of the three alternatives above matched; std::get would throw if p held
  // anything else.
  const auto& a = std::get<AudioFrame>(p);
  return "audio " + std::to_string(a.timestamp) + " " + text(*a.payload);
}

TEST(VideoPacketParsing, KindsKeysAndTimestamps) {
  struct Case {
    std::string bytes;
    std::optional<std::string> parsed;
  };
  // Fewer than six bytes, or a header with no payload, parse to nothing, and so do kinds 4 and
  // 255. Any nonzero key byte marks a video key frame, as 7 does.
  const Case cases[] = {
      {"", std::nullopt},
      {packet(3, 0, 1, "").substr(0, 5), std::nullopt},
      // A header without payload.
      {packet(3, 0, 1, ""), std::nullopt},
      {packet(4, 1, 1, "x"), std::nullopt},
      {packet(255, 1, 1, "x"), std::nullopt},
      // The smallest packet: one byte of sound.
      {packet(3, 0, 5, "a"), "audio 5 a"},
      // Configurations drop their key flag and timestamp.
      {packet(0, 1, 99, "avcC"), "avc avcC"},
      {packet(1, 1, 99, "\x12\x10"), "aac \x12\x10"},
      {packet(2, 0, 0x04030201, "nal"), "delta 67305985 nal"},
      {packet(2, 7, 0xFFFFFFFF, "nal"), "key 4294967295 nal"},
      // The key flag means nothing to sound.
      {packet(3, 1, 20, "s"), "audio 20 s"},
  };
  for (const Case& c : cases) {
    const std::optional<VideoPacket> p = parse_video_packet(c.bytes);
    // The size is printed rather than the bytes, which may not be printable.
    ASSERT_EQ(p.has_value(), c.parsed.has_value()) << c.bytes.size() << " bytes";
    if (p) {
      EXPECT_EQ(describe(*p), *c.parsed);
    }
  }
}

TEST(VideoPacketRuns, CompleteEntriesAreKeptInOrder) {
  // Each entry is 11 bytes: a 4-byte length, a 6-byte header and a 1-byte payload.
  const std::string a = entry(packet(2, 1, 100, "k"));
  const std::string b = entry(packet(3, 0, 101, "s"));
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> kept;
  };
  // A length larger than what remains ends the run but keeps the entries before it: in one case 9
  // is claimed while the packet after it has 8 bytes. Empty and unparseable entries are skipped
  // without ending the run. raw_length(7) works as a whole entry because packet(3, 0, 9, "z") is
  // exactly 7 bytes.
  const Case cases[] = {
      {"empty", "", {}},
      {"shorter than a length", "\x01\x00\x00", {}},
      {"two entries", a + b, {"key 100 k", "audio 101 s"}},
      {"last length claims more than remains", a + raw_length(9) + packet(3, 0, 1, "ab"), {"key 100 k"}},
      {"a length near 2^32 ends the run", raw_length(0xFFFFFFFF) + b, {}},
      {"an empty entry is skipped", a + entry("") + b, {"key 100 k", "audio 101 s"}},
      {"entries that do not parse are skipped",
       entry(packet(4, 0, 1, "x")) + entry(packet(2, 0, 1, "")) + b, {"audio 101 s"}},
      {"a tail of three bytes is ignored", a + "\x05\x00\x00", {"key 100 k"}},
      {"a length of one whole remaining entry", raw_length(7) + packet(3, 0, 9, "z"), {"audio 9 z"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const VideoPacket& p : split_video_packets(c.body)) got.push_back(describe(p));
    EXPECT_EQ(got, c.kept) << c.what;
  }
}

}  // namespace
}  // namespace vade::video
