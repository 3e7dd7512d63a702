/*
 * Opens TCP connections to a streaming server and moves bytes over them with bounded waits.
 * connect_host resolves the cleaned host, tries each address with a non-blocking connect and
 * returns a blocking socket with read and write time-outs; tcp_connect turns its failures into
 * user sentences. send_all writes without blocking and fails once the server stops acknowledging,
 * judged from the socket's send queue. read_reply_line takes exactly one reply line and leaves
 * later bytes in the socket, and the text helpers clean fields before they go into requests or
 * messages.
 */
#include "broadcast/stream/server_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/fd_wait.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::broadcast {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{10'000};
constexpr milliseconds kReadTimeout{10'000};
constexpr milliseconds kWriteTimeout{15'000};
constexpr std::size_t kReplyLineMax = 1024;

void set_timeout(int fd, int option, milliseconds timeout) {
  timeval tv{};
  // Example: 1500 ms becomes 1 s and 500000 µs; a refused option is ignored.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Waits until `fd` is ready for `events` or the deadline passes; 0 when
// ready, else the errno value to report (`timeout_error` for the time-out).
int wait_ready(int fd, short events, Clock::time_point deadline, int timeout_error) {
  const int r = platform::wait_fd_until(fd, events, deadline);
  return r == ETIMEDOUT ? timeout_error : r;
}

// One address with a time-out; the socket or the connect error.
int connect_one(const addrinfo& ai, int& error) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // The socket is non-blocking only while connecting, so the 10 s deadline holds; the saved flags
  // are put back before the socket is returned.
  const int flags = ::fcntl(fd, F_GETFL);
  (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  error = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
    } else {
      // The connect is finished once the socket turns writable; SO_ERROR then gives 0 or the
      // reason it failed.
      error = wait_ready(fd, POLLOUT, Clock::now() + kConnectTimeout, ETIMEDOUT);
      if (error == 0) {
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      }
    }
  }
  if (error != 0) {
    ::close(fd);
    return -1;
  }
  (void)::fcntl(fd, F_SETFL, flags);
  return fd;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    // The source is left at -1 so its destructor does not close the moved descriptor.
    fd_ = std::exchange(other.fd_, -1);
    written_ = other.written_;
    taken_ = other.taken_;
    last_taken_ = other.last_taken_;
  }
  return *this;
}

Connection::~Connection() { close(); }

// SIOCOUTQ gives the bytes still queued, and written_ minus those is how many the server has
// acknowledged. Example: 10000 written and 3000 queued give 7000 taken. While later checks still
// find 7000 with bytes queued, the clock keeps running, and 15 s after the last change a stall is
// reported. An empty queue or new progress restarts the clock, and a failed ioctl never reports a
// stall.
bool Connection::stalled() {
  // Bytes still in the send queue: buffered, or sent and not acknowledged.
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  const std::uint64_t taken =
      written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(queued));
  const Clock::time_point now = Clock::now();
  if (queued == 0 || taken != taken_) {
    taken_ = taken;
    last_taken_ = now;
    return false;
  }
  return now - last_taken_ >= kWriteTimeout;
}

std::optional<std::string> Connection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // This is checked before every send, so a buffer that still takes bytes cannot hide a server
    // that has stopped acknowledging them.
    if (stalled()) return platform::os_error_text(ETIMEDOUT);
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      written_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // Only a full buffer leads to a wait for writability, which lasts until the stall deadline but
    // at least 10 ms: 3 s after the last acknowledged byte, it waits up to 12 s.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::os_error_text(errno);
    // The buffer is full: room comes back as the server takes bytes.
    // A failed wait shows in the next send.
    const Clock::time_point until =
        std::max(last_taken_ + kWriteTimeout, Clock::now() + milliseconds(10));
    (void)wait_ready(fd_, POLLOUT, until, 0);
  }
  // The last bytes may only be buffered; this check still fails the call if the server has gone 15
  // s without taking any.
  if (stalled()) return platform::os_error_text(ETIMEDOUT);
  return std::nullopt;
}

void Connection::set_read_timeout(milliseconds timeout) const {
  set_timeout(fd_, SO_RCVTIMEO, timeout);
}

