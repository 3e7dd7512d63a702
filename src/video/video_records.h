// The small records the live video output passes between its parts: the
// encoding parameters the page announces, one parsed destination, the
// status of one destination with its row in the status answer, and one
// encoded packet in memory.
//
// A picture or sound frame's payload is one immutable buffer shared by
// reference count: every destination queue holding the frame holds another
// reference, never a copy. A configuration packet is small and its bytes
// are copied with the packet.
//
// An RtmpTarget holds the stream key; it has no text form, so the key can
// reach no status text, log line or error through it.
//
// Thread rules: plain values, no locks. An OutputStatus is shared under a
// lock that its owner holds; a SharedBytes buffer may be read from any
// thread since nobody writes it after it is made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"

namespace vade::video {

// The picture and sound parameters the page encodes with; every key of its
// JSON object is required.
struct VideoMeta {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t video_kbps = 0;
  std::uint32_t audio_kbps = 0;

  bool operator==(const VideoMeta&) const = default;

  static constexpr std::string_view json_name = "VideoMeta";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("width", self.width, json::Field::required);
    f("height", self.height, json::Field::required);
    f("fps", self.fps, json::Field::required);
    f("video_kbps", self.video_kbps, json::Field::required);
    f("audio_kbps", self.audio_kbps, json::Field::required);
  }
};

// One enabled destination, parsed and checked before its sender starts.
struct RtmpTarget {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::string app;  // may hold "/"
  std::string tc_url;
  std::string key;  // the stream name; secret
};

// "{rtmps|rtmp}://{host}:{port}/{app}", the port written also when it is
// the default one.
std::string rtmp_tc_url(bool tls, std::string_view host, std::uint16_t port, std::string_view app);

enum class OutputState : std::uint8_t { connecting, vade, reconnecting, error, stopped };

}  // namespace vade::video

namespace vade::json {
template <>
struct EnumWords<video::OutputState> {
  static constexpr std::string_view json_name = "OutputState";
  static constexpr std::array<std::string_view, 5> words{"connecting", "vade", "reconnecting",
                                                         "error", "stopped"};
};
}  // namespace vade::json

namespace vade::video {

// The status of one destination; its sender thread is the only writer
// after start.
struct OutputStatus {
  std::string name;
  OutputState state = OutputState::connecting;
  std::string message;      // empty at start and while live, else the last failure
  std::uint64_t bytes = 0;  // RTMP message bytes written, over all connections
  std::uint64_t since = 0;  // Unix seconds of going live last; 0 before
  std::uint32_t kbps = 0;   // over the last measuring interval

  bool operator==(const OutputStatus&) const = default;
};

// How full a destination's queue of kQueuePackets is, in whole percent,
// at most 100.
inline constexpr std::uint64_t kQueuePackets = 600;
std::uint32_t queue_fill_percent(std::uint64_t pending);

// One destination in the status answer: its status with the counters kept
// beside it.
struct OutputRow {
  OutputStatus status;
  std::uint64_t dropped = 0;
  std::uint32_t queue = 0;  // queue_fill_percent of its pending packets

  static constexpr std::string_view json_name = "OutputRow";
  template <class F>
  static void fields(const OutputRow& self, F&& f) {
    f("name", self.status.name);
    f("state", self.status.state);
    f("message", self.status.message);
    f("bytes", self.status.bytes);
    f("kbps", self.status.kbps);
    f("dropped", self.dropped);
    f("since", self.status.since);
    f("queue", self.queue);
  }
};

// The whole status answer; not live is {"live":false,"seconds":0,"outputs":[]}.
struct VideoStatusAnswer {
  bool live = false;
  std::uint64_t seconds = 0;
  std::vector<OutputRow> outputs;

  static constexpr std::string_view json_name = "VideoStatus";
  template <class F>
  static void fields(const VideoStatusAnswer& self, F&& f) {
    f("live", self.live);
    f("seconds", self.seconds);
    f("outputs", self.outputs);
  }
};

// ---- packets ---------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;
// An immutable buffer shared by every queue that holds the frame.
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes share_bytes(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

// The H.264 decoder configuration record ("avcC").
struct AvcConfig {
  Bytes payload;
};

// The AAC AudioSpecificConfig.
struct AacConfig {
  Bytes payload;
};

// One H.264 access unit in length-prefixed form.
struct VideoFrame {
  bool key = false;
  std::uint32_t timestamp = 0;  // milliseconds
  SharedBytes payload;
};

// One raw AAC frame.
struct AudioFrame {
  std::uint32_t timestamp = 0;  // milliseconds
  SharedBytes payload;
};

// Copying a packet copies a configuration's bytes and shares a frame's.
using VideoPacket = std::variant<AvcConfig, AacConfig, VideoFrame, AudioFrame>;

}  // namespace vade::video
