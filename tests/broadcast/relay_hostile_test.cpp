// The relay against hostile peers on loopback: servers that drip a byte a
// second (over TLS, plain HTTP and for HLS playlists and pieces) must not
// keep a stopped relay's thread or sockets, a piece download has an overall
// limit, an AAC stream with damaged patches plays on without reconnecting,
// and relay_test through the real program leaves no thread or descriptor
// behind a dripping server.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/drip_fake.h"
#include "broadcast/relay/hls_reader.h"
#include "broadcast/relay/relay.h"
#include "broadcast/relay_fake.h"
#include "broadcast/sender_harness.h"
#include "common/files.h"
#include "common/http_peer.h"
#include "common/program.h"

namespace vade::testing {
namespace {

using broadcast::Relay;

constexpr const char* kStoppedText = "The stream stopped — reconnecting…";

// Threads of process `pid` named vorell-relay.
int relay_threads(pid_t pid) {
  int n = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "vorell-relay") ++n;
  }
  return n;
}

// Open descriptors of process `pid`.
int open_descriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// ADTS frames of a tone: AAC-LC, 44.1 kHz, stereo.
std::string make_adts(const TempDir& dir, int seconds) {
  const auto file = dir / "tone.aac";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
                          std::to_string(seconds) + " -ac 2 -ar 44100 -c:a aac -b:a 64k -f adts '" +
                          file.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg could not make " + file.string());
  return read_bytes(file);
}

// Where each ADTS frame starts.
std::vector<std::size_t> adts_frames(const std::string& adts) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + 7 <= adts.size();) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(adts.data() + at);
    if (b[0] != 0xFF || (b[1] & 0xF0) != 0xF0) throw std::runtime_error("not ADTS");
    starts.push_back(at);
    const std::size_t length = (std::size_t{b[3]} & 3) << 11 | std::size_t{b[4]} << 3 | b[5] >> 5;
    at += length;
  }
  return starts;
}

// 64 bytes of noise that hold no frame header, or one false header whose
// length is impossible, the kind a demuxer stumbles over rather than skips.
std::string noise(std::mt19937& random, bool false_header = true) {
  std::string bytes(64, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0x7F);
  if (false_header) {
    const char header[] = {'\xFF', '\xF1', '\x50', '\x80', '\x00', '\x1F', '\xFC'};
    std::copy(std::begin(header), std::end(header), bytes.begin() + 20);
  }
  return bytes;
}

// `adts` with 64 bad bytes every two seconds of sound (86 frames), written
// over the start of a frame or put in between two frames.
std::string damaged(const std::string& adts, bool over) {
  std::mt19937 random(7);
  const std::vector<std::size_t> frames = adts_frames(adts);
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 86; i < frames.size(); i += 86) {
    out += adts.substr(from, frames[i] - from);
    out += noise(random);
    from = over ? frames[i] + 64 : frames[i];
  }
  return out + adts.substr(from);
}

class RelayHostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    mp3_ = new std::string(make_mp3(*dir_, 20));
  }
  static void TearDownTestSuite() {
    delete mp3_;
    delete dir_;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* mp3_ = nullptr;
};

