// Fakes of the three music services' track searches for the fix-info
// tests: each an HTTPS server on loopback (HttpPeer) with a certificate of
// one throw-away authority shared by the whole test program, answering
// every GET as the test says, after an optional delay or not until it is
// released, and keeping the target and user agent of every request.
// ClosedPort is an address where nothing answers.
//
// Thread rules: the fakes answer on their own threads; answer(),
// requests() and release() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_peer.h"

namespace vade::testing {

// The authority every fake's certificate comes from; libcurl trusts it
// once trust_test_authority() has run.
const TestAuthority& test_authority();
void trust_test_authority();

struct MusicAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool stall = false;  // answer only once released
};

struct MusicRequest {
  std::string target;  // path and query as sent
  std::string user_agent;
};

class MusicFake {
 public:
  MusicFake();
  // Releases held answers first, so the server stops at once.
  ~MusicFake();
  MusicFake(const MusicFake&) = delete;
  MusicFake& operator=(const MusicFake&) = delete;

  std::string base_url() const { return peer_.url(""); }
  void answer(MusicAnswer answer);
  std::vector<MusicRequest> requests() const;
  // Ends every delay and stall now.
  void release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  MusicAnswer answer_;
  std::vector<MusicRequest> requests_;
  HttpPeer peer_;
};

// A loopback port bound but not listening: a connection is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::string url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vade::testing
