// An in-memory RtmpConn for the message layer's tests: it serves the bytes
// a test queued as the peer's, at most `piece` bytes per read, records
// every write call and how much each read asked for, and can be told to
// fail its writes (as `failed_write_kind`). When the queued bytes run out, reads fail as a stream
// the peer ended, or, with `pause_at_end`, as a read that timed out (a
// peer that has sent nothing more yet).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "video/rtmp/rtmp_conn.h"

namespace vade::video::test {

using Bytes = std::vector<std::uint8_t>;

// "02 00 0a" → {2, 0, 10}; spaces are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// n bytes that differ from their neighbours, so a misplaced slice shows.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return out;
}

inline Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class TestStream : public RtmpConn {
 public:
  explicit TestStream(Bytes incoming = {}, std::size_t piece = SIZE_MAX)
      : incoming_(std::move(incoming)), piece_(piece) {}

  void add_incoming(const Bytes& more) {
    incoming_.insert(incoming_.end(), more.begin(), more.end());
  }

  RtmpIo read_some(std::span<std::uint8_t> into) override {
    asked_total += into.size();
    largest_ask = std::max(largest_ask, into.size());
    if (at_ == incoming_.size()) {
      if (pause_at_end) return {0, rtmp_timed_out()};
      return {0, RtmpFailure{RtmpFailure::Kind::closed, "end of stream"}};
    }
    const std::size_t n = std::min({into.size(), incoming_.size() - at_, piece_});
    std::copy_n(incoming_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
    at_ += n;
    return {n, std::nullopt};
  }

  // Takes every byte at once, each call recorded as one write.
  RtmpIo write_some(std::span<const std::uint8_t> bytes) override {
    if (fail_writes) return {0, RtmpFailure{failed_write_kind, "Broken pipe"}};
    writes.emplace_back(bytes.begin(), bytes.end());
    return {bytes.size(), std::nullopt};
  }

  std::size_t consumed() const { return at_; }

  Bytes all_written() const {
    Bytes out;
    for (const Bytes& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<Bytes> writes;
  bool fail_writes = false;
  RtmpFailure::Kind failed_write_kind = RtmpFailure::Kind::failed;
  bool pause_at_end = false;
  std::size_t largest_ask = 0;
  std::size_t asked_total = 0;

 private:
  Bytes incoming_;
  std::size_t at_ = 0;
  std::size_t piece_;
};

}  // namespace vade::video::test
