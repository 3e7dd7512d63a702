// A fake of the music services the song-information tests ask (ZMI,
// iTunes, Deezer and the hosts their pictures lie on), written from their
// wire description: an HTTPS server on loopback that answers every GET with
// what the test's answer function gives for it, and keeps the raw target
// (path and query as sent) and the user agent of every request.
// All fakes of a test program carry certificates of one throw-away
// authority, so one CURL_CA_BUNDLE=ca_file() trusts them all. Point the
// code at a fake with VORELL_ZMI_URL / VORELL_ITUNES_URL /
// VORELL_DEEZER_URL set to url("") (or url("/zmi") to tell them apart).
// ClosedPort is a loopback address where nothing answers.
//
// Thread rules: the server answers on its own threads; answer(),
// requests() and release() may be called from any thread. Held replies
// (delay, stall) go on at release() or when the fake is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_peer.h"

namespace vade::testing {

struct MusicRequest {
  std::string target;  // "/zmi/api/v1/search?q=ab&limit=500"
  std::string user_agent;
};

struct MusicReply {
  int status = 200;
  std::string body{};
  // Sent as the Location header (a redirect with a 3xx status).
  std::string location{};
  // The head is held back this long, or until release().
  std::chrono::milliseconds delay{0};
  // Only this many body bytes are sent (the head announces all of them);
  // then the connection breaks.
  std::size_t send_only = std::numeric_limits<std::size_t>::max();
  // The server falls silent until release(): after `send_only` bytes when
  // the body is cut (then the connection breaks), otherwise before the head
  // (then the whole reply goes).
  bool stall = false;
};

class MusicServiceFake {
 public:
  using Answer = std::function<MusicReply(const MusicRequest&)>;

  // Answers 404 until told otherwise.
  MusicServiceFake();
  // Releases held replies first, so the server stops at once.
  ~MusicServiceFake();
  MusicServiceFake(const MusicServiceFake&) = delete;
  MusicServiceFake& operator=(const MusicServiceFake&) = delete;

  std::string url(std::string_view path) const { return peer_.url(path); }
  // The authority of every fake in this test program.
  static std::filesystem::path ca_file();

  void answer(Answer answer);
  // The same reply to every request.
  void answer(MusicReply reply);
  std::vector<MusicRequest> requests() const;
  // Ends every delay and stall, now and from now on.
  void release();

 private:
  // Waits up to `limit`, or without one until release().
  void wait_for_release(std::chrono::milliseconds limit);
  void wait_for_release();

  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  Answer answer_;
  std::vector<MusicRequest> requests_;
  // Last: its threads stop before what they use goes away.
  HttpPeer peer_;
};

// A loopback port bound but not listening: a connection is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vade::testing
