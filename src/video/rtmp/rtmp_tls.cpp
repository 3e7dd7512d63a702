/*
 * Wraps an RtmpSocket's descriptor in an OpenSSL client session: start checks the server name,
 * builds a verifying context and session, attaches a custom non-blocking BIO and drives
 * SSL_connect to its end. read_some and write_some loop over SSL_read_ex and SSL_write_ex, waiting
 * with rtmp_wait_fd on whichever direction OpenSSL asks for and turning OpenSSL and system errors
 * into RtmpFailure values. Session, context and socket are freed with the RtmpTls.
 */
#include "video/rtmp/rtmp_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <openssl/bio.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "platform/state_file.h"

namespace vade::video {

namespace {

using std::chrono::milliseconds;

// OpenSSL's reason for the newest error on this thread's queue.
std::string tls_reason() {
  const unsigned long e = ERR_peek_last_error();
  // An empty queue, as after a failure that left no OpenSSL error, gives a generic text.
  if (e == 0) return "TLS failure";
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool is_ip(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A socket BIO that sends with MSG_NOSIGNAL: a server that goes away never
// raises SIGPIPE, whatever the process does with that signal.
int bio_fd(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bio_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(bio_fd(bio), data, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Would-block and EINTR set the retry flag so OpenSSL reports SSL_ERROR_WANT_WRITE and the
  // caller polls; other failures return -1 with errno left for the SSL_ERROR_SYSCALL branches.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(bio_fd(bio), data, static_cast<std::size_t>(len), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// Flush has nothing to do because send keeps no buffer here; every other control command answers
// 0.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
  // Built once, on the first call, and shared by every connection; a null method is checked in
  // start.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtmp socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool rtmp_dns_name_ok(std::string_view host) {
  // One trailing dot is dropped before the checks: "example.com." is judged as "example.com".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // prev starts as '.' and label at 0, so a leading dot, an empty label ("a..b") and a label
  // ending in '-' before a dot all fail.
  char prev = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      // A label may not start with '-', and its 64th byte fails it.
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    prev = c;
  }
  return prev != '-';
}

RtmpTls::RtmpTls(std::unique_ptr<RtmpSocket> socket, ssl_ctx_st* ctx, ssl_st* ssl)
    : socket_(std::move(socket)), ctx_(ctx), ssl_(ssl) {}

RtmpTls::~RtmpTls() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

std::variant<std::unique_ptr<RtmpTls>, std::string> RtmpTls::start(std::unique_ptr<RtmpSocket> socket,
                                                                   std::string_view host_text,
                                                                   milliseconds limit,
                                                                   const std::function<bool()>& give_up) {
  const std::string host = bare_host(host_text);
  const bool ip = is_ip(host);
  if (!ip && !rtmp_dns_name_ok(host)) return std::string("Bad server name");

  // Clearing the queue makes tls_reason report this setup and not an older error on the thread.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return tls_reason();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // With this option an end of stream without close_notify reads as SSL_ERROR_ZERO_RETURN, counted
  // as closed.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write_ex return after one record; a moving buffer lets a retried write
  // pass a different pointer to the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    std::string text = tls_reason();
    SSL_CTX_free(ctx);
    return text;
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    std::string text = tls_reason();
    SSL_CTX_free(ctx);
    return text;
  }
  const int fd = socket->fd();
  // From here the RtmpTls owns ctx, ssl and the socket, so later returns free them through its
  // destructor.
  std::unique_ptr<RtmpTls> tls(new RtmpTls(std::move(socket), ctx, ssl));

  bool named = false;
  if (ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named) return std::string("Bad server name");
  BIO* bio = socket_method() != nullptr ? BIO_new(socket_method()) : nullptr;
  if (bio == nullptr) return tls_reason();
  // The BIO carries only the descriptor number; the RtmpSocket keeps owning and closing the fd.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  // One BIO serves both directions, and the SSL takes it over, freeing it with itself.
  SSL_set_bio(ssl, bio, bio);

  const RtmpClock::time_point deadline = RtmpClock::now() + limit;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) return tls;
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const int wait = rtmp_wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, give_up);
      // A time-out or give-up here becomes the system's text for that errno, not an RtmpFailure.
      if (wait != 0) return platform::os_error_text(wait);
      continue;
    }
    // Checked before the error kind so a rejected certificate's reason, such as a hostname
    // mismatch, is what the caller sees.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return tls_reason() + ": " + X509_verify_cert_error_string(verify);
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
      // A syscall error with nothing on OpenSSL's queue is the socket's own errno, or the server's
      // end of stream when errno is 0.
      return errno != 0 ? platform::os_error_text(errno)
                        : std::string("The server closed the connection during the TLS handshake");
    }
    if (err == SSL_ERROR_ZERO_RETURN) return std::string("The server closed the connection during the TLS handshake");
    return tls_reason();
  }
}

RtmpIo RtmpTls::read_some(std::span<std::uint8_t> into) {
  if (into.empty()) return {};
  const RtmpClock::time_point until = read_limit(socket_->read_timeout());
  for (;;) {
    ERR_clear_error();
    // errno is reset so a value left from earlier cannot turn an end of stream into a failure
    // below.
    errno = 0;
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_, into.data(), into.size(), &got);
    if (r == 1) return {got, std::nullopt};
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const int wait = rtmp_wait_fd(socket_->fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, give_up);
      if (wait != 0) return {0, rtmp_failure_of(wait)};
      continue;
    }
    // A clean close_notify and a bare end of stream are both reported as closed.
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_last_error() == 0)) {
      return {0, RtmpFailure{RtmpFailure::Kind::closed, "The server closed the connection"}};
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return {0, rtmp_failure_of(errno)};
    return {0, RtmpFailure{RtmpFailure::Kind::failed, tls_reason()}};
  }
}

RtmpIo RtmpTls::write_some(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // A call that makes progress returns at once, so a deadline set per call counts from the last
  // progress.
  const RtmpClock::time_point until = write_limit(socket_->write_timeout());
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t put = 0;
    // Partial writes are on: each record the stream takes counts at once.
    const int r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put);
    if (r == 1) return {put, std::nullopt};
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const int wait = rtmp_wait_fd(socket_->fd(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, give_up);
      if (wait != 0) return {0, rtmp_failure_of(wait)};
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return {0, RtmpFailure{RtmpFailure::Kind::closed, "The server closed the connection"}};
    if (err == SSL_ERROR_SYSCALL && errno != 0) return {0, rtmp_failure_of(errno)};
    return {0, RtmpFailure{RtmpFailure::Kind::failed, tls_reason()}};
  }
}

}  // namespace vade::video
