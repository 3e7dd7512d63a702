// Live video through the real program: the destinations saved in the
// settings, `video_start`, the page's packets handed over in paced
// `video_packets` runs, `video_status` while live and `video_stop`, with a
// real nginx as the RTMP server (and its TLS front for RTMPS). What nginx
// recorded is read back with ffprobe and must be exactly what was sent.
// A destination that refuses TLS, one nobody listens on, and a stalled one
// (the scripted fake, since no real server can be told to stop reading)
// cost only themselves. No stream key ever reaches an answer or the
// program's log, in any case of its letters or percent-encoded, even where
// a server quotes it back.
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/http_peer.h"
#include "common/nginx_rtmp_peer.h"
#include "common/program.h"
#include "platform/text.h"
#include "video/rtmp_fake.h"
#include "video/video_fixture.h"
#include "video/video_status.h"

namespace vade::video::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::NginxRtmpPeer;
using testing::Program;
using testing::Reply;

constexpr const char* kMeta =
    R"({"meta":{"width":320,"height":240,"fps":30,"video_kbps":500,"audio_kbps":128}})";
constexpr const char* kNotLive = R"({"live":false,"seconds":0,"outputs":[]})";

std::string link(const char* scheme, const std::string& host, std::uint16_t port) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/" + NginxRtmpPeer::kApp;
}

// The packets of `source` played `loops` times back to back, each pass's
// frames after the last frame of the one before (the sound runs a little
// past the picture's length): one continuous stream.
std::vector<WirePacket> looped(const VideoFixture& source, int loops) {
  std::uint32_t length = 0;
  for (const WirePacket& p : source.packets()) length = std::max(length, p.timestamp + 40);
  std::vector<WirePacket> out;
  for (int loop = 0; loop < loops; ++loop) {
    for (const WirePacket& p : source.packets()) {
      const bool config = p.kind < 2;
      if (config && loop > 0) continue;
      WirePacket q = p;
      if (!config) q.timestamp += static_cast<std::uint32_t>(loop) * length;
      out.push_back(std::move(q));
    }
  }
  return out;
}

std::vector<const WirePacket*> frames_of(const std::vector<WirePacket>& packets, std::uint8_t kind) {
  std::vector<const WirePacket*> out;
  for (const WirePacket& p : packets) {
    if (p.kind == kind) out.push_back(&p);
  }
  return out;
}

// The recording holds exactly the frames sent: same count, sizes, times
// and key flags, timestamps rising, `seconds` long.
void expect_recorded(const testing::Probe& got, const std::vector<WirePacket>& sent, double seconds) {
  ASSERT_EQ(got.error, "");
  const testing::ProbeStream* video = got.stream("video");
  const testing::ProbeStream* audio = got.stream("audio");
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(audio->codec, "aac");
  EXPECT_NEAR(got.duration, seconds, 0.5);
  for (const auto& [stream, kind] : {std::pair{video, std::uint8_t{2}}, std::pair{audio, std::uint8_t{3}}}) {
    SCOPED_TRACE(stream->type);
    const auto frames = frames_of(sent, kind);
    ASSERT_EQ(stream->packets.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const testing::ProbePacket& p = stream->packets[i];
      ASSERT_EQ(p.size, frames[i]->payload.size()) << "frame " << i;
      ASSERT_EQ(p.ms, frames[i]->timestamp) << "frame " << i;
      if (i > 0) {
        ASSERT_GT(p.ms, stream->packets[i - 1].ms) << "frame " << i;
      }
      if (kind == 2) {
        ASSERT_EQ(p.key, frames[i]->key) << "frame " << i;
      }
    }
  }
}

// Whether `text` holds `key` with its ASCII letters in any case, as it is
// or percent-encoded (hex digits in any case).
bool holds_key(const std::string& text, const std::string& key) {
  const std::string folded = platform::lower_ascii(text);
  return folded.find(platform::lower_ascii(key)) != std::string::npos ||
         folded.find(platform::lower_ascii(platform::percent_encode(key))) != std::string::npos;
}

