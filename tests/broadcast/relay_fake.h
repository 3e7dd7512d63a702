// FakeStreamServer: a loopback HTTP fake for the relay's stream client. It
// records every request head as received and answers each request target
// with the reply set for it: head and body bytes exactly as given (so a
// test can send an ICY status line, a broken head or a redirect), the body
// as fast as the socket takes it or paced at a byte rate, or no answer at
// all. Unknown targets get a 404.
//
// with_icy() interleaves ICY metadata blocks into a body, the way a
// streaming server sends them to a listener that asked for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "broadcast/fake_servers.h"

namespace vade::testing {

class FakeStreamServer : public LoopbackServer {
 public:
  struct Reply {
    std::string head;  // status line and header lines, CR LF and the empty line included
    std::string body;
    std::size_t bytes_per_second = 0;  // 0: as fast as the socket takes it
    bool silent = false;               // read the request, never answer
  };
  struct Request {
    SteadyTime at;
    std::string head;
  };

  FakeStreamServer();
  ~FakeStreamServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string link(const std::string& path) const;

  void set(const std::string& target, Reply reply);
  std::vector<Request> requests();

  // A 200 head with these header lines (each without CR LF).
  static std::string ok_head(const std::vector<std::string>& headers, const std::string& status_line = "HTTP/1.0 200 OK");
  // A redirect head naming `location`.
  static std::string moved_head(const std::string& location);

 private:
  static void handle(LoopbackServer* self, int fd, int listener);

  std::uint16_t port_ = 0;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
};

// `body` with a metadata block after every `metaint` bytes: the i-th block
// carries titles[i] as its StreamTitle when there is one, else an empty
// block (a zero length byte).
std::string with_icy(const std::string& body, std::size_t metaint, const std::vector<std::string>& titles);

// One metadata block (length byte and padded text) for `text`.
std::string icy_block(const std::string& text);

}  // namespace vade::testing
