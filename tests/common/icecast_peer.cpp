/*
 * Runs a real icecast2 server as a child process for tests, and finds free loopback ports for it.
 * The constructor makes a private folder, picks two neighbouring free ports and writes a
 * configuration that names them. start() forks and execs icecast2, dropping to nobody when root,
 * then polls until both ports accept and the status page answers; a child that exits at once is
 * launched again. stop() sends SIGTERM and moves to SIGKILL after 5 s. pid_ is the state they
 * share: positive while a child runs, -1 otherwise.
 */
#include "common/icecast_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace vade::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIcecast = "/usr/bin/icecast2";

int loopback_socket(std::uint16_t port, bool do_bind) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int r = do_bind ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                        : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listeners use port P, and the shoutcast-mount entry adds the source port P + 1, which is why
// start() checks both. Logs go into the private folder, so a failed start can report what the
// server said.
std::string config_text(const fs::path& dir, std::uint16_t port) {
  const std::string p = std::to_string(port);
  return R"(<icecast>
  <location>loopback</location>
  <admin>test@localhost</admin>
  <hostname>127.0.0.1</hostname>
  <limits>
    <clients>50</clients>
    <sources>10</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>)" +
         std::string(IcecastPeer::kSourcePassword) + R"(</source-password>
    <relay-password>)" +
         std::string(IcecastPeer::kSourcePassword) + R"(</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>)" +
         std::string(IcecastPeer::kAdminPassword) + R"(</admin-password>
  </authentication>
  <listen-socket>
    <port>)" + p + R"(</port>
    <bind-address>127.0.0.1</bind-address>
    <shoutcast-mount>)" +
         std::string(IcecastPeer::kShoutcastMount) + R"(</shoutcast-mount>
  </listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>)" + (dir / "log").string() +
         R"(</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>3</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
  </security>
</icecast>
)";
}

}  // namespace