class VideoPublish : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FixtureOptions options;
    options.seconds = 5;  // long enough for two of the sender's 2 s measurements
    source_ = new VideoFixture(options);
    authority_ = new testing::TestAuthority();
  }
  static void TearDownTestSuite() {
    delete source_;
    delete authority_;
  }

  void SetUp() override {
    nginx_ = std::make_unique<NginxRtmpPeer>(authority_);
    ASSERT_NO_FATAL_FAILURE(nginx_->start());
  }

  // The key-leak check over everything this test was told.
  void TearDown() override {
    if (program_ != nullptr) program_.reset();  // its log is complete once it has ended
    std::string log;
    if (std::filesystem::exists(root_ / "program.log")) log = testing::read_bytes(root_ / "program.log");
    std::lock_guard lock(mutex_);
    for (const std::string& key : keys_) {
      for (const std::string& answer : answers_) {
        ASSERT_FALSE(holds_key(answer, key)) << "a stream key in an answer: " << answer;
      }
      EXPECT_FALSE(holds_key(log, key)) << "a stream key in the program's log";
    }
  }

  std::string nginx_link(bool tls = false) const {
    return tls ? link("rtmps", "127.0.0.1", nginx_->rtmps_port()) : link("rtmp", "127.0.0.1", nginx_->rtmp_port());
  }

  // The trust roots the program is given: the test authority, and the
  // stray self-signed certificate as its own root, so that a server
  // showing it passes the chain check and fails on the name alone.
  std::string trust_file() const {
    const auto file = root_ / "trust.pem";
    testing::write_bytes(file, testing::read_bytes(authority_->ca_file()) +
                                   testing::read_bytes(authority_->stray_cert_file()));
    return file.string();
  }

  // Saves `dests` (all enabled) and starts the program, its log kept.
  void start_program(const std::vector<Dest>& dests) {
    program_ = std::make_unique<Program>(root_, std::vector<std::string>{"SSL_CERT_FILE=" + trust_file()});
    std::filesystem::create_directories(program_->data_dir());
    write_settings(dests);
    program_->set_launcher({"sh", "-c", R"(exec "$@" 2>>")" + (root_ / "program.log").string() + "\"", "sh"});
    ASSERT_NO_FATAL_FAILURE(program_->start());
  }

  // The settings file with `dests`, all enabled; their keys are the ones
  // no answer may show.
  void write_settings(const std::vector<Dest>& dests) {
    for (const Dest& d : dests) {
      if (!d.key.empty()) {
        std::lock_guard lock(mutex_);
        keys_.push_back(d.key);
      }
    }
    testing::write_bytes(program_->data_dir() / "settings.json", settings_with(dests));
  }

  Reply call(const std::string& name, const std::string& body = "{}") {
    Reply r = program_->call(name, body);
    std::lock_guard lock(mutex_);
    answers_.push_back(r.body);
    return r;
  }

  Status status() {
    const Reply r = call("video_status");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_video_status(r.body);
  }

  // Polls video_status until `done` holds, at most `limit`; every answer
  // is kept in `seen`.
  bool poll_until(std::vector<Status>& seen, const std::function<bool(const Status&)>& done,
                  std::chrono::seconds limit = 30s) {
    return poll_status(seen, [this] { return status(); }, done, limit);
  }

  void start_video() {
    const Reply started = call("video_start", kMeta);
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "48000") << "the engine rate";
  }

  // Hands `packets` over as a page does, one `video_packets` run at a
  // time, each when the encoder would have it: its last timestamp over
  // `speed` after the start. Ends early when `stop` is set; answers how
  // many packets went over.
  std::future<std::size_t> feed(const std::vector<WirePacket>& packets, double speed = 1.0,
                         const std::atomic<bool>* stop = nullptr) {
    return std::async(std::launch::async, [this, &packets, speed, stop] {
      const auto runs = packet_runs(packets, 100);
      const auto start = Clock::now();
      std::size_t sent = 0;
      for (const PacketRun& run : runs) {
        if (stop != nullptr && stop->load()) break;
        std::this_thread::sleep_until(start + std::chrono::microseconds(
                                                  static_cast<std::int64_t>(run.until_ms * 1000 / speed)));
        const Reply r = program_->call_raw(
            "video_packets", std::string_view(reinterpret_cast<const char*>(run.body.data()), run.body.size()));
        {
          std::lock_guard lock(mutex_);
          answers_.push_back(r.body);
        }
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "null");
        sent += run.count;
      }
      return sent;
    });
  }

  // Stops the video: the answer, the status after it, the publish's end
  // as nginx saw it.
  void stop_video(const std::string& nginx_key) {
    const Reply stopped = call("video_stop");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "null");
    EXPECT_EQ(call("video_status").body, kNotLive);
    EXPECT_TRUE(nginx_->wait_ended(nginx_key)) << nginx_->error_log();
    EXPECT_EQ(nginx_->publishes_started(nginx_key), 1) << "one publish, never a reconnect";
  }

  // Every answer after the destination first went live shows it live.
  static void expect_stayed_live(const std::vector<Status>& seen, const std::string& name) {
    bool live = false;
    for (const Status& s : seen) {
      const Row* r = s.row(name);
      ASSERT_NE(r, nullptr) << name;
      if (r->state == "vade") live = true;
      if (!live) continue;
      EXPECT_EQ(r->state, "vade") << r->message;
      EXPECT_EQ(r->message, "");
      EXPECT_EQ(r->dropped, 0u);
    }
    EXPECT_TRUE(live) << name << " never went live";
  }

  static VideoFixture* source_;
  static testing::TestAuthority* authority_;
  testing::TempDir root_;
  std::unique_ptr<NginxRtmpPeer> nginx_;
  std::unique_ptr<Program> program_;
  std::mutex mutex_;
  std::vector<std::string> keys_;
  std::vector<std::string> answers_;
};