TEST_F(RelayHostile, ARelayEndsWithinThreeSecondsOfItsStopWhateverTheServerDrips) {
  TestAuthority authority;
  setenv("CURL_CA_BUNDLE", authority.ca_file().c_str(), 1);
  FakeDrippingServer tls(authority.cert_file(), authority.key_file());
  FakeDrippingServer plain;
  FakeStreamServer lists;
  const std::string mpeg = FakeDrippingServer::ok_head("audio/mpeg");

  // A header line that never ends.
  tls.set("/head", {"HTTP/1.0 200 OK\r\nX-Padding: ", "p"});
  // Sound at once, then a byte a second.
  tls.set("/stream", {mpeg + *mp3_, "x"});
  tls.set("/list.m3u8", {FakeDrippingServer::ok_head("audio/x-mpegurl") + "#EXTM3U\n", "#"});
  plain.set("/stream", {mpeg + *mp3_, "x"});
  plain.set("/variant.m3u8", {FakeDrippingServer::ok_head("application/vnd.apple.mpegurl"), "#"});
  plain.set("/piece.mp3", {mpeg, "x"});
  const auto m3u8 = [](const std::string& text) {
    return FakeStreamServer::Reply{FakeStreamServer::ok_head({"Content-Type: application/vnd.apple.mpegurl"}), text,
                                   0, false};
  };
  lists.set("/a.mp3", {FakeStreamServer::ok_head({"Content-Type: audio/mpeg"}), *mp3_, 0, false});
  lists.set("/master.m3u8", m3u8("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\n" + plain.link("/variant.m3u8") + "\n"));
  lists.set("/first.m3u8", m3u8("#EXTM3U\n#EXTINF:10,\n" + plain.link("/piece.mp3") + "\n#EXT-X-ENDLIST\n"));
  lists.set("/second.m3u8", m3u8("#EXTM3U\n#EXTINF:20,\n/a.mp3\n#EXTINF:10,\n" + plain.link("/piece.mp3") +
                                 "\n#EXT-X-ENDLIST\n"));

  const struct {
    const char* name;
    std::string link;
    FakeDrippingServer& server;
    const char* target;
    bool on_air;  // the relay plays sound before the drip
  } cases[] = {
      {"https head", tls.link("/head"), tls, "/head", false},
      {"https body after sound", tls.link("/stream"), tls, "/stream", true},
      {"https playlist body", tls.link("/list.m3u8"), tls, "/list.m3u8", false},
      {"HLS variant playlist", lists.link("/master.m3u8"), plain, "/variant.m3u8", false},
      {"HLS first piece", lists.link("/first.m3u8"), plain, "/piece.mp3", false},
      {"HLS piece after sound", lists.link("/second.m3u8"), plain, "/piece.mp3", true},
      {"plain body after sound", plain.link("/stream"), plain, "/stream", true},
  };
  const pid_t self = ::getpid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int threads_before = relay_threads(self);
    const std::size_t dripped_before = c.server.dripped(c.target);
    std::shared_ptr<Relay> relay = broadcast::start_relay(c.link);
    ASSERT_TRUE(wait_until([&] { return c.server.dripped(c.target) >= dripped_before + 2; }, 60s))
        << relay->status();
    EXPECT_EQ(relay->status(), c.on_air ? "On air" : "Connecting…");
    EXPECT_EQ(relay_threads(self), threads_before + 1);

    relay->request_stop();
    EXPECT_TRUE(wait_until([&] { return relay_threads(self) == threads_before && relay.use_count() == 1; }, 3s))
        << "the relay's thread outlived its stop by 3 s";
    // Its socket is closed too: the server sees the hang-up.
    EXPECT_TRUE(wait_until([&] { return c.server.open_connections(c.target) == 0; }, 3s));
  }
  unsetenv("CURL_CA_BUNDLE");
}

TEST_F(RelayHostile, APieceOrPlaylistFetchEndsAtItsOverallLimitOrItsStop) {
  FakeDrippingServer server(200ms);
  server.set("/head", {"HTTP/1.0 200 OK\r\nX-Padding: ", "p"});
  server.set("/body", {FakeDrippingServer::ok_head("video/mp2t"), "G"});
  const struct {
    const char* target;
    bool by_stop;
    const char* failure;
  } cases[] = {
      {"/head", false, "Can't reach that stream"},
      {"/body", false, "The stream stopped"},
      {"/head", true, "Can't reach that stream"},
      {"/body", true, "The stream stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.by_stop ? " stopped" : " over the limit"));
    std::atomic<bool> stop{false};
    broadcast::hls::FetchBounds bounds{&stop, c.by_stop ? 60s : 2s};
    std::thread stopper;
    if (c.by_stop) {
      const std::size_t before = server.dripped(c.target);
      stopper = std::thread([&, before] {
        wait_until([&] { return server.dripped(c.target) >= before + 3 || stop.load(); }, 30s);
        stop = true;
      });
    }
    const auto started = Clock::now();
    std::string failure;
    const auto got = broadcast::hls::fetch_limited(server.link(c.target), broadcast::hls::kPieceLimit, failure, bounds);
    const auto took = Clock::now() - started;
    const bool was_stopped = stop.exchange(true);
    if (stopper.joinable()) stopper.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(failure, c.failure);
    if (c.by_stop) {
      EXPECT_TRUE(was_stopped);
      EXPECT_LT(took, 10s);
    } else {
      // libcurl may end its limit up to a few milliseconds early.
      EXPECT_GE(took, 1900ms);
      EXPECT_LT(took, 10s) << "the 20 s read time-out never fires while bytes drip";
    }
  }
}

// ---- damaged AAC

class RelayDamagedAac : public RelayHostile {
 protected:
  FakeStreamServer server_;
};

TEST_F(RelayDamagedAac, PlaysOnOverBadPatchesWithoutReconnecting) {
  const std::string adts = make_adts(*dir_, 10);
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "written over frames" : "put between frames");
    const std::string target = over ? "/over.aac" : "/between.aac";
    const std::string body = damaged(adts, over);
    ASSERT_GT(body.size(), adts.size() - 64 * 5);
    server_.set(target, {FakeStreamServer::ok_head({"Content-Type: audio/aac"}), body, 0, false});
    std::shared_ptr<Relay> relay = broadcast::start_relay(server_.link(target));
    const std::size_t asked_before = server_.requests().size();
    // The whole stream arrives at once; the connection ends only with it.
    ASSERT_TRUE(wait_until([&] { return relay->status() == kStoppedText; }, 60s)) << relay->status();
    EXPECT_EQ(server_.requests().size(), asked_before + 1) << "it reconnected before the stream ended";
    // Ten seconds of sound less a frame or two around each of four patches.
    EXPECT_GT(relay->buffered_seconds(), 9.5);
    relay->request_stop();
  }
}

