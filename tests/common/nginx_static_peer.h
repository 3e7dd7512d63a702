// A real nginx serving static files over HTTP or HTTPS on loopback (127.0.0.1
// and ::1, one port), for the tests and benches of the media proxy and the
// web-page source, from a private prefix folder with its own
// configuration, pid file, logs and temporary folders.
//
// Files go under www() (or put()) before or after start(); `extra` is added
// inside the server block (a redirect, a proxy_pass location). Started by root, it
// runs as "nobody" (privileges dropped before nginx starts) and can write
// only its own folder; it runs in its own process group, the only one ever
// signalled.
//
// Thread rules: one test thread drives the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vade::testing {

class NginxStaticPeer {
 public:
  // `port` 0 picks a free fixed port at start().
  explicit NginxStaticPeer(std::string extra = {}, std::uint16_t port = 0);
  ~NginxStaticPeer();
  NginxStaticPeer(const NginxStaticPeer&) = delete;
  NginxStaticPeer& operator=(const NginxStaticPeer&) = delete;

  // The folder served as "/"; readable by the server.
  std::filesystem::path www() const { return dir_ / "www"; }

  // Serves over TLS with this certificate and key (copied into the
  // server's own folder); call before start().
  void use_tls(const std::filesystem::path& cert, const std::filesystem::path& key);

  // Starts the server and waits until it takes connections; a fatal test
  // failure when it does not within 20 s (use ASSERT_NO_FATAL_FAILURE).
  void start();
  // The same with `extra` set first (it may name a port known only now).
  void start(std::string extra);
  void stop();

  // Writes a file of the site ("index.html", "a/b.bin"), readable by all.
  void put(std::string_view path, std::string_view bytes);

  std::uint16_t port() const { return port_; }
  // The master's process id, -1 when stopped.
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path) const;
  std::string error_log() const;
  // Every request line the server has logged so far.
  std::string access_log() const;

 private:
  bool start_once(std::string* failure);

  std::filesystem::path dir_;
  std::string extra_;
  std::uint16_t port_ = 0;
  bool fixed_port_ = false;
  bool tls_ = false;
  pid_t pid_ = -1;
};

}  // namespace vade::testing