void Connection::shut_down() const {
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

void Connection::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::variant<Connection, ConnectFailure> connect_host(std::string_view host_text, std::uint16_t port) {
  // An IPv6 literal may come in brackets, as in a link.
  std::string name = request_field(host_text);
  // Example: "[::1]" becomes "::1", the form the resolver takes.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  const std::string service = std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return ConnectFailure{false, 0};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  ConnectFailure failure{true, ECONNREFUSED};
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // connect_one writes error for each address tried, so the errno reported is the last
    // address's.
    const int fd = connect_one(*ai, failure.error);
    if (fd >= 0) {
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      set_timeout(fd, SO_RCVTIMEO, kReadTimeout);
      set_timeout(fd, SO_SNDTIMEO, kWriteTimeout);
      return Connection(fd);
    }
  }
  return failure;
}

Result<Connection> tcp_connect(std::string_view host_text, std::uint16_t port) {
  std::variant<Connection, ConnectFailure> got = connect_host(host_text, port);
  if (auto* connection = std::get_if<Connection>(&got)) {
    return Result<Connection>::ok(std::move(*connection));
  }
  const ConnectFailure failure = std::get<ConnectFailure>(got);
  const std::string host = request_field(host_text);
  // An unresolved name, a refused connection and any other errno each get a sentence of their own.
  if (!failure.resolved) return Result<Connection>::fail("Can't find server \"" + host + "\"");
  const std::string where = host + ":" + std::to_string(port);
  if (failure.error == ECONNREFUSED) {
    return Result<Connection>::fail(
        where +
        " is not taking broadcasts right now \xE2\x80\x94 the station is off or paused. "
        "Start it from your control panel (VORELLStream: My account \xE2\x86\x92 Restart)");
  }
  return Result<Connection>::fail("Can't connect to " + where + " (" +
                                  platform::os_error_text(failure.error) + ")");
}

Result<std::string> read_reply_line(const Connection& connection) {
  // One deadline covers the whole line, so a server sending a byte at a time cannot stretch the
  // wait past 10 s.
  const Clock::time_point deadline = Clock::now() + kReadTimeout;
  std::string bytes;
  char buf[kReplyLineMax];
  while (bytes.size() < kReplyLineMax && bytes.find('\n') == std::string::npos) {
    const int waited = wait_ready(connection.fd(), POLLIN, deadline, EAGAIN);
    int error = waited;
    ssize_t n = -1;
    if (waited == 0) {
      // Peek first, so nothing after the line's end is taken from the socket.
      n = ::recv(connection.fd(), buf, kReplyLineMax - bytes.size(), MSG_PEEK);
      if (n > 0) {
        const std::string_view seen(buf, static_cast<std::size_t>(n));
        const std::size_t lf = seen.find('\n');
        const std::size_t take = lf == std::string_view::npos ? seen.size() : lf + 1;
        n = ::recv(connection.fd(), buf, take, 0);
      }
      if (n < 0) error = errno;
    }
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // An interrupted wait or recv goes round again.
    if (n < 0 && error == EINTR) continue;
    // What has arrived is the answer; without any, the failure.
    if (!bytes.empty()) break;
    if (n == 0) return Result<std::string>::fail("Server closed the connection");
    return Result<std::string>::fail("Server did not answer (" + platform::os_error_text(error) +
                                     ")");
  }
  return Result<std::string>::ok(platform::lossy_utf8(bytes));
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::string reply_excerpt(std::string_view line) {
  const std::string clean = platform::without_controls(line);
  // Controls are removed before trimming and cutting, so the 200-character limit counts only what
  // remains.
  return std::string(platform::cut_chars(platform::trim(clean), kReplyExcerptChars));
}

// Each CR or LF becomes one space, so a header value keeps to its line: "Rock\r\nPop" becomes
// "Rock  Pop".
std::string strip_crlf(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(platform::trim(out));
}

std::string request_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Every control character is dropped outright, while other bytes, UTF-8 ones included, are kept:
  // "live\r\nX" becomes "liveX".
  for (char c : text) {
    if (!is_control(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return std::string(platform::trim(out));
}

std::string mount_path(std::string_view mount) {
  std::string path = request_field(mount);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

}  // namespace vade::broadcast
