// Encoded picture and sound for the video tests and benchmarks, made with
// ffmpeg at test time: an H.264 test picture (constrained baseline, no
// B-frames, yuv420p, a key frame every `keyint_seconds`) and a 1 kHz AAC-LC
// tone at 48 kHz stereo, muxed into an FLV file, then read back tag by tag
// into the packets the page hands the program:
//   kind 0  the avcC record          kind 1  the AudioSpecificConfig
//   kind 2  one access unit, AVC length-prefixed form, with its key flag
//   kind 3  one raw AAC frame (no ADTS header)
// each on the wire as kind, key, u32 LE milliseconds, payload.
//
// The packets come as an encoder hands them over: the two configurations
// first, then picture and sound frames merged by timestamp (ties keep the
// file's order). The frames' timestamps are the file's, so the same source
// published by ffmpeg records with the same times and sizes.
//
// Thread rules: a made fixture is immutable and may be read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "common/files.h"
#include "video/video_records.h"

namespace vade::video::test {

struct FixtureOptions {
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::uint32_t fps = 30;
  std::uint32_t seconds = 3;
  std::uint32_t video_kbps = 500;  // constant bit rate, filler included
  std::uint32_t audio_kbps = 128;
  std::uint32_t keyint_seconds = 2;

  // What the benchmarks send: 720p at 30 fps, 2.5 Mbit/s, one minute.
  static FixtureOptions bench() { return {1280, 720, 30, 60, 2500, 128, 2}; }
};

// One packet as the page sends it.
struct WirePacket {
  std::uint8_t kind = 0;
  bool key = false;
  std::uint32_t timestamp = 0;  // milliseconds; 0 for configurations
  Bytes payload;

  // The 6-byte header followed by the payload.
  Bytes wire() const;
  bool operator==(const WirePacket&) const = default;
};

class VideoFixture {
 public:
  // Makes the source in a private folder and reads its packets. Throws
  // std::runtime_error when ffmpeg fails or the file holds something other
  // than the expected H.264 and AAC.
  explicit VideoFixture(const FixtureOptions& options = {});

  const FixtureOptions& options() const { return options_; }
  // The FLV file ffmpeg made; publish it with `ffmpeg -re -i <it> -c copy`.
  const std::filesystem::path& source() const { return source_; }
  const std::vector<WirePacket>& packets() const { return packets_; }
  // The picture / sound frames among packets(), in order.
  std::vector<const WirePacket*> frames(std::uint8_t kind) const;

 private:
  FixtureOptions options_;
  std::unique_ptr<testing::TempDir> dir_;
  std::filesystem::path source_;
  std::vector<WirePacket> packets_;
};

// The raw body of one `video_packets` call: each packet's wire bytes
// behind its u32 LE length.
Bytes packets_run(std::span<const WirePacket> packets);

// The packets cut into consecutive runs, as a page hands over what it
// queued every `every_ms`: a run ends before the first frame whose
// timestamp reaches the next multiple of every_ms. `until_ms` is the
// timestamp of the run's last packet (0 for a run of configurations only),
// when the encoder had it ready.
struct PacketRun {
  std::uint32_t until_ms = 0;
  std::size_t count = 0;  // packets in the run
  Bytes body;
};
std::vector<PacketRun> packet_runs(std::span<const WirePacket> packets, std::uint32_t every_ms);

// The packet as the program holds it after parsing.
VideoPacket to_video_packet(const WirePacket& packet);

}  // namespace vade::video::test
