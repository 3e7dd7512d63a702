/*
 * Runs one RTMP publishing session on the caller's thread. Session::run loops over attempt, which
 * connects, adds TLS for an rtmps target, handshakes, issues connect, releaseStream, FCPublish,
 * createStream and publish, then sends metadata and the remembered configurations before handing
 * the Link to live. live forwards queued packets, probes the server every kProbeEvery and measures
 * throughput until stop, queue close or a lost connection; after a failed attempt, wait keeps
 * consuming the queue through a back-off. Every status change goes through write_status, and the
 * remembered AVC and AAC configurations outlive each connection so every new publish can resend
 * them.
 */
#include "video/rtmp_session.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "video/rtmp/amf0.h"
#include "video/rtmp/flv_bodies.h"
#include "video/rtmp/rtmp_chunks.h"
#include "video/rtmp/rtmp_commands.h"
#include "video/rtmp/rtmp_handshake.h"
#include "video/rtmp/rtmp_socket.h"
#include "video/rtmp/rtmp_tls.h"
#include "video/rtmp_link.h"

namespace vade::video {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest single blocking take from the queue while live, so a stop set meanwhile is noticed
// within about this long.
constexpr milliseconds kReceive{50};
// Interval between probes of the socket for server messages while live.
constexpr milliseconds kProbeEvery{200};
// Read time-out put on the socket once live, so each read inside a probe returns quickly when
// nothing has arrived.
constexpr milliseconds kProbeRead{1};
// The longest one probe reads, however much the server sends.
constexpr milliseconds kProbeFor{20};
// Slice of a back-off wait: each take lasts at most this long, bounding how late a stop or a
// closed queue is seen.
constexpr milliseconds kWaitStep{200};
// Cap on backoff_, in units of backoff_unit: doubling goes 1, 2, 4, 8, 16, then min(32, 30) = 30
// from there on.
constexpr std::uint32_t kMaxBackoff = 30;
constexpr std::uint32_t kChunkSize = 4096;

const char* const kFlashVer = "FMLE/3.0 (compatible; VORELL Vade)";

// An open connection: the socket, and TLS over it for an rtmps target.
struct Link {
  // Owns the transport; for rtmps this is the TLS object, which holds the socket.
  std::unique_ptr<RtmpConn> conn;
  // Borrowed pointer, valid only while conn lives; live uses it to shorten the read time-out.
  RtmpSocket* socket = nullptr;  // inside conn
  // Message stream id from createStream's answer, used for publish, media and teardown.
  std::uint32_t stream_id = 0;
};

// A failure before publish was accepted: run shows the text and backs off, or waits refusal_wait.
struct Failed {
  std::string text;
};
// A write failed after publish: try again at once, status untouched.
struct Dropped {};

// Classifies a failure text by substring: any listed mark makes it a refusal, which run shows as
// error and follows with refusal_wait instead of the doubling back-off.
bool is_refusal(std::string_view text) {
  for (std::string_view mark : {"refused the stream", "said no", "must start", "stream key"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// Reads the stream id from createStream's answer, its fourth value: a short answer or a non-number
// gives 1, NaN gives 0, and other numbers are clamped to the uint32 range and truncated, e.g. -3
// gives 0, 5e9 gives 4294967295 and 1.9 gives 1.
std::uint32_t stream_id_of(const std::vector<AmfValue>& result) {
  if (result.size() < 4 || result[3].kind != AmfValue::Kind::number) return 1;
  const double n = result[3].number;
  if (std::isnan(n)) return 0;
  return static_cast<std::uint32_t>(std::clamp(n, 0.0, 4294967295.0));
}

// Wall-clock seconds for the status's since field; a failing or pre-epoch time() gives 0.
std::uint64_t unix_seconds() {
  const std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

AmfValue num(double n) { return AmfValue::of_number(n); }
AmfValue str(std::string s) { return AmfValue::of_string(std::move(s)); }

// A null payload yields an empty span instead of a dereference.
std::span<const std::uint8_t> bytes_of(const SharedBytes& b) {
  return b ? std::span<const std::uint8_t>(*b) : std::span<const std::uint8_t>();
}

class Session {
 public:
  Session(const RtmpTarget& target, const VideoMeta& meta, PacketReceiver& queue, OutputShared& shared,
          const RtmpTiming& timing)
      : target_(target), meta_(meta), queue_(queue), shared_(shared), timing_(timing) {}

  void run();

 private:
  // What wait reports: go_on also covers a stop seen during the wait, which run then checks
  // itself; closed means the queue's sending end is gone.
  enum class End : std::uint8_t { go_on, closed };

  bool stopping() const { return shared_.stop.load(std::memory_order_acquire); }

  PacketReceiver::Received take(milliseconds limit) {
    return recv_video_packet(queue_, shared_.pending, limit);
  }

  // Applies change and copies the result under the status lock, so the observer runs on the copy
  // after the lock is released.
  template <class F>
  void write_status(F&& change) {
    OutputStatus now;
    {
      auto status = shared_.status.lock();
      change(*status);
      now = *status;
    }
    if (timing_.on_status) timing_.on_status(now);
  }

  void set_state(OutputState state) {
    write_status([&](OutputStatus& s) { s.state = state; });
  }

  // Used while waiting between attempts: only configurations are kept, so frames taken then are
  // dropped and the next publish resends the latest configurations.
  void remember(const VideoPacket& packet) {
    if (const auto* avc = std::get_if<AvcConfig>(&packet)) avc_ = avc->payload;
    if (const auto* aac = std::get_if<AacConfig>(&packet)) aac_ = aac->payload;
  }

  // Stop while live: true once the drain's time is up (from the moment
  // stop was first seen).
  bool drain_over() {
    if (!stopping()) return false;
    const Clock::time_point now = Clock::now();
    // The first call after stop is seen starts the drain clock; live resets stop_seen_ for each
    // connection.
    if (!stop_seen_) stop_seen_ = now;
    // With stop_drain of 2 s and stop first seen at t, this stays false until t + 2 s.
    return now - *stop_seen_ >= timing_.stop_drain;
  }

  std::variant<Link, Failed, Dropped> attempt();
  std::optional<RtmpFailure> send_configs(Link& link);
  std::optional<RtmpFailure> send_packet(Link& link, const VideoPacket& packet);
  // Ends with nothing after stop or a closed queue, or with the failure
  // that lost the connection.
  std::optional<std::string> live(Link& link, bool& closed);
  // What the server sent by now, answered where it must be, for at most
  // kProbeFor; a message still coming waits in the reader. Nothing, or the
  // failure that ends the connection.
  std::optional<RtmpFailure> probe(RtmpConn& conn);
  // Every measure_every while live: the bytes the stream took since the
  // last measurement, as status bytes and kbps.
  void measure(const RtmpConn& conn);
  void end_stream(Link& link);
  End wait(milliseconds total);

  const RtmpTarget& target_;
  const VideoMeta& meta_;
  PacketReceiver& queue_;
  OutputShared& shared_;
  const RtmpTiming& timing_;

  // Back-off multiplier in backoff_unit; reset to 1 once publish is answered, after Dropped and
  // after a lost live connection.
  std::uint32_t backoff_ = 1;
  // Latest decoder configurations seen, kept across connections and resent by send_configs after
  // each publish.
  std::optional<Bytes> avc_;
  std::optional<Bytes> aac_;
  // Running byte count for status; run starts it from the status's existing bytes and measure adds
  // each interval.
  std::uint64_t total_bytes_ = 0;
  // Set true at the start of each live period; frames before the first key frame are skipped.
  bool waiting_key_ = true;
  // While live.
  Clock::time_point last_measure_;
  std::uint64_t measured_ = 0;
  std::optional<Clock::time_point> stop_seen_;
};

// Returns Failed for anything before publish is accepted, Dropped when a write after publish
// fails, or the ready Link.
std::variant<Link, Failed, Dropped> Session::attempt() {
  Link link;
  // Until live, a stop ends whatever step is waiting.
  const auto stopped = [this] { return stopping(); };
  // stopped lets connect and TLS set-up end early once stop is set.
  auto connected = rtmp_connect(target_.host, target_.port, timing_.connect, stopped);
  if (auto* text = std::get_if<std::string>(&connected)) return Failed{std::move(*text)};
  std::unique_ptr<RtmpSocket> socket = std::move(std::get<std::unique_ptr<RtmpSocket>>(connected));
  socket->set_write_timeout(timing_.write);
  socket->set_read_timeout(timing_.answer);
  if (target_.tls) {
    auto secured = RtmpTls::start(std::move(socket), target_.host, timing_.connect, stopped);
    if (auto* text = std::get_if<std::string>(&secured)) return Failed{std::move(*text)};
    auto tls = std::move(std::get<std::unique_ptr<RtmpTls>>(secured));
    link.socket = &tls->socket();
    link.conn = std::move(tls);
  } else {
    link.socket = socket.get();
    link.conn = std::move(socket);
  }
  RtmpConn& conn = *link.conn;
  // Until live replaces it, a blocking read or write on conn gives up once stop is set.
  conn.give_up = stopped;

  // Each step (the handshake, the writes before an answer, each answer)
  // ends by its own deadline, whatever the server sends meanwhile.
  std::optional<RtmpStep> step(std::in_place, conn, timing_.answer);
  const auto next_step = [&] {
    // Reset first so the previous step is destroyed before the next one is built over the same
    // conn.
    step.reset();
    step.emplace(conn, timing_.answer);
  };
  if (auto text = rtmp_handshake(conn)) return Failed{std::move(*text)};
  next_step();
  // Set Chunk Size's body is a big-endian 32-bit value: 4096 >> 8 = 16 in the third byte gives
  // 0x00001000 = 4096, which holds only while kChunkSize is a multiple of 256 below 65536.
  const std::uint8_t size[4] = {0, 0, kChunkSize >> 8, 0};
  if (auto f = rtmp_write_message(conn, rtmp_chunk_stream::control, rtmp_type::set_chunk_size, 0, 0, size)) {
    return Failed{f->text};
  }

  const auto ask = [&](std::uint32_t stream, std::vector<AmfValue> values) { return rtmp_send_command(conn, stream, values); };
  // A fresh step before and after each wait, so the wait and the writes that follow it each get
  // their own deadline.
  const auto await = [&](RtmpWait mode, double transaction) {
    next_step();
    auto got = rtmp_wait_result(conn, mode, transaction, timing_.answer);
    next_step();
    return got;
  };

  // Transaction ids 1 to 5 number the commands in order; await is given the id of the command
  // whose answer it waits for.
  if (auto text = ask(0, {str("connect"), num(1),
                          AmfValue::of_object({{"app", str(target_.app)},
                                               {"type", str("nonprivate")},
                                               {"flashVer", str(kFlashVer)},
                                               {"tcUrl", str(target_.tc_url)}})})) {
    return Failed{std::move(*text)};
  }
  if (auto got = await(RtmpWait::result, 1); auto* text = std::get_if<std::string>(&got)) {
    return Failed{std::move(*text)};
  }
  // releaseStream and FCPublish are sent without awaiting an answer; only connect, createStream
  // and publish are waited for.
  if (auto text = ask(0, {str("releaseStream"), num(2), AmfValue::of_null(), str(target_.key)})) {
    return Failed{std::move(*text)};
  }
  if (auto text = ask(0, {str("FCPublish"), num(3), AmfValue::of_null(), str(target_.key)})) {
    return Failed{std::move(*text)};
  }
  if (auto text = ask(0, {str("createStream"), num(4), AmfValue::of_null()})) return Failed{std::move(*text)};
  auto created = await(RtmpWait::result, 4);
  if (auto* text = std::get_if<std::string>(&created)) return Failed{std::move(*text)};
  link.stream_id = stream_id_of(std::get<std::vector<AmfValue>>(created));

  // The publishing type is the one servers know: "live".
  if (auto text = ask(link.stream_id, {str("publish"), num(5), AmfValue::of_null(), str(target_.key), str("live")})) {
    return Failed{std::move(*text)};
  }
  if (auto got = await(RtmpWait::publish, 5); auto* text = std::get_if<std::string>(&got)) {
    return Failed{std::move(*text)};
  }
  backoff_ = 1;

  // onMetaData, preceded by @setDataFrame, goes out as an AMF0 data message at timestamp 0 on the
  // new stream.
  std::vector<std::uint8_t> metadata;
  amf_encode(str("@setDataFrame"), metadata);
  amf_encode(str("onMetaData"), metadata);
  amf_encode(AmfValue::of_ecma_array({{"width", num(meta_.width)},
                                      {"height", num(meta_.height)},
                                      {"framerate", num(meta_.fps)},
                                      {"videocodecid", num(7)},
                                      {"videodatarate", num(meta_.video_kbps)},
                                      {"audiocodecid", num(10)},
                                      {"audiodatarate", num(meta_.audio_kbps)},
                                      {"audiosamplerate", num(48000)},
                                      {"audiosamplesize", num(16)},
                                      {"stereo", AmfValue::of_boolean(true)},
                                      {"encoder", str("VORELL Vade")}}),
             metadata);
  // From here a write failure means Dropped: run reconnects at once instead of backing off, since
  // the server accepted the publish.
  if (rtmp_write_message(conn, rtmp_chunk_stream::data_and_audio, rtmp_type::data, link.stream_id, 0, metadata)) {
    return Dropped{};
  }
  if (send_configs(link)) return Dropped{};
  return link;
}

// Resends whatever configurations are remembered, video first, both as sequence headers at
// timestamp 0; a missing one is skipped and the first failing write is returned.
std::optional<RtmpFailure> Session::send_configs(Link& link) {
  if (avc_) {
    if (auto f = rtmp_write_message(*link.conn, rtmp_chunk_stream::video, rtmp_type::video, link.stream_id, 0,
                                    flv_video_body(true, true, *avc_))) {
      return f;
    }
  }
  if (aac_) {
    if (auto f = rtmp_write_message(*link.conn, rtmp_chunk_stream::data_and_audio, rtmp_type::audio,
                                    link.stream_id, 0, flv_audio_body(true, *aac_))) {
      return f;
    }
  }
  return std::nullopt;
}

// Configuration packets replace the remembered ones before being sent, so a reconnect repeats the
// newest; frames keep their own timestamps.
std::optional<RtmpFailure> Session::send_packet(Link& link, const VideoPacket& packet) {
  RtmpConn& conn = *link.conn;
  if (const auto* avc = std::get_if<AvcConfig>(&packet)) {
    avc_ = avc->payload;
    return rtmp_write_message(conn, rtmp_chunk_stream::video, rtmp_type::video, link.stream_id, 0,
                              flv_video_body(true, true, avc->payload));
  }
  if (const auto* aac = std::get_if<AacConfig>(&packet)) {
    aac_ = aac->payload;
    return rtmp_write_message(conn, rtmp_chunk_stream::data_and_audio, rtmp_type::audio, link.stream_id, 0,
                              flv_audio_body(true, aac->payload));
  }
  if (const auto* frame = std::get_if<VideoFrame>(&packet)) {
    // After each publish the picture starts at a key frame.
    if (waiting_key_ && !frame->key) return std::nullopt;
    waiting_key_ = false;
    return rtmp_write_message(conn, rtmp_chunk_stream::video, rtmp_type::video, link.stream_id, frame->timestamp,
                              flv_video_body(frame->key, false, bytes_of(frame->payload)));
  }
  // Any packet that is none of the three above is taken as an AudioFrame.
  const auto& sound = std::get<AudioFrame>(packet);
  return rtmp_write_message(conn, rtmp_chunk_stream::data_and_audio, rtmp_type::audio, link.stream_id,
                            sound.timestamp, flv_audio_body(false, bytes_of(sound.payload)));
}

// Teardown after a finished drain; results are ignored since the connection is dropped right
// after, and the transaction ids go on with 6 and 7.
void Session::end_stream(Link& link) {
  (void)rtmp_send_command(*link.conn, link.stream_id,
                          {str("FCUnpublish"), num(6), AmfValue::of_null(), str(target_.key)});
  (void)rtmp_send_command(*link.conn, 0, {str("deleteStream"), num(7), AmfValue::of_null(), num(link.stream_id)});
}

// Reads whole messages until a read times out, which only means nothing more came within kProbeFor
// or the short read time-out; any other failure, given_up and closed included, goes back to live.
std::optional<RtmpFailure> Session::probe(RtmpConn& conn) {
  const RtmpStep step(conn, kProbeFor, false);
  for (;;) {
    auto whole = rtmp_read_whole_message(conn);
    if (auto* f = std::get_if<RtmpFailure>(&whole)) {
      if (f->kind == RtmpFailure::Kind::timed_out) return std::nullopt;  // nothing more by now
      return std::move(*f);
    }
  }
}

// Rate from conn.taken's growth since last_measure_, e.g. 500,000 bytes over 2.0 s gives 500000 *
// 8 / 2 / 1000 = 2000 kbps; nothing happens before measure_every has passed, which also keeps
// seconds above zero.
void Session::measure(const RtmpConn& conn) {
  const Clock::time_point now = Clock::now();
  if (now - last_measure_ < timing_.measure_every) return;
  const double seconds = std::chrono::duration<double>(now - last_measure_).count();
  const std::uint64_t interval = conn.taken - measured_;
  total_bytes_ += interval;
  const double kbps = std::clamp(static_cast<double>(interval) * 8.0 / seconds / 1000.0, 0.0, 4294967295.0);
  write_status([&](OutputStatus& s) {
    s.bytes = total_bytes_;
    s.kbps = static_cast<std::uint32_t>(kbps);
  });
  last_measure_ = now;
  measured_ = conn.taken;
}

// closed is set only when the queue closed; the result is empty after a finished stop or a
// given-up drain, otherwise the text of the lost connection.
std::optional<std::string> Session::live(Link& link, bool& closed) {
  RtmpConn& conn = *link.conn;
  write_status([](OutputStatus& s) {
    s.state = OutputState::vade;
    s.message.clear();
    s.since = unix_seconds();
  });
  shared_.need_key.store(false, std::memory_order_release);
  // Short reads, so each probe returns as soon as the socket is empty instead of after answer's
  // read time-out.
  link.socket->set_read_timeout(kProbeRead);
  // A new publish must start at a key frame, whatever the last connection sent.
  waiting_key_ = true;

  Clock::time_point last_probe = Clock::now();
  last_measure_ = last_probe;
  measured_ = conn.taken;
  stop_seen_.reset();
  // A write that waits still measures, so the rate shows the stall, and
  // ends once a stop's drain time is up.
  conn.give_up = [this, &conn] {
    measure(conn);
    return drain_over();
  };

  for (;;) {
    std::optional<VideoPacket> packet;
    // Not stopping: wait up to kReceive for a packet; a time-out just falls through to probing and
    // measuring.
    if (!stopping()) {
      PacketReceiver::Received got = take(kReceive);
      if (got.closed) {
        closed = true;
        return std::nullopt;
      }
      packet = std::move(got.packet);
    } else {
      // Stopping: send only what is already queued; an empty queue or an expired drain sends the
      // teardown and ends.
      const bool over = drain_over();
      PacketReceiver::Received got = take(milliseconds(0));
      if (!got.packet || over) {
        end_stream(link);
        return std::nullopt;
      }
      packet = std::move(got.packet);
    }
    if (packet) {
      if (auto f = send_packet(link, *packet)) {
        // Given up: the drain's time is over and the stream ends unsaid.
        if (f->kind == RtmpFailure::Kind::given_up) return std::nullopt;
        return "Connection lost: " + f->text;
      }
    }

    // Probe failures become status text, a closed connection with its own message.
    if (Clock::now() - last_probe >= kProbeEvery) {
      last_probe = Clock::now();
      if (auto f = probe(conn)) {
        if (f->kind == RtmpFailure::Kind::given_up) return std::nullopt;
        if (f->kind == RtmpFailure::Kind::closed) return std::string("The server closed the connection");
        return "Connection lost: " + f->text;
      }
    }
    measure(conn);
  }
}

// Back-off wait that keeps consuming the queue; returns go_on when time is up or stop is set,
// closed when the queue's sender is gone.
Session::End Session::wait(milliseconds total) {
  if (timing_.on_wait) timing_.on_wait(total);
  const Clock::time_point until = Clock::now() + total;
  for (;;) {
    if (stopping()) return End::go_on;
    // ceil keeps a remainder below 1 ms from becoming 0 and ending early: 0.4 ms left gives a 1 ms
    // take.
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    if (left <= milliseconds(0)) return End::go_on;
    PacketReceiver::Received got = take(std::min(kWaitStep, left));
    if (got.packet) {
      remember(*got.packet);
    } else if (got.closed) {
      return End::closed;
    }
  }
}

// Loops attempt, live and wait until stop or queue close; every exit except a queue closed during
// a wait sets the state to stopped.
void Session::run() {
  if (stopping()) {
    set_state(OutputState::stopped);
    return;
  }
  total_bytes_ = shared_.status.lock()->bytes;

  for (;;) {
    auto tried = attempt();
    // A stop that ended connecting is reported as stopped, not as a failure; a Link obtained
    // despite a stop goes on to live, whose drain handles it.
    if (stopping() && !std::holds_alternative<Link>(tried)) {
      set_state(OutputState::stopped);
      return;
    }
    if (auto* failed = std::get_if<Failed>(&tried)) {
      const bool refusal = is_refusal(failed->text);
      write_status([&](OutputStatus& s) {
        s.state = refusal ? OutputState::error : OutputState::reconnecting;
        // without_key takes the stream key out of the server's text before it reaches the status.
        s.message = without_key(failed->text, target_.key);
      });
      // A refusal waits refusal_wait, otherwise backoff_ units, e.g. the third failure in a row
      // waits 4; a closed queue ends the thread with no final state.
      if (wait(refusal ? timing_.refusal_wait : backoff_ * timing_.backoff_unit) == End::closed) return;
      // Doubles after refusals too, up to kMaxBackoff.
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      if (stopping()) {
        set_state(OutputState::stopped);
        return;
      }
      continue;
    }
    if (std::holds_alternative<Dropped>(tried)) {
      backoff_ = 1;
      continue;
    }

    Link link = std::move(std::get<Link>(tried));
    bool closed = false;
    std::optional<std::string> lost = live(link, closed);
    if (!lost) {
      set_state(OutputState::stopped);
      return;
    }
    write_status([&](OutputStatus& s) {
      s.state = OutputState::reconnecting;
      s.message = without_key(*lost, target_.key);
    });
    // Closes the lost connection before checking for stop and reconnecting.
    link = Link{};
    if (stopping()) {
      set_state(OutputState::stopped);
      return;
    }
    // A lost live connection is retried at once; only a failed attempt after it waits.
    backoff_ = 1;
  }
}

}  // namespace

// Runs with the default RtmpTiming.
void rtmp_session(RtmpTarget target, VideoMeta meta, PacketReceiver queue, std::shared_ptr<OutputShared> shared) {
  rtmp_session(std::move(target), meta, std::move(queue), std::move(shared), RtmpTiming{});
}

void rtmp_session(RtmpTarget target, VideoMeta meta, PacketReceiver queue, std::shared_ptr<OutputShared> shared,
                  RtmpTiming timing) {
  // Session keeps references to these by-value arguments, which live for the whole run call.
  Session(target, meta, queue, *shared, timing).run();
}

}  // namespace vade::video