VideoFixture* VideoPublish::source_ = nullptr;
testing::TestAuthority* VideoPublish::authority_ = nullptr;

TEST_F(VideoPublish, PacedPacketsAreRecordedWholeWhileTheStatusCountsThemAndStopEndsThePublish) {
  const std::string key = "Kp4-studio-Zr81qW";
  ASSERT_NO_FATAL_FAILURE(start_program({{"Studio", nginx_link(), key}}));
  ASSERT_NO_FATAL_FAILURE(start_video());
  auto feeding = feed(source_->packets());

  std::vector<Status> seen;
  // Two of the sender's measurements, each counting more bytes.
  std::vector<std::uint64_t> bytes;
  EXPECT_TRUE(poll_until(seen, [&](const Status& s) {
    const Row* r = s.row("Studio");
    if (r != nullptr && r->bytes > 0 && (bytes.empty() || r->bytes != bytes.back())) bytes.push_back(r->bytes);
    return bytes.size() >= 2 && feeding.wait_for(0s) == std::future_status::ready;
  }));
  feeding.get();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end())) << "bytes only rise";
  for (const Status& s : seen) {
    EXPECT_TRUE(s.live);
    ASSERT_EQ(s.rows.size(), 1u);
    if (s.rows[0].bytes > 0) {
      EXPECT_GT(s.rows[0].kbps, 0u) << "a measured interval has a rate";
    }
  }
  expect_stayed_live(seen, "Studio");

  stop_video(key);
  expect_recorded(testing::probe(nginx_->recording(key)), source_->packets(), source_->options().seconds);
}

TEST_F(VideoPublish, RtmpsIsRecordedThroughTheTlsFrontAndACertificateForAnotherNameIsRefused) {
  // A front that shows the stray certificate, made for 127.0.0.1 only,
  // reached as "localhost"; the program trusts the certificate itself.
  RtmpFake stray({FakeScript{}}, FakeTls{authority_->stray_cert_file(), authority_->stray_key_file()},
                 first_address("localhost"));
  const std::string key = "Kt9-secure-Vb27xN";
  const std::string stray_key = "Ks3-stray-Hq56mD";
  ASSERT_NO_FATAL_FAILURE(start_program(
      {{"Secure", nginx_link(true), key}, {"Stray", link("rtmps", "localhost", stray.port()), stray_key}}));
  ASSERT_NO_FATAL_FAILURE(start_video());
  auto feeding = feed(source_->packets());

  std::vector<Status> seen;
  EXPECT_TRUE(poll_until(seen, [&](const Status& s) {
    const Row* r = s.row("Stray");
    return r != nullptr && r->state == "reconnecting" && feeding.wait_for(0s) == std::future_status::ready;
  }));
  feeding.get();
  const Row* refused = seen.back().row("Stray");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->message, std::string("certificate verify failed: ") +
                                  X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH));
  EXPECT_EQ(refused->bytes, 0u);
  expect_stayed_live(seen, "Secure");
  for (const FakeConnection& c : stray.connections()) EXPECT_TRUE(c.messages.empty()) << "nothing went to it";

  stop_video(key);
  expect_recorded(testing::probe(nginx_->recording(key)), source_->packets(), source_->options().seconds);
}

