/*
 * Serves canned HTTP answers on loopback, plain or TLS, and stalls the client by sending one byte
 * at a time. Each accepted connection goes to handle, which wraps the socket in a Conn, finishes
 * any TLS handshake and reads up to the blank line ending the request head. It then picks the
 * target from the request line, looks up its Answer and sends at_once. After that it drips the
 * answer's bytes in a loop. The maps answers_, open_ and dripped_ are shared by all connections
 * and are only touched under mutex_. Every Conn wait is capped so that stopping() is checked
 * often.
 */
#include "broadcast/drip_fake.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace vade::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Owns the server-side SSL context; SSL_CTX_free ignores null, so a constructor that throws before
// the context exists leaves nothing to free.
struct FakeDrippingServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS, on a non-blocking socket: every
// wait is at most 100 ms long, so the server's end is seen at once.
class FakeDrippingServer::Conn {
 public:
  Conn(int fd, SSL_CTX* ctx, FakeDrippingServer* server) : fd_(fd), server_(server) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
    }
  }
  ~Conn() { SSL_free(ssl_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool handshake() {
    if (ssl_ == nullptr) return true;
    while (!server_->stopping()) {
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      // Each unfinished step polls up to 100 ms and retries; any other TLS error abandons the
      // connection.
      if (!wait_for(SSL_get_error(ssl_, r))) return false;
    }
    return false;
  }

  // What has arrived: the count, 0 when the client is gone, -1 when nothing
  // came within 100 ms.
  long read_some(char* buf, std::size_t size) {
    if (ssl_ == nullptr) return LoopbackServer::read_some(fd_, buf, size);
    const int r = SSL_read(ssl_, buf, static_cast<int>(size));
    if (r > 0) return r;
    // A want-read poll gives -1, which the caller treats as "try again"; any other error counts as
    // the client being gone.
    return wait_for(SSL_get_error(ssl_, r)) ? -1 : 0;
  }

  // False when the client is gone or the server ends.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      if (server_->stopping()) return false;
      long n;
      if (ssl_ != nullptr) {
        const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (r <= 0) {
          if (!wait_for(SSL_get_error(ssl_, r))) return false;
          continue;
        }
        n = r;
      } else {
        // MSG_NOSIGNAL keeps a closed plain socket from raising SIGPIPE; EAGAIN and EINTR wait for
        // writability and retry.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) return false;
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
      }
      // Both paths may write only part of the bytes; the rest is sent on the next pass.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits `length`; false when the client hung up or the server ends first.
  bool pause(std::chrono::milliseconds length) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
      if (server_->stopping()) return false;
      pollfd p{fd_, POLLRDHUP, 0};
      // The zero-timeout poll only peeks for a hang-up, so a client that closed its socket ends
      // the pause early.
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
      // Sleeps at most 50 ms at a time, so a stop or hang-up is noticed within about that long.
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
    }
    return true;
  }

 private:
  // After an unfinished TLS call: waits up to 100 ms for the socket when
  // that is all it needs; false on a real failure.
  bool wait_for(int error) {
    // Clears OpenSSL's thread error queue so a leftover entry cannot change what the next
    // SSL_get_error reports.
    ERR_clear_error();
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return false;
    pollfd p{fd_, events, 0};
    ::poll(&p, 1, 100);
    return true;
  }

  int fd_;
  FakeDrippingServer* server_;
  SSL* ssl_ = nullptr;
};

FakeDrippingServer::FakeDrippingServer(std::chrono::milliseconds interval) : interval_(interval) { start(); }

FakeDrippingServer::FakeDrippingServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                                       std::chrono::milliseconds interval)
    : tls_(std::make_unique<Tls>()), interval_(interval) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(tls_->ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("the dripping TLS fake did not take its certificate");
  }
  start();
}

FakeDrippingServer::~FakeDrippingServer() { shut_down(); }

void FakeDrippingServer::start() {
  // A TLS write to a client that has gone must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  const int fd = open_listener(0);
  if (fd < 0) throw std::runtime_error("cannot listen");
  port_ = port_of(fd);
  serve(fd, &FakeDrippingServer::handle);
}

std::string FakeDrippingServer::link(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeDrippingServer::set(const std::string& target, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[target] = std::move(answer);
}

std::size_t FakeDrippingServer::dripped(const std::string& target) {
  std::lock_guard lock(mutex_);
  // operator[] adds a zero entry, so a target never asked for reads 0.
  return dripped_[target];
}

int FakeDrippingServer::open_connections(const std::string& target) {
  std::lock_guard lock(mutex_);
  return open_[target];
}

std::string FakeDrippingServer::ok_head(const std::string& content_type) {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + content_type + "\r\n\r\n";
}

void FakeDrippingServer::handle(LoopbackServer* base, int fd, int) {
  auto* self = static_cast<FakeDrippingServer*>(base);
  Conn conn(fd, self->tls_ ? self->tls_->ctx : nullptr, self);
  if (!conn.handshake()) return;
  std::string head;
  char buf[4096];
  // read_some gives -1 on a quiet 100 ms, which only loops back to check stopping().
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (self->stopping()) return;
    const long n = conn.read_some(buf, sizeof buf);
    if (n == 0) return;
    if (n > 0) head.append(buf, static_cast<std::size_t>(n));
  }
  // "GET <target> HTTP/1.x"
  const std::size_t a = head.find(' ');
  const std::size_t b = a == std::string::npos ? a : head.find(' ', a + 1);
  // For "GET /a HTTP/1.0", a is 3, b is 6 and the target is substr(4, 2) = "/a"; a line with fewer
  // than two spaces gives an empty target.
  const std::string target = b == std::string::npos ? std::string() : head.substr(a + 1, b - a - 1);
  // Unknown targets get a bare 404 and no drip.
  Answer answer{"HTTP/1.0 404 Not Found\r\n\r\n", ""};
  {
    std::lock_guard lock(self->mutex_);
    if (auto it = self->answers_.find(target); it != self->answers_.end()) answer = it->second;
    ++self->open_[target];
  }
  // Guard that undoes the open_ count on every return below; it holds a reference to target, which
  // is declared earlier and so outlives it.
  struct Closed {
    FakeDrippingServer* self;
    const std::string& target;
    ~Closed() {
      std::lock_guard lock(self->mutex_);
      --self->open_[target];
    }
  } closed{self, target};

  // An empty drip ends the connection right after at_once.
  if (!conn.write_all(answer.at_once) || answer.drip.empty()) return;
  for (std::size_t i = 0;; ++i) {
    if (!conn.pause(self->interval_)) return;
    // Cycles through drip: with "ab" it sends a, b, a, b… one byte per interval.
    if (!conn.write_all(std::string_view(answer.drip).substr(i % answer.drip.size(), 1))) return;
    std::lock_guard lock(self->mutex_);
    // Counted only after the byte was written in full.
    ++self->dripped_[target];
  }
}

}  // namespace vade::testing
