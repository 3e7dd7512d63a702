/*
 * Implements the plain TCP RtmpConn: rtmp_connect resolves a host, opens a non-blocking socket to
 * its first address and waits for the connect, and the resulting RtmpSocket's reads and writes try
 * the system call first and, when it would block, wait in rtmp_wait_fd before trying again.
 * rtmp_wait_fd splits its wait into slices so a give_up callback is asked regularly, and
 * rtmp_failure_of maps the errno that ends a wait or call to an RtmpFailure.
 */
#include "video/rtmp/rtmp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fd_wait.h"
#include "platform/state_file.h"

namespace vade::video {

using std::chrono::milliseconds;

RtmpFailure rtmp_failure_of(int err) {
  // A timed-out wait and a would-block error both count as a time-out; ECANCELED is what
  // rtmp_wait_fd returns once give_up said yes.
  if (err == ETIMEDOUT || err == EAGAIN || err == EWOULDBLOCK) return rtmp_timed_out();
  if (err == ECANCELED) return rtmp_given_up();
  return RtmpFailure{RtmpFailure::Kind::failed, platform::os_error_text(err)};
}

int rtmp_wait_fd(int fd, short events, RtmpClock::time_point until, const std::function<bool()>& give_up) {
  for (;;) {
    if (give_up && give_up()) return ECANCELED;
    // With give_up set, each wait lasts at most kRtmpWaitSlice so give_up is asked again at least
    // that often; without it, one wait runs to until.
    const RtmpClock::time_point slice = give_up ? std::min(until, RtmpClock::now() + kRtmpWaitSlice) : until;
    const int err = platform::wait_fd_until(fd, events, slice);
    if (err != ETIMEDOUT) return err;
    // A slice that ended before until is not a time-out; the loop asks give_up and waits again.
    if (RtmpClock::now() >= until) return ETIMEDOUT;
  }
}

int rtmp_wait_fd(int fd, short events, milliseconds limit) {
  return rtmp_wait_fd(fd, events, RtmpClock::now() + limit);
}

RtmpSocket::RtmpSocket(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL);
  // If fcntl fails the socket stays blocking, but recv and send pass MSG_DONTWAIT anyway.
  if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

RtmpSocket::~RtmpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

RtmpIo RtmpSocket::read_some(std::span<std::uint8_t> into) {
  if (into.empty()) return {};
  // One deadline per call, so every retry after EAGAIN shares it.
  const RtmpClock::time_point until = read_limit(read_timeout_);
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
    // recv returning 0 on a non-empty buffer means the peer shut the stream down.
    if (n == 0) return {0, RtmpFailure{RtmpFailure::Kind::closed, "The server closed the connection"}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, rtmp_failure_of(errno)};
    if (const int err = rtmp_wait_fd(fd_, POLLIN, until, give_up)) return {0, rtmp_failure_of(err)};
  }
}

RtmpIo RtmpSocket::write_some(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // The time-out counts from the last progress: from this call.
  const RtmpClock::time_point until = write_limit(write_timeout_);
  for (;;) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
    // A send of 0 bytes falls through to the wait, like EAGAIN.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {0, rtmp_failure_of(errno)};
    if (const int err = rtmp_wait_fd(fd_, POLLOUT, until, give_up)) return {0, rtmp_failure_of(err)};
  }
}

std::variant<std::unique_ptr<RtmpSocket>, std::string> rtmp_connect(std::string_view host,
                                                                     std::uint16_t port,
                                                                     milliseconds connect_timeout,
                                                                     const std::function<bool()>& give_up) {
  std::string name(host);
  // "[::1]" becomes "::1" for getaddrinfo, while messages keep the host as given.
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
  // Owning the fd from here closes it on every failing return below.
  auto socket = std::make_unique<RtmpSocket>(fd);
  int error = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
    } else {
      // Writable means the connect finished; SO_ERROR then tells whether it succeeded, and a
      // time-out or give-up is reported as that errno.
      error = rtmp_wait_fd(fd, POLLOUT, RtmpClock::now() + connect_timeout, give_up);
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
