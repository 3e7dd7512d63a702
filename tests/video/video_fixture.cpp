/*
 * Makes media for the video tests. It has ffmpeg write an FLV file of a test picture and a 1000 Hz
 * tone, shaped by the fixture options, then reads the file's H.264 and AAC tags into WirePackets
 * of four kinds: 0 picture configuration, 1 sound configuration, 2 picture frame, 3 sound frame.
 * The constructor sorts the packets with the configurations first and throws unless there is
 * exactly one of each. WirePacket::wire and packets_run give the byte forms that the packet
 * commands read. packet_runs groups packets by time period, and to_video_packet turns one packet
 * into the program's own packet type.
 */
#include "video/video_fixture.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vade::video::test {

namespace {

// Reads n bytes at at as a big-endian number. Callers keep at + n within b.
std::uint32_t be(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

void put_u32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes bytes_of(const std::string& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// The FLV tags of an H.264 + AAC file as packets, in file order.
std::vector<WirePacket> read_flv(const std::string& b) {
  if (b.size() < 13 || b.compare(0, 3, "FLV") != 0) throw std::runtime_error("not an FLV file");
  // Header bytes 5 to 8 give the header length. Adding 4 skips the first previous-tag size, so a
  // 9-byte header puts the first tag at 13.
  std::size_t at = be(b, 5, 4) + 4;  // header, then the first previous-tag size
  std::vector<WirePacket> out;
  // Each tag header has 11 bytes: the type, a 3-byte size, a 3-byte timestamp, and one more byte
  // that becomes the timestamp's top 8 bits.
  while (at + 11 <= b.size()) {
    const std::uint8_t type = static_cast<std::uint8_t>(b[at]);
    const std::size_t size = be(b, at + 1, 3);
    const std::uint32_t ms = be(b, at + 4, 3) | (be(b, at + 7, 1) << 24);
    const std::size_t data = at + 11;
    const std::size_t end = data + size;
    // The 4 bytes after each tag's data are its previous-tag size and are skipped. Tags of any
    // other type are passed over.
    if (end + 4 > b.size()) throw std::runtime_error("truncated FLV tag");
    at = end + 4;
    if (type == 9) {
      // The low nibble 7 marks H.264, and a high nibble of 1 marks a key frame. The next byte is 0
      // for a configuration, 1 for a frame and 2 for end of sequence, and the payload starts after
      // a 3-byte composition offset that must be zero.
      if (size < 5 || (b[data] & 0x0f) != 7) throw std::runtime_error("a picture tag that is not H.264");
      const bool key = (static_cast<std::uint8_t>(b[data]) >> 4) == 1;
      const int packet_type = b[data + 1];
      if (packet_type == 2) continue;  // end of sequence, not a frame
      if (packet_type == 1 && be(b, data + 2, 3) != 0) {
        throw std::runtime_error("a picture with a composition offset (B-frames)");
      }
      if (packet_type == 0) {
        // A configuration gets timestamp 0 and no key flag, whatever the tag says.
        out.push_back({0, false, 0, bytes_of(b, data + 5, end)});
      } else {
        out.push_back({2, key, ms, bytes_of(b, data + 5, end)});
      }
    } else if (type == 8) {
      // The high nibble 10 marks AAC. The next byte is 0 for the configuration, and the payload
      // starts after that byte.
      if (size < 2 || (static_cast<std::uint8_t>(b[data]) >> 4) != 10) {
        throw std::runtime_error("a sound tag that is not AAC");
      }
      if (b[data + 1] == 0) {
        out.push_back({1, false, 0, bytes_of(b, data + 2, end)});
      } else {
        out.push_back({3, false, ms, bytes_of(b, data + 2, end)});
      }
    }
  }
  return out;
}

}  // namespace

// The wire form is kind, key flag (1 or 0), timestamp as 4 little-endian bytes, then the payload.
Bytes WirePacket::wire() const {
  Bytes out{kind, static_cast<std::uint8_t>(key ? 1 : 0)};
  put_u32le(out, timestamp);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

VideoFixture::VideoFixture(const FixtureOptions& options)
    : options_(options), dir_(std::make_unique<testing::TempDir>()) {
  source_ = dir_->path() / "source.flv";
  const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  // The key frame spacing in frames is fps times keyint_seconds, for example 30 × 2 = 60. Using it
  // as both the largest and smallest interval, with scene cuts off, gives key frames at fixed
  // times.
  const std::string keyint = std::to_string(options.fps * options.keyint_seconds);
  const std::string vk = std::to_string(options.video_kbps) + "k";
  const std::string command =
      "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + size + ":rate=" +
      std::to_string(options.fps) +
      " -f lavfi -i sine=frequency=1000:sample_rate=48000 -t " + std::to_string(options.seconds) +
      " -c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -pix_fmt yuv420p"
      " -g " + keyint + " -keyint_min " + keyint + " -sc_threshold 0 -b:v " + vk +
      " -minrate " + vk + " -maxrate " + vk + " -bufsize " + vk + " -x264-params nal-hrd=cbr"
      " -c:a aac -profile:a aac_low -b:a " + std::to_string(options.audio_kbps) +
      "k -ar 48000 -ac 2 -f flv '" + source_.string() + "' 2>&1";
  int status = 0;
  // The command sends ffmpeg's errors to its output, so a failure message includes them.
  const std::string said = testing::command_output(command, &status);
  if (status != 0) throw std::runtime_error("ffmpeg could not make the video source: " + said);

  std::vector<WirePacket> all = read_flv(testing::read_bytes(source_));
  // Configurations first, picture before sound, then the frames by time.
  std::stable_sort(all.begin(), all.end(), [](const WirePacket& a, const WirePacket& b) {
    const bool ca = a.kind < 2;
    const bool cb = b.kind < 2;
    if (ca != cb) return ca;
    if (ca) return a.kind < b.kind;
    return a.timestamp < b.timestamp;
  });
  // The source is refused unless the first two packets are the picture and sound configurations
  // and no third configuration follows them.
  if (all.size() < 2 || all[0].kind != 0 || all[1].kind != 1 ||
      (all.size() > 2 && all[2].kind < 2)) {
    throw std::runtime_error("the video source lacks its configurations, or has more than one");
  }
  packets_ = std::move(all);
}

// The pointers point into packets_ and stay valid only as long as the fixture does.
std::vector<const WirePacket*> VideoFixture::frames(std::uint8_t kind) const {
  std::vector<const WirePacket*> out;
  for (const WirePacket& p : packets_) {
    if (p.kind == kind) out.push_back(&p);
  }
  return out;
}

// Each packet's wire form is preceded by its length as 4 little-endian bytes.
Bytes packets_run(std::span<const WirePacket> packets) {
  Bytes out;
  for (const WirePacket& p : packets) {
    const Bytes wire = p.wire();
    put_u32le(out, static_cast<std::uint32_t>(wire.size()));
    out.insert(out.end(), wire.begin(), wire.end());
  }
  return out;
}

// Frames go into one run per period. With every_ms 100, frames at 0, 40, 90 and 120 fall in slots
// 0, 0, 0 and 1, so the first run closes before 120. Each run records its last packet's timestamp,
// its packet count and its bytes.
std::vector<PacketRun> packet_runs(std::span<const WirePacket> packets, std::uint32_t every_ms) {
  if (every_ms == 0) throw std::invalid_argument("runs need a period");
  std::vector<PacketRun> runs;
  std::size_t first = 0;
  bool has_frame = false;
  std::uint32_t slot = 0;
  auto close = [&](std::size_t end) {
    // An empty range makes no run, so an empty span gives no runs.
    if (end == first) return;
    const auto slice = packets.subspan(first, end - first);
    runs.push_back({slice.back().timestamp, slice.size(), packets_run(slice)});
    first = end;
    has_frame = false;
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // A configuration never opens or closes a run. Configurations before the first frame join the
    // first run.
    if (packets[i].kind < 2) continue;  // a configuration rides in the run it sits in
    const std::uint32_t s = packets[i].timestamp / every_ms;
    if (has_frame && s != slot) close(i);
    slot = s;
    has_frame = true;
  }
  close(packets.size());
  return runs;
}

VideoPacket to_video_packet(const WirePacket& p) {
  switch (p.kind) {
    case 0:
      // Configurations keep their payload alone. Frames also keep their timestamp, and pictures
      // their key flag.
      return AvcConfig{p.payload};
    case 1:
      return AacConfig{p.payload};
    case 2:
      return VideoFrame{p.key, p.timestamp, share_bytes(p.payload)};
    default:
      return AudioFrame{p.timestamp, share_bytes(p.payload)};
  }
}

}  // namespace vade::video::test
