// An RtmpConn of TLS (OpenSSL 3) over an RtmpSocket, for "rtmps" targets.
//
// The server's chain is verified against the system's default trust roots
// (OpenSSL's default verify paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR), and its certificate must name the host: a DNS name, sent
// as SNI too, or an IP address, matched as an address and never sent as
// SNI. TLS 1.2 at least.
//
// Reads and writes keep the socket's time-outs (a read waits at most the
// socket's read time-out, a write at most its write time-out without
// progress), cut at this connection's limits and given up as RtmpConn
// says; a write answers as soon as one TLS record has gone. A server that
// ends the stream without close_notify counts as closed, like one that
// sends it.
//
// Thread rules: belongs to the one thread that uses it; no locks. OpenSSL's
// error queue is per thread and is cleared before each call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "video/rtmp/rtmp_conn.h"
#include "video/rtmp/rtmp_socket.h"

struct ssl_ctx_st;
struct ssl_st;

namespace vade::video {

class RtmpTls : public RtmpConn {
 public:
  ~RtmpTls() override;
  RtmpTls(const RtmpTls&) = delete;
  RtmpTls& operator=(const RtmpTls&) = delete;

  RtmpIo read_some(std::span<std::uint8_t> into) override;
  RtmpIo write_some(std::span<const std::uint8_t> bytes) override;

  RtmpSocket& socket() { return *socket_; }

  // Sets TLS up over `socket` with `host` as the server name, the whole
  // handshake within `limit`, asking `give_up` (when set) while it waits.
  // Failures: "Bad server name" for a host that
  // is no DNS name or IP address; otherwise OpenSSL's own reason, with the
  // certificate check's reason when that failed ("certificate verify
  // failed: Hostname mismatch").
  static std::variant<std::unique_ptr<RtmpTls>, std::string> start(std::unique_ptr<RtmpSocket> socket,
                                                                   std::string_view host,
                                                                   std::chrono::milliseconds limit,
                                                                   const std::function<bool()>& give_up = {});

 private:
  RtmpTls(std::unique_ptr<RtmpSocket> socket, ssl_ctx_st* ctx, ssl_st* ssl);

  std::unique_ptr<RtmpSocket> socket_;
  ssl_ctx_st* ctx_;
  ssl_st* ssl_;
};

// Whether `host` may be a TLS server name: letters, digits, "-" and "_" in
// dot-separated labels of 1 to 63 bytes, at most 253 bytes, one final dot
// allowed.
bool rtmp_dns_name_ok(std::string_view host);

}  // namespace vade::video
