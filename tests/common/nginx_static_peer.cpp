#include "common/nginx_static_peer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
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

namespace vade::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs run_as() {
  RunAs r;
  if (::geteuid() != 0) return r;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) throw std::runtime_error("no user nobody to run nginx as");
  r = {true, pw->pw_uid, pw->pw_gid};
  return r;
}

}  // namespace

NginxStaticPeer::NginxStaticPeer(std::string extra, std::uint16_t port)
    : extra_(std::move(extra)), port_(port), fixed_port_(port != 0) {
  std::string pattern = (fs::temp_directory_path() / "vade-nginx-www-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  fs::create_directory(www());
  ::chmod(www().c_str(), 0755);
  fs::create_directory(dir_ / "tmp");
  const RunAs who = run_as();
  if (who.drop) (void)::chown((dir_ / "tmp").c_str(), who.uid, who.gid);
  if (who.drop) (void)::chown(dir_.c_str(), who.uid, who.gid);
}

NginxStaticPeer::~NginxStaticPeer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string NginxStaticPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string NginxStaticPeer::error_log() const { return text_of(dir_ / "error.log"); }

std::string NginxStaticPeer::access_log() const { return text_of(dir_ / "access.log"); }

void NginxStaticPeer::put(std::string_view path, std::string_view bytes) {
  const fs::path file = www() / path;
  fs::create_directories(file.parent_path());
  write_bytes(file, bytes);
  ::chmod(file.c_str(), 0644);
}

void NginxStaticPeer::start(std::string extra) {
  extra_ = std::move(extra);
  start();
}

void NginxStaticPeer::start() {
  if (pid_ > 0) return;
  ASSERT_TRUE(fs::exists(kNginx)) << "nginx is not installed";
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!fixed_port_) port_ = free_fixed_port();
    std::string failure;
    if (start_once(&failure)) return;
    if (!failure.empty()) FAIL() << "nginx did not start: " << failure;
  }
  FAIL() << "nginx found no free port";
}

bool NginxStaticPeer::start_once(std::string* failure) {
  const std::string d = dir_.string();
  const std::string tmp = d + "/tmp";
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
      "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
      "    listen [::1]:" + std::to_string(port_) + ";\n"
      "    root " + www().string() + ";\n" +
      extra_ +
      "\n  }\n"
      "}\n";
  write_bytes(dir_ / "nginx.conf", text);
  ::chmod((dir_ / "nginx.conf").c_str(), 0644);
  std::error_code ec;
  fs::remove(dir_ / "nginx.pid", ec);
  const RunAs who = run_as();
  const std::string prefix = d + "/";
  const std::string config = d + "/nginx.conf";
  const std::string log = d + "/error.log";
  const std::string console = d + "/console.log";
  const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    *failure = "cannot open " + console;
    return false;
  }
  if (who.drop) (void)::fchown(out, who.uid, who.gid);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    *failure = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (who.drop) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
        ::_exit(126);
      }
    }
    const char* argv[] = {kNginx, "-p", prefix.c_str(), "-c", config.c_str(), "-e", log.c_str(),
                          nullptr};
    ::execv(kNginx, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out);
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string said = error_log() + text_of(console);
      if (said.find("Address already in use") != std::string::npos && !fixed_port_) return false;
      *failure = "it ended at start: " + said;
      return false;
    }
    if (std::atoi(text_of(dir_ / "nginx.pid").c_str()) == pid_ && port_open(port_)) return true;
    std::this_thread::sleep_for(50ms);
  }
  stop();
  *failure = "it did not open port " + std::to_string(port_) + ": " + error_log();
  return false;
}

void NginxStaticPeer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 15s;
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

}  // namespace vade::testing
