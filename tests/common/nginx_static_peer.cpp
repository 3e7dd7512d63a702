/*
 * Runs nginx from a private mkdtemp folder that holds www and tmp beneath it, both prepared in the
 * constructor. put() and use_tls() fill that folder; start() writes nginx.conf from the current
 * port, TLS setting and `extra_`, spawns nginx, and polls until the pid file names the child and
 * the port takes connections. start() makes up to five attempts. A new port is picked only when
 * none was fixed, and only then does an "Address already in use" exit lead to another attempt. The
 * destructor stops the server and then removes the whole folder.
 */
#include "common/nginx_static_peer.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "common/icecast_peer.h"
#include "common/nginx_process.h"

namespace vade::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

NginxStaticPeer::NginxStaticPeer(std::string extra, std::uint16_t port)
    : extra_(std::move(extra)), port_(port), fixed_port_(port != 0) {
  // mkdtemp replaces the XXXXXX in place, so `pattern` becomes the name of the folder it created.
  std::string pattern = (fs::temp_directory_path() / "vade-nginx-www-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  fs::create_directory(www());
  ::chmod(www().c_str(), 0755);
  fs::create_directory(dir_ / "tmp");
  const NginxUser who = nginx_user();
  give_to_nginx(dir_ / "tmp", who);
  give_to_nginx(dir_, who);
}

NginxStaticPeer::~NginxStaticPeer() {
  stop();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

std::string NginxStaticPeer::url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
         std::string(path);
}

std::string NginxStaticPeer::error_log() const { return text_of(dir_ / "error.log"); }

std::string NginxStaticPeer::access_log() const { return text_of(dir_ / "access.log"); }

void NginxStaticPeer::put(std::string_view path, std::string_view bytes) {
  // `path` should be relative, because std::filesystem's operator/ lets an absolute right side
  // replace www() entirely.
  const fs::path file = www() / path;
  fs::create_directories(file.parent_path());
  write_bytes(file, bytes);
  ::chmod(file.c_str(), 0644);
}

void NginxStaticPeer::use_tls(const fs::path& cert, const fs::path& key) {
  const NginxUser who = nginx_user();
  fs::copy_file(cert, dir_ / "tls.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(key, dir_ / "tls.key", fs::copy_options::overwrite_existing);
  ::chmod((dir_ / "tls.pem").c_str(), 0644);
  ::chmod((dir_ / "tls.key").c_str(), 0600);
  // The key is 0600, so the server's user can read it only after give_to_nginx; the certificate is
  // 0644 and needs no such step.
  give_to_nginx(dir_ / "tls.key", who);
  // start_once() rewrites the configuration on every start, so this takes effect at the next
  // start().
  tls_ = true;
}

void NginxStaticPeer::start(std::string extra) {
  // Kept in `extra_`, so a later start() without arguments reuses it.
  extra_ = std::move(extra);
  start();
}

void NginxStaticPeer::start() {
  // Already running: the configuration is not rewritten and nothing is spawned.
  if (pid_ > 0) return;
  ASSERT_TRUE(fs::exists(kNginxPath)) << "nginx is not installed";
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A fixed port is reused on every attempt; a clash on it sets `failure`, so it ends the test
    // on the first attempt.
    if (!fixed_port_) port_ = free_fixed_port();
    std::string failure;
    if (start_once(&failure)) return;
    // An empty `failure` means a clash on a picked port, so the loop tries again; any other
    // failure is fatal.
    if (!failure.empty()) FAIL() << "nginx did not start: " << failure;
  }
  FAIL() << "nginx found no free port";
}

bool NginxStaticPeer::start_once(std::string* failure) {
  const std::string d = dir_.string();
  const std::string tmp = d + "/tmp";
  // The " ssl" suffix goes on both the IPv4 and the IPv6 listen lines.
  const std::string ssl = tls_ ? " ssl" : "";
  const std::string tls = tls_ ? "    ssl_certificate " + d + "/tls.pem;\n"
                                 "    ssl_certificate_key " + d + "/tls.key;\n"
                               : "";
  std::string text =
      "daemon off;\n"
      "worker_processes 1;\n"
      "pid " + d + "/nginx.pid;\n"
      "lock_file " + d + "/nginx.lock;\n"
      "error_log " + d + "/error.log info;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  access_log " + d + "/access.log;\n"
      "  sendfile on;\n"
      "  client_body_temp_path " + tmp + ";\n"
      "  proxy_temp_path " + tmp + ";\n"
      "  fastcgi_temp_path " + tmp + ";\n"
      "  uwsgi_temp_path " + tmp + ";\n"
      "  scgi_temp_path " + tmp + ";\n"
      "  types { text/html html; video/mp4 mp4; application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
      "  default_type application/octet-stream;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(port_) + ssl + ";\n"
      "    listen [::1]:" + std::to_string(port_) + ssl + ";\n" + tls +
      "    root " + www().string() + ";\n" +
      extra_ +
      "\n  }\n"
      "}\n";
  // Rewritten on every attempt because `port_` may have changed.
  write_bytes(dir_ / "nginx.conf", text);
  ::chmod((dir_ / "nginx.conf").c_str(), 0644);
  std::error_code ec;
  // Removing the old pid file keeps a stale number from satisfying the readiness check below.
  fs::remove(dir_ / "nginx.pid", ec);
  const pid_t pid = spawn_nginx(dir_, false, failure);
  // A failed spawn returns whatever spawn_nginx left in `failure`; start() stops only if that text
  // is non-empty.
  if (pid < 0) return false;
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string said = error_log() + text_of(dir_ / "console.log");
      // Only a port picked here counts as a clash to retry; a fixed port in use is reported with
      // the logs.
      if (said.find("Address already in use") != std::string::npos && !fixed_port_) return false;
      *failure = "it ended at start: " + said;
      return false;
    }
    // A missing or empty pid file gives atoi 0, which never equals a positive pid.
    if (std::atoi(text_of(dir_ / "nginx.pid").c_str()) == pid_ && port_open(port_)) return true;
    std::this_thread::sleep_for(50ms);
  }
  // Timed out: the running server is ended before the failure is reported.
  stop();
  *failure = "it did not open port " + std::to_string(port_) + ": " + error_log();
  return false;
}

void NginxStaticPeer::stop() { stop_nginx(pid_); }

}  // namespace vade::testing
