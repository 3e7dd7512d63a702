/*
 * Gives an RTMP connection its whole-buffer reads and writes and its deadlines, on top of the
 * virtual read_some and write_some. read_exact and write_all loop until every byte has moved and
 * treat a zero or too-large count as a failure. RtmpStep narrows read_until and write_until for
 * its lifetime and puts the saved values back when it is destroyed.
 */
#include "video/rtmp/rtmp_conn.h"

#include <algorithm>
#include <cerrno>

#include "platform/state_file.h"

namespace vade::video {

namespace {

// A stream that answers nothing without a failure would spin a loop.
RtmpFailure no_progress() { return RtmpFailure{RtmpFailure::Kind::failed, "The connection gave no data"}; }

}  // namespace

RtmpFailure rtmp_timed_out() { return RtmpFailure{RtmpFailure::Kind::timed_out, platform::os_error_text(ETIMEDOUT)}; }

RtmpFailure rtmp_given_up() { return RtmpFailure{RtmpFailure::Kind::given_up, "Stopped"}; }

std::optional<RtmpFailure> RtmpConn::read_stopped() const {
  // The deadline is checked before give_up, so a passed deadline reports timed_out even when a
  // stop is also asked for.
  if (RtmpClock::now() >= read_until) return rtmp_timed_out();
  if (give_up && give_up()) return rtmp_given_up();
  return std::nullopt;
}

RtmpClock::time_point RtmpConn::read_limit(std::chrono::milliseconds timeout) const {
  // The min keeps a read's own time-out from running past the step's deadline.
  return std::min(RtmpClock::now() + timeout, read_until);
}

RtmpClock::time_point RtmpConn::write_limit(std::chrono::milliseconds timeout) const {
  return std::min(RtmpClock::now() + timeout, write_until);
}

std::optional<RtmpFailure> RtmpConn::read_exact(std::span<std::uint8_t> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    if (auto f = read_stopped()) return f;
    RtmpIo got = read_some(into.subspan(have));
    if (got.failure) return got.failure;
    // A count larger than asked is treated like no progress, so `have` never goes past
    // into.size().
    if (got.count == 0 || got.count > into.size() - have) return no_progress();
    have += got.count;
  }
  return std::nullopt;
}

std::optional<RtmpFailure> RtmpConn::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    RtmpIo put = write_some(bytes);
    if (put.failure) return put.failure;
    // `taken` grows after each partial write, so a failure later on still leaves the bytes already
    // sent counted.
    if (put.count == 0 || put.count > bytes.size()) return no_progress();
    taken += put.count;
    bytes = bytes.subspan(put.count);
  }
  return std::nullopt;
}

RtmpStep::RtmpStep(RtmpConn& conn, std::chrono::milliseconds limit, bool writes_too)
    : conn_(conn), read_until_(conn.read_until), write_until_(conn.write_until) {
  // min only ever makes the limit shorter, so an outer step's earlier deadline stays in force.
  const RtmpClock::time_point until = RtmpClock::now() + limit;
  conn_.read_until = std::min(conn_.read_until, until);
  if (writes_too) conn_.write_until = std::min(conn_.write_until, until);
}

RtmpStep::~RtmpStep() {
  // The saved values are put back as they were, so steps have to end in the reverse order they
  // started, as nested scopes do.
  conn_.read_until = read_until_;
  conn_.write_until = write_until_;
}

}  // namespace vade::video
