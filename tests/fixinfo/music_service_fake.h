// A fake of the music-information services the song-info card asks (the
// ZMI search and album endpoints, the iTunes search and lookup), written
// from their wire description: an HTTPS server on loopback with a
// throw-away authority that answers every GET as the test says and keeps
// the raw request target (path and query as sent) and the user agent.
// Point the program at it with VORELL_ZMI_URL / VORELL_ITUNES_URL set to
// url("/zmi") / url("/itunes") and trust it with CURL_CA_BUNDLE=ca_file().
//
// Thread rules: the server answers on its own threads; answer() and
// requests() may be called from the test thread at any time. Replies that
// stall are released when the fake is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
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
  // The head is held back this long.
  std::chrono::milliseconds delay{0};
  // Only this many body bytes are sent (the head announces all of them);
  // then the connection breaks, or with `stall` the server stays silent
  // until the fake goes away.
  std::size_t send_only = std::numeric_limits<std::size_t>::max();
  bool stall = false;
};

class MusicServiceFake {
 public:
  using Answer = std::function<MusicReply(const MusicRequest&)>;

  MusicServiceFake();
  ~MusicServiceFake();
  MusicServiceFake(const MusicServiceFake&) = delete;
  MusicServiceFake& operator=(const MusicServiceFake&) = delete;

  std::string url(std::string_view path) const { return peer_.url(path); }
  std::filesystem::path ca_file() const { return authority_.ca_file(); }

  void answer(Answer answer);
  std::vector<MusicRequest> requests() const;

 private:
  // Waits up to `limit`; true when the fake is going away.
  bool wait_for_stop(std::chrono::milliseconds limit);

  TestAuthority authority_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  Answer answer_;
  std::vector<MusicRequest> requests_;
  // Last: its threads stop before what they use goes away.
  HttpPeer peer_;
};

}  // namespace vade::testing
