// A fake of the maker's web service for tests: an HTTPS server on loopback
// (HttpPeer) with a certificate from a throw-away authority, answering
// every POST as the test says and keeping what it was sent. Point the
// program at it with VORELL_SERVICE_URL=base_url() and let libcurl trust
// it with CURL_CA_BUNDLE=ca_file().
//
// Thread rules: the server answers on its own threads; answer() and
// requests() may be called from the test thread at any time.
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

struct FakeRequest {
  std::string path;
  std::string body;
  std::string content_type;
  std::string user_agent;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited before the head is sent.
  std::chrono::milliseconds delay{0};
  // The connection breaks after this many bytes of the body (the head
  // announces the whole body).
  std::size_t break_after = std::numeric_limits<std::size_t>::max();
  // The body is sent one byte at a time, this long apart.
  std::chrono::milliseconds trickle{0};
  // Sent as the Location header when not empty (a redirect).
  std::string location{};
};

class ServiceFake {
 public:
  using Answer = std::function<FakeReply(const FakeRequest&)>;

  ServiceFake();
  ~ServiceFake();
  ServiceFake(const ServiceFake&) = delete;
  ServiceFake& operator=(const ServiceFake&) = delete;

  std::string base_url() const { return peer_.url(""); }
  std::filesystem::path ca_file() const { return authority_.ca_file(); }

  void answer(Answer answer);
  // What was sent so far, in order.
  std::vector<FakeRequest> requests() const;

 private:
  TestAuthority authority_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  Answer answer_;
  std::vector<FakeRequest> requests_;
  // Last: its threads stop before what they use goes away.
  HttpPeer peer_;
};

}  // namespace vade::testing
