// A real nginx serving static files over plain HTTP on loopback, for the
// tests of the web-page source: the site is a folder of this object's,
// the server's configuration, pid file and logs live beside it, and
// /etc/nginx and the system's server are never touched. Extra location
// blocks (e.g. a proxy_pass to the program's bridge) may be given at
// start.
//
// The server runs in its own process group; only that group is signalled.
// Started by root, its workers run as nginx's default user, so the folder
// is readable by all.
//
// Thread rules: one test thread drives the object; access_log() may be
// read on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vade::testing {

class NginxWebPeer {
 public:
  NginxWebPeer();
  ~NginxWebPeer();
  NginxWebPeer(const NginxWebPeer&) = delete;
  NginxWebPeer& operator=(const NginxWebPeer&) = delete;

  // Writes a file of the site ("index.html", "a/b.bin").
  void put(std::string_view path, std::string_view bytes);

  // Starts the server on a free fixed port and waits (up to 20 s) until it
  // takes connections; a fatal test failure otherwise (use with
  // ASSERT_NO_FATAL_FAILURE). `locations` goes into the server block.
  void start(const std::string& locations = "");
  void stop();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/<path>"
  std::string url(std::string_view path) const;
  // Every request line the server has logged so far.
  std::string access_log() const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vade::testing
