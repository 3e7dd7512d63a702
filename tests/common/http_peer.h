// A small HTTP server on loopback for the HTTP client and HLS tests, plain
// or over TLS with a certificate authority made at test time.
//
// TestAuthority writes, with the openssl tool, a fresh authority and a
// server certificate it signed for 127.0.0.1 and localhost (and a second,
// self-signed one nobody trusts). HttpPeer serves the handlers a test
// registers on server() before start(), on a free port, on its own threads,
// and records the path of every request.
//
// Thread rules: handlers run on the server's threads; requests() may be
// read from any thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/files.h"

namespace vade::testing {

class TestAuthority {
 public:
  // Throws std::runtime_error when openssl fails.
  TestAuthority();

  // The authority's certificate, for CURL_CA_BUNDLE.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }
  // A self-signed pair for 127.0.0.1 that no authority vouches for.
  std::filesystem::path stray_cert_file() const { return dir_ / "stray.pem"; }
  std::filesystem::path stray_key_file() const { return dir_ / "stray.key"; }

 private:
  TempDir dir_;
};

class HttpPeer {
 public:
  // Plain HTTP.
  HttpPeer();
  // HTTPS with the given certificate and key.
  HttpPeer(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  httplib::Server& server() { return *server_; }
  // Starts listening on a free loopback port and waits until it serves.
  void start();
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(std::string_view path) const;
  // The paths asked for so far, in order.
  std::vector<std::string> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace vade::testing