TEST_F(RelayDamagedAac, ReconnectsWhenNothingDecodesForFifteenSeconds) {
  // Two seconds of sound, then noise that never decodes, paced so the
  // connection stays open long after: noise with false frame headers the
  // demuxer keeps failing on, and noise with no header at all, which it
  // keeps searching. Both relays run at once.
  const std::string adts = make_adts(*dir_, 2);
  std::mt19937 random(11);
  struct Watched {
    std::string target;
    std::shared_ptr<Relay> relay;
    std::optional<Clock::time_point> gave_up;  // when "stopped" was first seen
    std::optional<Clock::time_point> last_sound;
    std::size_t asked = 0;  // its requests by then
  };
  std::vector<Watched> watched;
  for (const bool false_headers : {true, false}) {
    std::string body = adts;
    while (body.size() < adts.size() + 40 * 8000) body += noise(random, false_headers);
    const std::string target = false_headers ? "/false-headers.aac" : "/no-headers.aac";
    server_.set(target, {FakeStreamServer::ok_head({"Content-Type: audio/aac"}), body, 8000, false});
    watched.push_back({target, broadcast::start_relay(server_.link(target)), {}, {}, 0});
  }
  const auto asked = [&](const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.head.starts_with("GET " + target + " ");
    return n;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        bool all = true;
        for (Watched& w : watched) {
          if (!w.gave_up && w.relay->status() == kStoppedText) {
            w.gave_up = Clock::now();
            w.last_sound = w.relay->last_audio();
            w.asked = asked(w.target);
          }
          all = all && w.gave_up;
        }
        return all;
      },
      90s));
  for (const Watched& w : watched) {
    SCOPED_TRACE(w.target);
    ASSERT_TRUE(w.gave_up) << w.relay->status();
    ASSERT_TRUE(w.last_sound) << "no sound came before the noise";
    EXPECT_GE(seconds_between(*w.last_sound, *w.gave_up), 15.0) << "it gave up before the silence limit";
    EXPECT_LT(seconds_between(*w.last_sound, *w.gave_up), 30.0);
    EXPECT_EQ(w.asked, 1u);
    w.relay->request_stop();
  }
}

// ---- through the program

TEST_F(RelayHostile, RelayTestLeavesNoThreadOrDescriptorBehindADrippingServer) {
  TestAuthority authority;
  HttpPeer good(authority.cert_file(), authority.key_file());
  good.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(*mp3_, "audio/mpeg");
  });
  ASSERT_NO_FATAL_FAILURE(good.start());
  FakeDrippingServer drip(authority.cert_file(), authority.key_file());
  // A head, then a byte a second: never enough to find the sound in.
  drip.set("/stream", {FakeDrippingServer::ok_head("audio/mpeg"), "x"});

  TempDir root;
  Program program(root, {"CURL_CA_BUNDLE=" + authority.ca_file().string()});
  ASSERT_NO_FATAL_FAILURE(program.start());
  const pid_t pid = program.pid();
  const auto body = [](const std::string& url) { return R"({"url":")" + url + "\"}"; };

  // A first relay over TLS, so whatever the TLS library keeps for good is
  // counted in the baseline.
  Reply r = program.call("relay_test", body(good.url("/stream")));
  ASSERT_EQ(r.body, R"("Works! The stream is playing.")");
  ASSERT_TRUE(wait_until([&] { return relay_threads(pid) == 0; }, 30s));
  const int descriptors = open_descriptors(pid);

  // Two at once, as a DJ clicking twice would.
  std::vector<Reply> replies(2);
  std::vector<std::thread> callers;
  for (Reply& reply : replies) {
    callers.emplace_back([&] { reply = program.call("relay_test", body(drip.link("/stream"))); });
  }
  ASSERT_TRUE(wait_until([&] { return drip.open_connections("/stream") == 2; }, 30s));
  EXPECT_EQ(relay_threads(pid), 2);
  for (std::thread& t : callers) t.join();
  for (const Reply& reply : replies) EXPECT_EQ(reply.body, "No sound arrived in 12 seconds. Check the link.");

  EXPECT_TRUE(wait_until([&] { return relay_threads(pid) == 0; }, 3s)) << relay_threads(pid) << " relay threads left";
  EXPECT_TRUE(wait_until([&] { return open_descriptors(pid) <= descriptors; }, 3s))
      << open_descriptors(pid) << " descriptors against " << descriptors;
  EXPECT_TRUE(wait_until([&] { return drip.open_connections("/stream") == 0; }, 3s));
}

}  // namespace
}  // namespace vade::testing
