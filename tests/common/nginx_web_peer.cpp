/*
 * Runs nginx from a private mkdtemp folder, serving its "site" subfolder over plain HTTP on
 * 127.0.0.1. start() writes nginx.conf for a fresh port and forks a child that starts its own
 * process group and execs nginx with the prefix, configuration and error log all inside the
 * folder. It then polls until the pid file names that child and a loopback connect succeeds. An
 * early exit counts as a port taken in the meantime, so start() tries again on a new port, up to
 * five times. stop() signals the whole group.
 */
#include "common/nginx_web_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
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

namespace vade::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// One blocking IPv4 loopback connect; true only when it is accepted, and the socket is closed
// either way.
bool takes_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The file's text; empty when it is missing.
std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

NginxWebPeer::NginxWebPeer() {
  std::string pattern = (fs::temp_directory_path() / "vade-nginx-web-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  // The folder and site are 0755 and files 0644, so server workers running as another user can
  // read them.
  fs::create_directory(dir_ / "site");
  ::chmod((dir_ / "site").c_str(), 0755);
}

NginxWebPeer::~NginxWebPeer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void NginxWebPeer::put(std::string_view path, std::string_view bytes) {
  const fs::path file = dir_ / "site" / path;
  fs::create_directories(file.parent_path());
  write_bytes(file, bytes);
  ::chmod(file.c_str(), 0644);
}

std::string NginxWebPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::string NginxWebPeer::access_log() const {
  return text_of(dir_ / "access.log");
}

void NginxWebPeer::start(const std::string& locations) {
  ASSERT_TRUE(fs::exists(kNginx)) << "nginx is not installed";
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Every attempt takes a new port, because the previous one may have been taken.
    port_ = free_fixed_port();
    const std::string d = dir_.string();
    write_bytes(dir_ / "nginx.conf",
                "daemon off;\n"
                "worker_processes 1;\n"
                "pid " + d + "/nginx.pid;\n"
                "error_log " + d + "/error.log info;\n"
                "events { worker_connections 64; }\n"
                "http {\n"
                "  types { text/html html; application/octet-stream bin; }\n"
                "  access_log " + d + "/access.log;\n"
                "  client_body_temp_path " + d + "/body;\n"
                "  proxy_temp_path " + d + "/proxy;\n"
                "  fastcgi_temp_path " + d + "/fastcgi;\n"
                "  uwsgi_temp_path " + d + "/uwsgi;\n"
                "  scgi_temp_path " + d + "/scgi;\n"
                "  server {\n"
                "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                "    root " + d + "/site;\n"
                "    add_header Cache-Control no-store;\n" +
                locations +
                "  }\n"
                "}\n");
    // If execv fails, the child exits with 127; waitpid then sees it end, and the attempt counts
    // as a clash.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
      ::setpgid(0, 0);
      const std::string prefix = d + "/";
      const std::string config = d + "/nginx.conf";
      const std::string log = d + "/error.log";
      const char* argv[] = {kNginx, "-p", prefix.c_str(), "-c", config.c_str(),
                            "-e", log.c_str(), nullptr};
      ::execv(kNginx, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    pid_ = pid;
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool ended = false;
    while (std::chrono::steady_clock::now() < until) {
      // An early exit is treated as a port taken in the meantime; the error log is read only after
      // all five attempts.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        ended = true;
        break;
      }
      if (std::atoi(text_of(dir_ / "nginx.pid").c_str()) == pid_ && takes_connections(port_))
        return;
      std::this_thread::sleep_for(50ms);
    }
    // Still running after 20 s without being ready is fatal at once, with no retry.
    if (!ended) {
      stop();
      FAIL() << "nginx did not come up: " << text_of(dir_ / "error.log");
    }
    // The port was taken in between: another one.
  }
  FAIL() << "nginx did not start: " << text_of(dir_ / "error.log");
}

// SIGTERM reaches the whole group; after the master is reaped, SIGKILL to the group catches any
// worker still left.
void NginxWebPeer::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

}  // namespace vade::testing