namespace {
// A successful bind shows only that the port was free at this moment. The socket is closed at
// once, so another program can still take the port before the server binds it.
bool port_free(std::uint16_t port) {
  const int fd = loopback_socket(port, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace

std::uint16_t free_fixed_port() {
  // thread_local gives each thread one generator, seeded once, so tests on parallel threads share
  // no state.
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 31999);
  // Makes 200 random picks from 12000 ports; failing all of them means the range is nearly full.
  for (int tries = 0; tries < 200; ++tries) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (port_free(port)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

std::uint16_t free_port_pair() {
  for (int tries = 0; tries < 200; ++tries) {
    const std::uint16_t port = free_fixed_port();
    // P = 31999 is skipped because P + 1 would fall outside the pick range. For P = 25000 the pair
    // is 25000 and 25001.
    if (port < 31999 && port_free(static_cast<std::uint16_t>(port + 1))) return port;
  }
  throw std::runtime_error("no two neighbouring free ports");
}

// A successful connect shows that something accepts on the port, not what it is; start() settles
// that with the status page.
bool port_open(std::uint16_t port) {
  const int fd = loopback_socket(port, false);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

IcecastPeer::IcecastPeer() {
  std::string pattern = (fs::temp_directory_path() / "vade-icecast-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, hence the chmod
  // below.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  dir_ = pattern;
  // The server reads its configuration and writes its logs as "nobody"
  // when the tests run as root.
  ::chmod(dir_.c_str(), 0755);
  // When the tests run as root, the log folder goes to nobody, because the server writes its logs
  // there after dropping to that user.
  fs::create_directory(dir_ / "log");
  if (::geteuid() == 0) {
    if (const passwd* pw = ::getpwnam("nobody")) {
      (void)::chown((dir_ / "log").c_str(), pw->pw_uid, pw->pw_gid);
    }
  }
  // The ports are chosen once here, so every start(), a restart included, reuses the same pair.
  port_ = free_port_pair();
  std::ofstream(dir_ / "icecast.xml") << config_text(dir_, port_);
  ::chmod((dir_ / "icecast.xml").c_str(), 0644);
}

// stop() runs first so the child no longer writes into the folder being removed. The error_code
// form keeps the destructor from throwing.
IcecastPeer::~IcecastPeer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// ASSERT macros return from this void function on failure without throwing, which is why callers
// wrap start() in ASSERT_NO_FATAL_FAILURE.
void IcecastPeer::start() {
  if (running()) return;
  ASSERT_TRUE(fs::exists(kIcecast)) << "icecast2 is not installed";
  uid_t uid = 0;
  gid_t gid = 0;
  // As root the child switches to nobody before exec.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "no user nobody to run icecast2 as";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  const std::string config = (dir_ / "icecast.xml").string();
  const std::string console = (dir_ / "log" / "console.log").string();
  const auto read_text = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };

  // A bind can lose a moment's race with another test checking the same
  // port; a server that ends at once is started again on its ports.
  std::string ended;
  // Tries up to three launches. Only a child that exits early leads to another try; a child that
  // is still alive at the timeout fails the test at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(300ms);
    // The console file is opened before fork so the child only has to call dup2. O_APPEND keeps
    // the text of earlier attempts, so the final failure message still has it.
    const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (as_root) {
        // The groups and the gid are changed before the uid, because after setuid the process can
        // no longer change them. Exit code 126 marks a failed drop and 127 a failed exec.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      }
      const char* argv[] = {kIcecast, "-c", config.c_str(), nullptr};
      ::execv(kIcecast, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out);
    pid_ = pid;

    const auto until = std::chrono::steady_clock::now() + 15s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < until) {
      int wstatus = 0;
      // WNOHANG checks without blocking. Reaping here and setting pid_ to -1 keeps stop() from
      // signalling a pid that is gone.
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        pid_ = -1;
        gone = true;
        ended = read_text(console) + read_text(dir_ / "log" / "error.log");
        break;
      }
      // An open port alone may be another program's that took it first;
      // icecast2's status page answering makes it ours (a failed bind ends
      // the child, which the check above reports).
      if (port_open(port_) && port_open(static_cast<std::uint16_t>(port_ + 1)) &&
          get("/status-json.xsl").body.find("icestats") != std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    // A child still running without the status page after 15 s is stopped, and the test fails
    // without another attempt.
    if (!gone) {
      stop();
      FAIL() << "icecast2 did not open port " << port_;
    }
  }
  // Reached only after three early exits; ended holds the console and error log of the last one.
  FAIL() << "icecast2 ended at start, three times: " << ended;
}

void IcecastPeer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 5s;
  int wstatus = 0;
  // Checks every 20 ms. waitpid returns 0 while the child lives, and any other result, whether
  // reaped or an error, ends the loop. After 5 s SIGKILL is sent and a blocking wait reaps the
  // child.
  while (::waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

HttpReply IcecastPeer::get(const std::string& path) const {
  HttpReply reply;
  // With no connection the reply keeps status 0, which the header calls no answer.
  const int fd = loopback_socket(port_, false);
  if (fd < 0) return reply;
  // A 5 s receive timeout bounds the read loop when the server keeps the connection open.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // HTTP/1.0 has the server close the connection after replying, so reading until recv returns 0
  // collects the whole answer without parsing lengths.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                              std::to_string(port_) + "\r\nAuthorization: Basic " +
                              // admin:vade-admin
                              "YWRtaW46dmFkZS1hZG1pbg==\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The status is the number after the first space of the status line: for "HTTP/1.0 200 OK", atoi
  // reads 200. The body is everything after the first blank line.
  const std::size_t space = bytes.find(' ');
  if (space == std::string::npos) return reply;
  reply.status = std::atoi(bytes.c_str() + space + 1);
  const std::size_t blank = bytes.find("\r\n\r\n");
  if (blank != std::string::npos) reply.body = bytes.substr(blank + 4);
  return reply;
}

}  // namespace vade::testing
