// FakeDrippingServer: a loopback server, plain or TLS, that answers every
// request with bytes set for its target: `at_once` straight away, then one
// byte of `drip` (repeated forever) per interval, until the client hangs up
// or the server goes away. Nothing it sends ever ends, so only the client's
// own stop flag or overall limit can end the exchange; the read time-out
// never fires while bytes keep coming.
//
// It counts, per target, the connections still open and the bytes dripped,
// so a test can see that the client is stuck in the drip and, later, that
// it closed its socket.
//
// Thread rules: one thread per connection; set() before the client asks,
// the counters from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "broadcast/fake_servers.h"

namespace vade::testing {

class FakeDrippingServer : public LoopbackServer {
 public:
  struct Answer {
    std::string at_once;
    std::string drip;  // not empty
  };

  // Plain HTTP.
  explicit FakeDrippingServer(std::chrono::milliseconds interval = std::chrono::seconds(1));
  // TLS with this certificate chain and key.
  FakeDrippingServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                     std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~FakeDrippingServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) + path.
  std::string link(const std::string& path) const;

  void set(const std::string& target, Answer answer);
  // Bytes dripped so far on all connections to `target`.
  std::size_t dripped(const std::string& target);
  // Connections to `target` the client has not closed yet.
  int open_connections(const std::string& target);

  // A 200 head with this content type.
  static std::string ok_head(const std::string& content_type);

 private:
  struct Tls;
  class Conn;
  static void handle(LoopbackServer* self, int fd, int listener);
  void start();

  std::unique_ptr<Tls> tls_;
  std::chrono::milliseconds interval_;
  std::uint16_t port_ = 0;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::size_t> dripped_;
  std::map<std::string, int> open_;
};

}  // namespace vade::testing
