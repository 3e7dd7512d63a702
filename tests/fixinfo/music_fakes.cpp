/*
 * Implements the fakes from music_fakes.h: one authority built on first use and shared by every
 * fake, a loopback HTTPS server per MusicFake whose single handler records each GET and replies
 * with the current MusicAnswer, and a bound but silent socket for ClosedPort.
 */
#include "fixinfo/music_fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vade::testing {

const TestAuthority& test_authority() {
  static const TestAuthority authority;
  return authority;
}

// Replaces any CURL_CA_BUNDLE already set, because the third argument is 1, and builds the
// authority if nothing has yet.
void trust_test_authority() { ::setenv("CURL_CA_BUNDLE", test_authority().ca_file().c_str(), 1); }

MusicFake::MusicFake() : peer_(test_authority().cert_file(), test_authority().key_file()) {
  peer_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    requests_.push_back({req.target, req.get_header_value("User-Agent")});
    // Copied under the lock so a later answer() cannot change this reply; the waits below give the
    // mutex up while they sleep, so other requests and answer() can go on.
    const MusicAnswer answer = answer_;
    if (answer.stall) {
      released_cv_.wait(lock, [this] { return released_; });
    } else if (answer.delay.count() > 0) {
      // released_ never goes back to false, so after release() every later request answers without
      // delay.
      released_cv_.wait_for(lock, answer.delay, [this] { return released_; });
    }
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
  peer_.start();
}

MusicFake::~MusicFake() { release(); }

void MusicFake::answer(MusicAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<MusicRequest> MusicFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void MusicFake::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reports; without
  // listen() a connection to it is refused.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no loopback port for the closed address");
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace vade::testing