TEST_F(VideoPublish, ADestinationNobodyListensOnRetriesWhileTheOtherIsRecordedWhole) {
  const std::string key = "Kc5-studio-Pm38tL";
  const std::string dead_key = "Kd7-dead-Wn42sF";
  const std::uint16_t closed = unused_port();
  ASSERT_NO_FATAL_FAILURE(
      start_program({{"Dead", link("rtmp", "127.0.0.1", closed), dead_key}, {"Studio", nginx_link(), key}}));
  ASSERT_NO_FATAL_FAILURE(start_video());
  auto feeding = feed(source_->packets());

  std::vector<Status> seen;
  EXPECT_TRUE(poll_until(seen, [&](const Status&) { return feeding.wait_for(0s) == std::future_status::ready; }));
  feeding.get();
  bool retried = false;
  for (const Status& s : seen) {
    const Row* dead = s.row("Dead");
    ASSERT_NE(dead, nullptr);
    if (dead->state == "connecting") continue;
    retried = true;
    EXPECT_EQ(dead->state, "reconnecting");
    EXPECT_TRUE(dead->message.starts_with("Can't connect to 127.0.0.1: ")) << dead->message;
    EXPECT_EQ(dead->bytes, 0u);
  }
  EXPECT_TRUE(retried);
  expect_stayed_live(seen, "Studio");

  stop_video(key);
  expect_recorded(testing::probe(nginx_->recording(key)), source_->packets(), source_->options().seconds);
}

TEST_F(VideoPublish, AStalledDestinationLosesFramesWhileTheProgramAnswersAndTheOtherKeepsItsStream) {
  // Connects and goes live, then reads nothing more: the sender's writes
  // stall once the socket's buffers are full, and its queue fills behind.
  FakeScript stalls;
  stalls.stop_reading_when_live = true;
  auto stalled = std::make_unique<RtmpFake>(std::vector<FakeScript>{stalls});
  const std::string key = "Kg2-studio-Jx64cR";
  const std::string stalled_key = "Kh8-stalled-Tb19vQ";
  ASSERT_NO_FATAL_FAILURE(start_program(
      {{"Stalled", link("rtmp", "127.0.0.1", stalled->port()), stalled_key}, {"Studio", nginx_link(), key}}));
  ASSERT_NO_FATAL_FAILURE(start_video());

  // Far more than the socket buffers and the queue hold, faster than real
  // time; the feed stops a while after the stalled side began to lose.
  std::vector<WirePacket> packets = looped(*source_, 24);
  std::atomic<bool> stop{false};
  std::atomic<bool> feeding_done{false};
  auto feeding = feed(packets, 8.0, &stop);

  // get_status while runs keep coming: how long each answer took.
  std::vector<double> waits;
  auto watching = std::async(std::launch::async, [&] {
    while (!feeding_done.load()) {
      const auto t0 = Clock::now();
      const Reply r = call("get_status");
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      EXPECT_EQ(r.status, 200);
      std::this_thread::sleep_for(50ms);
    }
  });

  std::vector<Status> seen;
  std::optional<Clock::time_point> losing;
  EXPECT_TRUE(poll_until(
      seen,
      [&](const Status& s) {
        const Row* r = s.row("Stalled");
        if (!losing && r != nullptr && r->dropped > 0) losing = Clock::now();
        return (losing && Clock::now() - *losing > 3s) || feeding.wait_for(0s) == std::future_status::ready;
      },
      120s));
  stop = true;
  const std::size_t sent = feeding.get();
  feeding_done = true;
  watching.get();

  ASSERT_TRUE(losing) << "the stalled destination never lost a frame";
  std::uint64_t dropped = 0;
  for (const Status& s : seen) {
    if (const Row* r = s.row("Stalled")) dropped = std::max(dropped, r->dropped);
  }
  EXPECT_GT(dropped, 0u);
  ASSERT_FALSE(waits.empty());
  const double longest = *std::max_element(waits.begin(), waits.end());
  EXPECT_LT(longest, 250.0) << "get_status waited behind the fan-out (" << waits.size() << " calls)";
  expect_stayed_live(seen, "Studio");

  // What the program took in before the feed stopped reached nginx whole.
  stalled.reset();  // its sender sees a dead connection and stops at once
  stop_video(key);
  ASSERT_GT(sent, source_->packets().size()) << "more than one pass went over";
  packets.resize(sent);
  const auto last = std::max_element(packets.begin(), packets.end(), [](const auto& a, const auto& b) {
    return a.timestamp < b.timestamp;
  });
  expect_recorded(testing::probe(nginx_->recording(key)), packets, last->timestamp / 1000.0);
}

