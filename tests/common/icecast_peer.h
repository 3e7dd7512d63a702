// A real icecast2 server for tests, on loopback, with a generated
// configuration in a private folder: a listener port P that also takes
// Shoutcast-version-1-style sources on P + 1 for one mount, a source
// password and an admin password.
//
// Icecast refuses to run as root: started by root, the server runs as the
// unprivileged user "nobody". Only the server process this object started is
// ever signalled. Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vade::testing {

struct HttpReply {
  int status = 0;  // 0 when the server did not answer
  std::string body;
};

class IcecastPeer {
 public:
  static constexpr const char* kSourcePassword = "vade-source";
  static constexpr const char* kAdminPassword = "vade-admin";
  // The mount that Shoutcast-version-1-style sources on port() + 1 feed.
  static constexpr const char* kShoutcastMount = "/sc";

  // Picks free ports and writes the configuration; starts nothing.
  IcecastPeer();
  ~IcecastPeer();
  IcecastPeer(const IcecastPeer&) = delete;
  IcecastPeer& operator=(const IcecastPeer&) = delete;

  // Starts the server (again, on the same ports) and waits until both ports
  // take connections. A fatal test failure when it does not come up within
  // 15 s; use with ASSERT_NO_FATAL_FAILURE.
  void start();
  // Ends the server and waits for it; nothing when it is not running.
  void stop();
  bool running() const { return pid_ > 0; }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_; }

  // A GET on the listener port, e.g. "/status-json.xsl".
  HttpReply get(const std::string& path) const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port below the kernel's ephemeral range (20000–31999) that
// nothing is bound to right now, so no program binding port 0 can take it
// between this check and the server's bind.
std::uint16_t free_fixed_port();

// Two neighbouring such ports P and P + 1; answers P.
std::uint16_t free_port_pair();

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(std::uint16_t port);

}  // namespace vade::testing
