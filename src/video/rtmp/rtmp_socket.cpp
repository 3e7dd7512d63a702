#include "video/rtmp/rtmp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fd_wait.h"
#include "platform/state_file.h"

namespace vade::video {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

RtmpFailure failure_of(int err) {
  if (err == ETIMEDOUT || err == EAGAIN || err == EWOULDBLOCK) {
    return RtmpFailure{RtmpFailure::Kind::timed_out, platform::os_error_text(ETIMEDOUT)};
  }
  return RtmpFailure{RtmpFailure::Kind::failed, platform::os_error_text(err)};
}

}  // namespace

int rtmp_wait_fd(int fd, short events, milliseconds limit) {
  return platform::wait_fd_until(fd, events, Clock::now() + limit);
}

RtmpSocket::RtmpSocket(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

RtmpSocket::~RtmpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

RtmpRead RtmpSocket::read_some(std::span<std::uint8_t> into) {
  if (into.empty()) return {};
  const Clock::time_point deadline = Clock::now() + read_timeout_;
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (n == 0) return {0, RtmpFailure{RtmpFailure::Kind::closed, "The server closed the connection"}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, failure_of(errno)};
    if (const int err = platform::wait_fd_until(fd_, POLLIN, deadline)) return {0, failure_of(err)};
  }
}

std::optional<RtmpFailure> RtmpSocket::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure_of(errno);
    // The time-out counts from the last progress.
    if (const int err = platform::wait_fd_until(fd_, POLLOUT, Clock::now() + write_timeout_)) return failure_of(err);
  }
  return std::nullopt;
}

std::variant<std::unique_ptr<RtmpSocket>, std::string> rtmp_connect(std::string_view host,
                                                                     std::uint16_t port,
                                                                     milliseconds connect_timeout) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::string service = std::to_string(port);
  const std::string shown(host);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (name.empty() || ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return "Can't find " + shown;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const addrinfo& ai = *list;

  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return "Can't connect to " + shown + ": " + platform::os_error_text(errno);
  auto socket = std::make_unique<RtmpSocket>(fd);
  int error = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
    } else {
      error = rtmp_wait_fd(fd, POLLOUT, connect_timeout);
      if (error == 0) {
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      }
    }
  }
  if (error != 0) return "Can't connect to " + shown + ": " + platform::os_error_text(error);
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

}  // namespace vade::video