TEST_F(VideoPublish, AServerThatQuotesTheKeyInCapitalsOrPercentEncodedShowsNoFormOfItInTheStatus) {
  // Refused as already publishing, in the server's own words; the page
  // shows the status message on the destination's row.
  const std::string key = "zq9Secret/StreamKey77";
  FakeScript echoes;
  echoes.status_level = "error";
  echoes.status_code = "NetStream.Publish.BadName";
  echoes.status_description = "The stream ZQ9SECRET/STREAMKEY77 is already publishing (zq9secret%2fstreamkey77)";
  RtmpFake fake({echoes});
  ASSERT_NO_FATAL_FAILURE(start_program({{"Echo", link("rtmp", "127.0.0.1", fake.port()), key}}));
  ASSERT_NO_FATAL_FAILURE(start_video());

  std::vector<Status> seen;
  ASSERT_TRUE(poll_until(seen, [](const Status& s) {
    const Row* r = s.row("Echo");
    return r != nullptr && r->state == "error";
  }));
  EXPECT_EQ(seen.back().row("Echo")->message,
            "The server refused the stream (NetStream.Publish.BadName: The stream \xE2\x80\xA6 is already "
            "publishing (\xE2\x80\xA6)) \xE2\x80\x94 check the stream key");
  const std::vector<FakeConnection> heard = fake.connections();
  ASSERT_FALSE(heard.empty());
  const FakeMessage& last = heard[0].messages.back();
  ASSERT_EQ(last.name(), "publish");
  EXPECT_EQ(last.values.at(3).text, key) << "the server was given the key as it is";
  const Reply stopped = call("video_stop");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
}

TEST_F(VideoPublish, UnusableLinksAreRefusedByNameWithoutTheirKey) {
  ASSERT_NO_FATAL_FAILURE(start_program({}));
  const struct {
    std::string url;
    std::string key;
    std::string refusal;  // its start, behind "Mine: "
  } cases[] = {
      {"rtmp://127.0.0.1:70000/live/Kb1-port-Rq73", "", "Bad port in the server link"},
      {"rtmp://127.0.0.1:/live", "Kb2-colon-Lw28", "Bad port in the server link"},
      {"ftp://127.0.0.1/live/Kb3-scheme-Ye91", "", "The server link must start with rtmp:// or rtmps://"},
      {"rtmp://:1935/live/Kb4-host-Nd46", "", "The server link has no address"},
      {"rtmp://127.0.0.1/Kb5-nokey-Gs15", "", "Add the stream key"},
      {"rtmp://127.0.0.1", "Kb6-noapp-Vc82", "The server link needs the app part, like "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string key = c.key.empty() ? c.url.substr(c.url.rfind('/') + 1) : c.key;
    {
      std::lock_guard lock(mutex_);
      keys_.push_back(key);
    }
    write_settings({{"Mine", c.url, c.key}});
    const Reply refused = call("video_start", kMeta);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with("Mine: " + c.refusal)) << refused.body;
    EXPECT_EQ(call("video_status").body, kNotLive) << "nothing was started";
  }
}

}  // namespace
}  // namespace vade::video::test
