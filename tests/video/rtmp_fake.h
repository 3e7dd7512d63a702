// A scripted RTMP fake: an RTMP server on loopback, plain or over TLS,
// for the publisher's tests. No RTMP server runs here that can be told to
// refuse, stall or drop a stream at a chosen step, so this small fake
// stands in, written from the protocol's wire rules.
//
// It serves one connection at a time on its own thread: the server side of
// the handshake (S1 is a fixed pattern, S2 echoes C1), then reads every
// message with its own chunk reader (independent of the program's, so a
// fault in the writer cannot hide behind the same fault in the reader) and
// records it: chunk stream, type, message stream, timestamp, payload and,
// for commands and data messages, the AMF0 values. It answers as the
// connection's FakeScript says: connect with Window Acknowledgement Size,
// Set Peer Bandwidth, Set Chunk Size 4096 and "_result" (or "_error", or
// closing, or silence), the "_result" of releaseStream and FCPublish,
// createStream's "_result" (stream id, or only three values), and publish
// with an onStatus, "_result", "_error" or closing; once live it can send
// a Ping Request and can stop reading.
//
// A script can also make it hostile, at connect (instead of any answer) or
// once live: chunk stream after chunk stream opened with an almost whole
// 1 MiB message each, a flood of Ping Requests, a 16-byte control message
// every 5 s, or a message dripped one byte every 2 s. Each act is bounded
// in bytes and time and ends when the program drops the connection; while
// it goes on the fake takes in what the program sends, unless told not to.
//
// Thread rules: the server thread writes the records under one mutex;
// every public method may be called from any thread. drop() ends the
// current connection from outside.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "video/rtmp/amf0.h"
#include "video/rtmp/rtmp_conn.h"

namespace vade::video::test {

struct FakeMessage {
  std::uint32_t chunk_stream = 0;
  std::uint8_t type = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t timestamp = 0;
  std::vector<std::uint8_t> payload;
  std::vector<AmfValue> values;  // commands and data messages

  // The first value when it is a string (a command's name).
  std::string name() const;
};

struct FakeConnection {
  std::vector<std::uint8_t> c0c1;
  std::vector<std::uint8_t> c2;
  std::vector<std::uint8_t> s1;
  std::string sni;  // the server name the client sent, if any
  std::vector<FakeMessage> messages;
  bool live = false;     // publish was answered with a start
  bool hostile = false;  // the script's hostile act has begun
  bool ended = false;    // the connection is over
};

struct FakeScript {
  enum class Answer { accept, refuse, close, silent };
  Answer connect = Answer::accept;
  std::string connect_description;  // of a refusal
  Answer create = Answer::accept;
  std::optional<double> stream_id = 1;  // none: a "_result" of three values
  enum class Publish { on_status, result, refuse, close };
  Publish publish = Publish::on_status;
  std::string status_level = "status";
  std::string status_code = "NetStream.Publish.Start";
  std::string status_description;
  bool ping_when_live = false;  // Ping Request with timestamp 01 02 03 04
  bool stop_reading_when_live = false;

  enum class Hostile { none, many_streams, ping_flood, control_trickle, byte_drip };
  Hostile at_connect = Hostile::none;
  Hostile when_live = Hostile::none;
  bool reads_while_hostile = true;
};

struct FakeTls {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class RtmpFake {
 public:
  // Connection n follows scripts[n], the last script every later one.
  explicit RtmpFake(std::vector<FakeScript> scripts = {FakeScript{}}, std::optional<FakeTls> tls = std::nullopt,
                    const std::string& bind_address = "127.0.0.1");
  ~RtmpFake();
  RtmpFake(const RtmpFake&) = delete;
  RtmpFake& operator=(const RtmpFake&) = delete;

  std::uint16_t port() const { return port_; }

  std::vector<FakeConnection> connections() const;
  // Waits until `done` holds for the records, at most `limit`.
  bool wait_for(const std::function<bool(const std::vector<FakeConnection>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Ends the connection being served now.
  void drop();

 private:
  void serve();
  void serve_one(int fd, const FakeScript& script);
  // The hostile act, until it is done, the connection fails or the fake
  // is told to stop.
  void act(RtmpConn& conn, FakeScript::Hostile what, bool reads, const std::function<bool()>& go_on);

  std::vector<FakeScript> scripts_;
  std::optional<FakeTls> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<FakeConnection> connections_;
  int current_fd_ = -1;
  bool stopping_ = false;
  bool drop_ = false;
};

// A loopback port nothing listens on.
std::uint16_t unused_port();

// The first address `name` resolves to, as text ("127.0.0.1", "::1").
std::string first_address(const std::string& name);

}  // namespace vade::video::test
