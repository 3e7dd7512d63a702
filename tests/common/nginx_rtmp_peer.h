// A real nginx with its RTMP module for the video tests, on loopback, from a
// private prefix folder with its own configuration, pid file, logs and
// recordings; /etc/nginx and the system's server are never touched.
//
// The server takes RTMP publishes on rtmp_port() into the application
// "live" and records every stream to recording(key) (an FLV file named by
// the stream key). Built with a TestAuthority, it also takes RTMPS on
// rtmps_port(): a TLS front with that authority's certificate for
// 127.0.0.1 and localhost, passing the bytes on to the RTMP port.
//
// Started by root, the whole server runs as the user "nobody": privileges
// are dropped before nginx starts, so not even its master holds root (with
// `user nobody;` alone a root master would still own its pid file and
// logs), and it can write nothing but its own folder. It runs in its own
// process group; only that group is ever signalled.
//
// Thread rules: one test thread drives the object; probe() and the log
// readers may run on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vade::testing {

class TestAuthority;

class NginxRtmpPeer {
 public:
  static constexpr const char* kApp = "live";

  // Writes the folder; starts nothing. With `tls`, the server also has the
  // TLS front; the authority's certificate and key are copied, so it need
  // not outlive the peer.
  explicit NginxRtmpPeer(const TestAuthority* tls = nullptr);
  ~NginxRtmpPeer();
  NginxRtmpPeer(const NginxRtmpPeer&) = delete;
  NginxRtmpPeer& operator=(const NginxRtmpPeer&) = delete;

  // Starts the server on fresh free ports and waits until it is up: its
  // pid file names it (written once every port is bound), its ports take
  // connections and it still runs. A port another program took in between
  // makes it try again on new ports. A fatal test failure when it does not
  // come up within 20 s; use with ASSERT_NO_FATAL_FAILURE.
  void start();
  // Ends the server (fast shutdown: open sessions end and their recordings
  // are closed whole) and waits for it; nothing when it is not running.
  void stop();
  bool running() const { return pid_ > 0; }

  std::uint16_t rtmp_port() const { return rtmp_port_; }
  // 0 without the TLS front.
  std::uint16_t rtmps_port() const { return rtmps_port_; }
  // "rtmp://127.0.0.1:<port>/live/<key>", or rtmps to the TLS front.
  std::string url(std::string_view key, bool tls = false) const;

  const std::filesystem::path& folder() const { return dir_; }
  // Where the stream with this key is recorded; a new publish with the
  // same key starts the file again.
  std::filesystem::path recording(std::string_view key) const;

  // How many publishes of this key the server has seen begin, and end,
  // since this object was made (restarts included). A publish has ended,
  // and its recording is closed, once the server has logged the session's
  // end.
  int publishes_started(std::string_view key) const;
  int publishes_ended(std::string_view key) const;
  // Wait until at least `count` publishes of the key began / ended; false
  // when the limit passes first.
  bool wait_started(std::string_view key, int count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_ended(std::string_view key, int count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // The server's error log, for failure messages.
  std::string error_log() const;

 private:
  // One try on fresh ports: true when up, false when a port was taken.
  bool start_once(std::string* failure);
  void write_config();

  std::filesystem::path dir_;
  bool tls_ = false;
  std::uint16_t rtmp_port_ = 0;
  std::uint16_t rtmps_port_ = 0;
  pid_t pid_ = -1;
};

// What ffprobe reads from a media file.
struct ProbePacket {
  std::int64_t ms = 0;  // decoding time stamp, else presentation, in milliseconds
  bool key = false;
  std::uint64_t size = 0;  // payload bytes
};

struct ProbeStream {
  std::string type;   // "video", "audio", ...
  std::string codec;  // "h264", "aac", ...
  std::vector<ProbePacket> packets;  // in file order
};

struct Probe {
  std::string error;  // empty when ffprobe read the file
  std::vector<ProbeStream> streams;  // in the file's order
  double duration = 0;  // seconds, as ffprobe reports the file's
  // The first stream of this type, or nullptr.
  const ProbeStream* stream(std::string_view type) const;
};

// Runs ffprobe on the file; never throws (a failure is in `error`).
Probe probe(const std::filesystem::path& file);

}  // namespace vade::testing
