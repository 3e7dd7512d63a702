/*
 * Runs the fake stream server. The constructor opens a listener, records its port and hands every
 * connection to handle. That handler reads the request head, logs it with its arrival time and
 * looks up the reply set for its target, under the same mutex that set and requests take. It then
 * sends the head and body either in one stream or paced in tenth-second chunks, or, for a silent
 * reply, keeps reading until the peer hangs up. with_icy and icy_block build the ICY metadata
 * stream bodies.
 */
#include "broadcast/relay_fake.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vade::testing {

FakeStreamServer::FakeStreamServer() {
  const int fd = open_listener(0);
  // A failed listener throws, so no test runs against a server without a port.
  if (fd < 0) throw std::runtime_error("cannot listen");
  port_ = port_of(fd);
  serve(fd, &FakeStreamServer::handle);
}

FakeStreamServer::~FakeStreamServer() { shut_down(); }

std::string FakeStreamServer::link(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeStreamServer::set(const std::string& target, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[target] = std::move(reply);
}

// Returns a copy taken under the lock, so a caller can read it while handler threads keep
// appending.
std::vector<FakeStreamServer::Request> FakeStreamServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string FakeStreamServer::ok_head(const std::vector<std::string>& headers, const std::string& status_line) {
  std::string head = status_line + "\r\n";
  for (const std::string& h : headers) head += h + "\r\n";
  return head + "\r\n";
}

std::string FakeStreamServer::moved_head(const std::string& location) {
  return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\n\r\n";
}

void FakeStreamServer::handle(LoopbackServer* base, int fd, int) {
  auto* self = static_cast<FakeStreamServer*>(base);
  const SteadyTime at = std::chrono::steady_clock::now();
  const std::optional<std::string> read = self->read_head(fd);
  if (!read) return;
  const std::string& head = *read;
  // An unknown target, or a head without two spaces, keeps this 404.
  Reply reply{"HTTP/1.0 404 Not Found\r\n\r\n", "", 0, false};
  {
    std::lock_guard lock(self->mutex_);
    self->requests_.push_back({at, head});
    // "GET <target> HTTP/1.0"
    const std::size_t a = head.find(' ');
    const std::size_t b = a == std::string::npos ? a : head.find(' ', a + 1);
    if (b != std::string::npos) {
      auto it = self->replies_.find(head.substr(a + 1, b - a - 1));
      if (it != self->replies_.end()) reply = it->second;
    }
  }
  // A silent reply keeps the connection open, reading and discarding, until the peer closes it or
  // the server stops.
  if (reply.silent) {
    char buf[4096];
    while (!self->stopping()) {
      if (read_some(fd, buf, sizeof buf) == 0) return;
    }
    return;
  }
  const std::string bytes = reply.head + reply.body;
  // Paced bodies go out in tenths of their rate per second.
  const std::size_t chunk = reply.bytes_per_second > 0 ? std::max<std::size_t>(reply.bytes_per_second / 10, 1) : 65536;
  std::size_t sent = 0;
  auto next = std::chrono::steady_clock::now();
  while (sent < bytes.size() && !self->stopping()) {
    std::size_t take = std::min(chunk, bytes.size() - sent);
    // The first send carries at least the whole head, so pacing never splits the head across
    // pauses.
    if (sent == 0) take = std::max(take, std::min(reply.head.size(), bytes.size()));
    pollfd p{fd, POLLOUT, 0};
    // The 100 ms poll timeout lets the loop recheck stopping() while the peer is not reading.
    if (::poll(&p, 1, 100) <= 0) continue;
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + sent, take, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
    if (reply.bytes_per_second > 0) {
      // next moves on in fixed 100 ms steps from the start, so late wake-ups do not add up and the
      // average rate holds.
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  }
}

std::string icy_block(const std::string& text) {
  // The length byte counts 16-byte units: a 20-character text gives 2 units, 12 zero bytes of
  // padding and 33 bytes in all.
  const std::size_t blocks = (text.size() + 15) / 16;
  std::string block(1, static_cast<char>(blocks));
  block += text;
  block.append(blocks * 16 - text.size(), '\0');
  return block;
}

std::string with_icy(const std::string& body, std::size_t metaint, const std::vector<std::string>& titles) {
  std::string out;
  std::size_t i = 0;
  // Each full metaint slice is followed by a block, but a short tail is not. A 10000-byte body at
  // metaint 4000 gives 4000 bytes, a block, 4000 bytes, a block, then the last 2000 bytes.
  for (std::size_t at = 0; at < body.size(); at += metaint, ++i) {
    out += body.substr(at, metaint);
    if (at + metaint > body.size()) break;
    // A zero length byte is an empty block for slices with no title left.
    out += i < titles.size() ? icy_block("StreamTitle='" + titles[i] + "';StreamUrl='';") : std::string(1, '\0');
  }
  return out;
}

}  // namespace vade::testing
