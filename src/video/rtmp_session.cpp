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

namespace vade::video {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kReceive{50};
constexpr milliseconds kProbeEvery{200};
constexpr milliseconds kProbeRead{1};
constexpr milliseconds kProbeMessage{3'000};
constexpr milliseconds kWaitStep{200};
constexpr std::uint32_t kMaxBackoff = 30;
constexpr std::uint32_t kChunkSize = 4096;

const char* const kFlashVer = "FMLE/3.0 (compatible; VORELL Vade)";

// An open connection: the socket, and TLS over it for an rtmps target.
struct Link {
  std::unique_ptr<RtmpConn> conn;
  RtmpSocket* socket = nullptr;  // inside conn
  std::uint32_t stream_id = 0;
};

struct Failed {
  std::string text;
};
// A write failed after publish: try again at once, status untouched.
struct Dropped {};

bool is_refusal(std::string_view text) {
  for (std::string_view mark : {"refused the stream", "said no", "must start", "stream key"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

std::uint32_t stream_id_of(const std::vector<AmfValue>& result) {
  if (result.size() < 4 || result[3].kind != AmfValue::Kind::number) return 1;
  const double n = result[3].number;
  if (std::isnan(n)) return 0;
  return static_cast<std::uint32_t>(std::clamp(n, 0.0, 4294967295.0));
}

std::uint64_t unix_seconds() {
  const std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

AmfValue num(double n) { return AmfValue::of_number(n); }
AmfValue str(std::string s) { return AmfValue::of_string(std::move(s)); }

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
  enum class End : std::uint8_t { go_on, closed };

  bool stopping() const { return shared_.stop.load(std::memory_order_acquire); }

  PacketReceiver::Received take(milliseconds limit) {
    return recv_video_packet(queue_, shared_.pending, limit);
  }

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

  void remember(const VideoPacket& packet) {
    if (const auto* avc = std::get_if<AvcConfig>(&packet)) avc_ = avc->payload;
    if (const auto* aac = std::get_if<AacConfig>(&packet)) aac_ = aac->payload;
  }

  std::variant<Link, Failed, Dropped> attempt();
  std::optional<std::string> send_configs(Link& link);
  std::optional<std::string> send_packet(Link& link, const VideoPacket& packet);
  // Ends with nothing after stop or a closed queue, or with the failure
  // that lost the connection.
  std::optional<std::string> live(Link& link, bool& closed);
  void end_stream(Link& link);
  End wait(milliseconds total);

  const RtmpTarget& target_;
  const VideoMeta& meta_;
  PacketReceiver& queue_;
  OutputShared& shared_;
  const RtmpTiming& timing_;

  std::uint32_t backoff_ = 1;
  std::optional<Bytes> avc_;
  std::optional<Bytes> aac_;
  std::uint64_t total_bytes_ = 0;
  bool waiting_key_ = true;
};

std::variant<Link, Failed, Dropped> Session::attempt() {
  Link link;
  auto connected = rtmp_connect(target_.host, target_.port, timing_.connect);
  if (auto* text = std::get_if<std::string>(&connected)) return Failed{std::move(*text)};
  std::unique_ptr<RtmpSocket> socket = std::move(std::get<std::unique_ptr<RtmpSocket>>(connected));
  socket->set_write_timeout(timing_.write);
  socket->set_read_timeout(timing_.answer);
  if (target_.tls) {
    auto secured = RtmpTls::start(std::move(socket), target_.host, timing_.connect);
    if (auto* text = std::get_if<std::string>(&secured)) return Failed{std::move(*text)};
    auto tls = std::move(std::get<std::unique_ptr<RtmpTls>>(secured));
    link.socket = &tls->socket();
    link.conn = std::move(tls);
  } else {
    link.socket = socket.get();
    link.conn = std::move(socket);
  }
  RtmpConn& conn = *link.conn;

  if (auto text = rtmp_handshake(conn)) return Failed{std::move(*text)};
  const std::uint8_t size[4] = {0, 0, kChunkSize >> 8, 0};
  if (auto f = rtmp_write_message(conn, rtmp_chunk_stream::control, rtmp_type::set_chunk_size, 0, 0, size)) {
    return Failed{f->text};
  }

  const auto ask = [&](std::uint32_t stream, std::vector<AmfValue> values) { return rtmp_send_command(conn, stream, values); };
  const auto await = [&](RtmpWait mode, double transaction) {
    return rtmp_wait_result(conn, mode, transaction, timing_.answer);
  };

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
  if (rtmp_write_message(conn, rtmp_chunk_stream::data_and_audio, rtmp_type::data, link.stream_id, 0, metadata)) {
    return Dropped{};
  }
  if (send_configs(link)) return Dropped{};
  return link;
}

std::optional<std::string> Session::send_configs(Link& link) {
  if (avc_) {
    if (auto f = rtmp_write_message(*link.conn, rtmp_chunk_stream::video, rtmp_type::video, link.stream_id, 0,
                                    flv_video_body(true, true, *avc_))) {
      return f->text;
    }
  }
  if (aac_) {
    if (auto f = rtmp_write_message(*link.conn, rtmp_chunk_stream::data_and_audio, rtmp_type::audio,
                                    link.stream_id, 0, flv_audio_body(true, *aac_))) {
      return f->text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Session::send_packet(Link& link, const VideoPacket& packet) {
  RtmpConn& conn = *link.conn;
  std::optional<RtmpFailure> failure;
  if (const auto* avc = std::get_if<AvcConfig>(&packet)) {
    avc_ = avc->payload;
    failure = rtmp_write_message(conn, rtmp_chunk_stream::video, rtmp_type::video, link.stream_id, 0,
                                 flv_video_body(true, true, avc->payload));
  } else if (const auto* aac = std::get_if<AacConfig>(&packet)) {
    aac_ = aac->payload;
    failure = rtmp_write_message(conn, rtmp_chunk_stream::data_and_audio, rtmp_type::audio, link.stream_id, 0,
                                 flv_audio_body(true, aac->payload));
  } else if (const auto* frame = std::get_if<VideoFrame>(&packet)) {
    // After each publish the picture starts at a key frame.
    if (waiting_key_ && !frame->key) return std::nullopt;
    waiting_key_ = false;
    failure = rtmp_write_message(conn, rtmp_chunk_stream::video, rtmp_type::video, link.stream_id,
                                 frame->timestamp, flv_video_body(frame->key, false, bytes_of(frame->payload)));
  } else if (const auto* sound = std::get_if<AudioFrame>(&packet)) {
    failure = rtmp_write_message(conn, rtmp_chunk_stream::data_and_audio, rtmp_type::audio, link.stream_id,
                                 sound->timestamp, flv_audio_body(false, bytes_of(sound->payload)));
  }
  if (failure) return failure->text;
  return std::nullopt;
}

void Session::end_stream(Link& link) {
  (void)rtmp_send_command(*link.conn, link.stream_id,
                          {str("FCUnpublish"), num(6), AmfValue::of_null(), str(target_.key)});
  (void)rtmp_send_command(*link.conn, 0, {str("deleteStream"), num(7), AmfValue::of_null(), num(link.stream_id)});
}

std::optional<std::string> Session::live(Link& link, bool& closed) {
  RtmpConn& conn = *link.conn;
  write_status([](OutputStatus& s) {
    s.state = OutputState::vade;
    s.message.clear();
    s.since = unix_seconds();
  });
  shared_.need_key.store(false, std::memory_order_release);
  link.socket->set_read_timeout(kProbeRead);
  waiting_key_ = true;

  Clock::time_point last_probe = Clock::now();
  Clock::time_point last_measure = last_probe;
  std::uint64_t measured = conn.written;
  std::optional<Clock::time_point> stop_seen;

  for (;;) {
    std::optional<VideoPacket> packet;
    if (!stopping()) {
      PacketReceiver::Received got = take(kReceive);
      if (got.closed) {
        closed = true;
        return std::nullopt;
      }
      packet = std::move(got.packet);
    } else {
      const Clock::time_point now = Clock::now();
      if (!stop_seen) stop_seen = now;
      PacketReceiver::Received got = take(milliseconds(0));
      if (!got.packet || now - *stop_seen >= timing_.stop_drain) {
        end_stream(link);
        return std::nullopt;
      }
      packet = std::move(got.packet);
    }
    if (packet) {
      if (auto text = send_packet(link, *packet)) return "Connection lost: " + *text;
    }

    Clock::time_point now = Clock::now();
    if (now - last_probe >= kProbeEvery) {
      last_probe = now;
      std::uint8_t byte = 0;
      const RtmpRead got = conn.read_some(std::span(&byte, 1));
      if (got.failure) {
        if (got.failure->kind == RtmpFailure::Kind::closed) return std::string("The server closed the connection");
        if (got.failure->kind == RtmpFailure::Kind::failed) return "Connection lost: " + got.failure->text;
      } else if (got.count == 1) {
        // Something came: take that one message, which also answers the
        // server's pings and chunk-size changes, and no wait for another.
        conn.pushed_back = byte;
        link.socket->set_read_timeout(kProbeMessage);
        auto message = rtmp_read_whole_message(conn);
        link.socket->set_read_timeout(kProbeRead);
        if (auto* f = std::get_if<RtmpFailure>(&message)) return "Connection lost: " + f->text;
      }
      now = Clock::now();
    }

    if (now - last_measure >= timing_.measure_every) {
      const double seconds = std::chrono::duration<double>(now - last_measure).count();
      const std::uint64_t interval = conn.written - measured;
      total_bytes_ += interval;
      const double kbps = std::clamp(static_cast<double>(interval) * 8.0 / seconds / 1000.0, 0.0, 4294967295.0);
      write_status([&](OutputStatus& s) {
        s.bytes = total_bytes_;
        s.kbps = static_cast<std::uint32_t>(kbps);
      });
      last_measure = now;
      measured = conn.written;
    }
  }
}

Session::End Session::wait(milliseconds total) {
  if (timing_.on_wait) timing_.on_wait(total);
  const Clock::time_point until = Clock::now() + total;
  for (;;) {
    if (stopping()) return End::go_on;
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

void Session::run() {
  if (stopping()) {
    set_state(OutputState::stopped);
    return;
  }
  total_bytes_ = shared_.status.lock()->bytes;

  for (;;) {
    auto tried = attempt();
    if (auto* failed = std::get_if<Failed>(&tried)) {
      const bool refusal = is_refusal(failed->text);
      write_status([&](OutputStatus& s) {
        s.state = refusal ? OutputState::error : OutputState::reconnecting;
        s.message = failed->text;
      });
      if (wait(refusal ? timing_.refusal_wait : backoff_ * timing_.backoff_unit) == End::closed) return;
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      if (stopping()) {
        set_state(OutputState::stopped);
        return;
      }
      continue;
    }
    if (std::holds_alternative<Dropped>(tried)) {
      backoff_ = 1;
      if (stopping()) {
        set_state(OutputState::stopped);
        return;
      }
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
      s.message = *lost;
    });
    link = Link{};
    if (stopping()) {
      set_state(OutputState::stopped);
      return;
    }
    backoff_ = 1;
  }
}

}  // namespace

void rtmp_session(RtmpTarget target, VideoMeta meta, PacketReceiver queue, std::shared_ptr<OutputShared> shared) {
  rtmp_session(std::move(target), meta, std::move(queue), std::move(shared), RtmpTiming{});
}

void rtmp_session(RtmpTarget target, VideoMeta meta, PacketReceiver queue, std::shared_ptr<OutputShared> shared,
                  RtmpTiming timing) {
  Session(target, meta, queue, *shared, timing).run();
}

}  // namespace vade::video
