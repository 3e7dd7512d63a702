// An RtmpConn over one TCP socket: resolving (first address only), a
// connect bounded by a time-out, no send delay, and reads and writes that
// wait with poll on a non-blocking socket, so a read time-out of 1 ms and
// one of seconds cost the same.
//
// The read time-out bounds each read_some; the write time-out counts from
// the last byte the system took, so a server that stops reading fails a
// write once that time has passed without progress; both are cut at the
// connection's limits and waits are given up as RtmpConn says. Failure
// texts are the system's ("... (os error N)"); a host in a text is the one
// given, never anything of the stream.
//
// Thread rules: a socket belongs to the one thread that uses it; no locks.
// Sends never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "video/rtmp/rtmp_conn.h"

namespace vade::video {

class RtmpSocket : public RtmpConn {
 public:
  // Takes over an open, connected socket (made non-blocking here).
  explicit RtmpSocket(int fd);
  ~RtmpSocket() override;
  RtmpSocket(const RtmpSocket&) = delete;
  RtmpSocket& operator=(const RtmpSocket&) = delete;

  RtmpIo read_some(std::span<std::uint8_t> into) override;
  RtmpIo write_some(std::span<const std::uint8_t> bytes) override;

  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }
  void set_write_timeout(std::chrono::milliseconds t) { write_timeout_ = t; }
  std::chrono::milliseconds write_timeout() const { return write_timeout_; }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::chrono::milliseconds read_timeout_{10'000};
  std::chrono::milliseconds write_timeout_{15'000};
};

// Resolves `host` (an IPv6 literal may keep its brackets) and connects to
// its first address within `connect_timeout`, asking `give_up` (when set)
// while it waits. Failures: "Can't find {host}", "Can't connect to
// {host}: {error}". Resolving itself is the system's and is not cut short.
std::variant<std::unique_ptr<RtmpSocket>, std::string> rtmp_connect(
    std::string_view host, std::uint16_t port, std::chrono::milliseconds connect_timeout,
    const std::function<bool()>& give_up = {});

// Waits until `fd` is ready for `events` (poll's), at most until `until`,
// asking `give_up` (when set) every kRtmpWaitSlice; 0 when ready,
// ETIMEDOUT when the time passed, ECANCELED when given up, else the poll's
// errno.
int rtmp_wait_fd(int fd, short events, RtmpClock::time_point until, const std::function<bool()>& give_up = {});
int rtmp_wait_fd(int fd, short events, std::chrono::milliseconds limit);

// The failure of a read or write whose wait ended with `err` (or whose
// call failed with it).
RtmpFailure rtmp_failure_of(int err);

}  // namespace vade::video
