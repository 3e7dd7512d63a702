// The relay against a loopback stream fake: the request as it arrives, the
// answers it takes and refuses with their texts and times, redirect and
// playlist hops, the relay thread's buffer, titles and reconnection, and
// the relay commands on a mixer without its thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "audio/mixer/mixer.h"
#include "broadcast/relay/relay.h"
#include "broadcast/relay_commands.h"
#include "broadcast/relay_fake.h"
#include "broadcast/relay/relay_stream.h"
#include "broadcast/sender_harness.h"
#include "common/http_peer.h"
#include "json/value.h"
#include "json/writer.h"

namespace vade::testing {
namespace {

using broadcast::open_relay_stream;
using broadcast::Relay;
using broadcast::RelayStream;

// The exact status text a relay shows after its stream ends, compared whole by the waits below.
constexpr const char* kStopped = "The stream stopped — reconnecting…";

// Reads until read returns zero or a negative count, so a read error also ends the text instead of
// looping.
std::string everything(platform::ByteSource& source) {
  std::string out;
  std::uint8_t buf[4096];
  for (long n; (n = source.read(buf, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  // Binding to port zero on loopback makes the system pick a free port. The socket is closed
  // without ever listening, so a connection to that port finds nothing.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// append_escaped quotes the link, so quotes or backslashes in it cannot break the JSON object.
json::Value url_args(const std::string& link) {
  std::string text = "{\"url\":";
  json::append_escaped(text, link);
  return json::parse(text + "}");
}

// The 20-second MP3 is made once for the whole suite, while every test gets a fresh
// FakeStreamServer with no replies and no logged requests.
class RelayClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    mp3_ = new std::string(make_mp3(*dir_, 20));
  }
  static void TearDownTestSuite() {
    delete mp3_;
    delete dir_;
  }

  // An ICY answer of the 20 s tone with a title block every `metaint` bytes.
  FakeStreamServer::Reply icy_stream(std::size_t metaint, const std::vector<std::string>& titles) const {
    // The status line is "ICY 200 OK" rather than HTTP, the body is unpaced, and the metaint
    // header matches the interval used to interleave the title blocks.
    return {FakeStreamServer::ok_head({"Content-Type: audio/mpeg", "icy-metaint:" + std::to_string(metaint)},
                                      "ICY 200 OK"),
            with_icy(*mp3_, metaint, titles), 0, false};
  }

  // Turns either outcome into one string, so success and each refusal can be checked with a single
  // EXPECT_EQ; hops is the count the open starts from.
  std::string failure_of(const std::string& link, unsigned hops = 0) {
    auto got = open_relay_stream(link, hops);
    if (auto* s = std::get_if<std::string>(&got)) return *s;
    return "(opened)";
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* mp3_ = nullptr;
  FakeStreamServer server_;
};

TEST_F(RelayClient, SendsTheRequestAndReadsTheBodyAfterTheHead) {
  server_.set("/vade", {FakeStreamServer::ok_head({"Content-Type: audio/mpeg"}), "body bytes", 0, false});
  // The "#vorell=" fragment stays out of the request: the head below asks for /vade only.
  auto got = open_relay_stream(server_.link("/vade") + "#vorell=Zembo FM|30", 0);
  ASSERT_TRUE(std::holds_alternative<RelayStream>(got)) << std::get<std::string>(got);
  RelayStream& stream = std::get<RelayStream>(got);
  EXPECT_EQ(stream.content_type, "audio/mpeg");
  EXPECT_EQ(stream.metaint, 0u);
  EXPECT_EQ(everything(*stream.reader), "body bytes");
  ASSERT_EQ(server_.requests().size(), 1u);
  // The whole request head is compared byte for byte, including the Icy-MetaData request and the
  // closing empty line.
  EXPECT_EQ(server_.requests()[0].head,
            "GET /vade HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: VORELL-Vade\r\nIcy-MetaData: 1\r\n"
            "Accept: */*\r\nConnection: close\r\n\r\n");

  // Outside text in the path is encoded, so it cannot end the request line.
  server_.set("/a%20b%0D%0AX:%201", {FakeStreamServer::ok_head({}), "x", 0, false});
  // The server's target is the percent-encoded form, so this only opens if the space, CR and LF
  // were encoded.
  auto encoded = open_relay_stream(server_.link("/a b\r\nX: 1"), 0);
  ASSERT_TRUE(std::holds_alternative<RelayStream>(encoded)) << std::get<std::string>(encoded);
  // A reply head with no Content-Type header gives an empty content type.
  EXPECT_EQ(std::get<RelayStream>(encoded).content_type, "");
  // Only the request line is compared, cut at its first CR LF.
  EXPECT_EQ(server_.requests()[1].head.substr(0, server_.requests()[1].head.find("\r\n")),
            "GET /a%20b%0D%0AX:%201 HTTP/1.0");
}

TEST_F(RelayClient, TakesAnIcyStatusLineAndItsMetadataInterval) {
  server_.set("/sc", icy_stream(16000, {"Artist - Song"}));
  auto got = open_relay_stream(server_.link("/sc"), 0);
  ASSERT_TRUE(std::holds_alternative<RelayStream>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<RelayStream>(got).metaint, 16000u);
  EXPECT_EQ(std::get<RelayStream>(got).content_type, "audio/mpeg");

  // A metaint that is no number is none.
  server_.set("/odd", {FakeStreamServer::ok_head({"ICY-METAINT: 12k"}), "x", 0, false});
  // "12k" is not a whole number, so the stream is still opened but without metadata.
  got = open_relay_stream(server_.link("/odd"), 0);
  ASSERT_TRUE(std::holds_alternative<RelayStream>(got));
  EXPECT_EQ(std::get<RelayStream>(got).metaint, 0u);
}

TEST_F(RelayClient, RefusalsWithTheirTextsAtOnce) {
  std::string padding;
  while (padding.size() <= 64 * 1024) padding += "X-Padding: " + std::string(100, 'p') + "\r\n";
  const struct {
    const char* target;
    std::string head;
    std::string body;
    const char* failure;
  } cases[] = {
      {"/garbage", "garbage\r\n\r\n", "", "That link is not a stream"},
      {"/noword", "HTTP/1.0\r\n\r\n", "", "That link is not a stream"},
      {"/toobig", "HTTP/1.0 65536 Big\r\n\r\n", "", "That link is not a stream"},
      {"/huge", "HTTP/1.0 200 OK\r\n" + padding + "\r\n", "", "That link is not a stream"},
      {"/nothing", "", "", "No answer from that server"},
      {"/missing", "HTTP/1.0 404 Not Found\r\n\r\n", "", "The server answered 404"},
      {"/icyerror", "ICY 401 Service Unavailable\r\n\r\n", "", "The server answered 401"},
      {"/nowhere", "HTTP/1.1 302 Found\r\nLocation:   \r\n\r\n", "", "The server moved the stream without saying where"},
      {"/ftp", FakeStreamServer::moved_head("ftp://127.0.0.1/x"), "", "The link must start with http:// or https://"},
      {"/empty.pls", FakeStreamServer::ok_head({}), "[playlist]\nTitle1=Zembo\nNumberOfEntries=1\n",
       "That playlist link has no stream in it"},
  };
  // Every refusal must come back in under a second, without waiting for a time-out.
  for (const auto& c : cases) {
    server_.set(c.target, {c.head, c.body, 0, false});
    const auto start = Clock::now();
    EXPECT_EQ(failure_of(server_.link(c.target)), c.failure) << c.target;
    EXPECT_LT(seconds_between(start, Clock::now()), 1.0) << c.target;
  }

  const auto start = Clock::now();
  // Names under .invalid never resolve, so this fails at the lookup.
  EXPECT_EQ(failure_of("http://no-such-host.invalid/vade"), "Can't find that server");
  EXPECT_EQ(failure_of("http://127.0.0.1:" + std::to_string(closed_port()) + "/"), "Can't connect to that server");
  // Starting at five hops fails before any request is sent, which is why the request count below
  // still equals the number of table cases.
  EXPECT_EQ(failure_of(server_.link("/garbage"), 5), "Too many redirects");
  EXPECT_LT(seconds_between(start, Clock::now()), 2.0);
  // One request per table case: the lookup, connect and hop failures never reach this server.
  EXPECT_EQ(server_.requests().size(), std::size(cases));
}

TEST_F(RelayClient, FourHopsSucceedTheFifthFails) {
  // Chain n: /c<n>/0 moves to 1, ..., n answers. Relative, rooted and whole
  // links take turns.
  for (int n = 1; n <= 6; ++n) {
    // A separate directory for each n keeps the chains from sharing targets.
    const std::string dir = "/c" + std::to_string(n) + "/";
    for (int i = 0; i < n; ++i) {
      const std::string next = std::to_string(i + 1);
      // Hop i alternates three forms: "1" relative to /cN/0, "/cN/2" rooted, and a whole link. For
      // example, n = 4 goes relative, rooted, whole, relative.
      const std::string location = i % 3 == 0 ? next : i % 3 == 1 ? dir + next : server_.link(dir + next);
      server_.set(dir + std::to_string(i), {FakeStreamServer::moved_head(location), "", 0, false});
    }
    server_.set(dir + std::to_string(n), {FakeStreamServer::ok_head({"Content-Type: audio/mpeg"}), "end", 0, false});
    auto got = open_relay_stream(server_.link(dir + "0"), 0);
    // n redirects use n hops, so chains of up to four open, and five or six end with the hop
    // failure.
    if (n <= 4) {
      ASSERT_TRUE(std::holds_alternative<RelayStream>(got)) << n << ": " << std::get<std::string>(got);
      EXPECT_EQ(everything(*std::get<RelayStream>(got).reader), "end");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << n;
      EXPECT_EQ(std::get<std::string>(got), "Too many redirects") << n;
    }
  }
}

TEST_F(RelayClient, ARedirectToAPlaylistCountsTwoHops) {
  server_.set("/stream", {FakeStreamServer::ok_head({"Content-Type: audio/aacp"}), "aac", 0, false});
  const std::string pls = "[playlist]\r\nNumberOfEntries=1\r\nFile1=" + server_.link("/stream") + "\r\n";
  server_.set("/list.pls", {FakeStreamServer::ok_head({"Content-Type: text/plain"}), pls, 0, false});
  // The content type alone marks a playlist too.
  server_.set("/list", {FakeStreamServer::ok_head({"Content-Type: audio/x-mpegurl"}),
                        "#EXTM3U\n" + server_.link("/stream") + "\n", 0, false});
  // Each chain makes the given number of redirects and then fetches a playlist, which counts as
  // one more hop. Three redirects make four hops and open; four make five and fail.
  for (int redirects = 1; redirects <= 4; ++redirects) {
    for (const char* list : {"/list.pls", "/list"}) {
      const std::string dir = "/p" + std::to_string(redirects) + list + "/";
      for (int i = 0; i < redirects; ++i) {
        // The last redirect names the playlist by a rooted path.
        const std::string next = i + 1 == redirects ? std::string(list) : dir + std::to_string(i + 1);
        server_.set(dir + std::to_string(i), {FakeStreamServer::moved_head(next), "", 0, false});
      }
      auto got = open_relay_stream(server_.link(dir + "0"), 0);
      if (redirects + 1 <= 4) {
        ASSERT_TRUE(std::holds_alternative<RelayStream>(got)) << redirects << list << std::get<std::string>(got);
        EXPECT_EQ(std::get<RelayStream>(got).content_type, "audio/aacp");
      } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_EQ(std::get<std::string>(got), "Too many redirects");
      }
    }
  }
}

// ---- https through the HTTP client

class RelayHttps : public RelayClient {
 protected:
  // Points the HTTP client at the test authority's CA file for this test only; TearDown removes
  // it.
  void SetUp() override { setenv("CURL_CA_BUNDLE", authority_.ca_file().c_str(), 1); }
  void TearDown() override { unsetenv("CURL_CA_BUNDLE"); }

  TestAuthority authority_;
};

TEST_F(RelayHttps, OpensTheStreamAndCountsTheClientsRedirects) {
  HttpPeer tls(authority_.cert_file(), authority_.key_file());
  std::string icy_asked;
  // Records the Icy-MetaData value the client sent, so the TLS path can be checked to ask for
  // metadata as well.
  tls.server().Get("/stream", [&](const httplib::Request& req, httplib::Response& res) {
    icy_asked = req.get_header_value("Icy-MetaData");
    res.set_header("icy-metaint", "16000");
    res.set_content("tls body", "audio/mpeg");
  });
  tls.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // /r<n>/<i> moves to /r<n>/<i + 1>; /r<n>/<n> moves to the plain fake's
  // chain of the same kind, whose end answers.
  tls.server().Get(R"(/r(\d)/(\d))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    const int i = std::stoi(req.matches[2]);
    // At i == n the redirect leaves TLS for the plain fake's /end, so every chain has one more hop
    // than n.
    res.set_redirect(i < n ? "/r" + std::to_string(n) + "/" + std::to_string(i + 1)
                           : server_.link("/end"));
  });
  ASSERT_NO_FATAL_FAILURE(tls.start());
  server_.set("/end", {FakeStreamServer::ok_head({"Content-Type: audio/ogg"}), "ogg", 0, false});

  auto got = open_relay_stream(tls.url("/stream") + "#vorell=Tls FM|5", 0);
  ASSERT_TRUE(std::holds_alternative<RelayStream>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<RelayStream>(got).content_type, "audio/mpeg");
  EXPECT_EQ(std::get<RelayStream>(got).metaint, 16000u);
  EXPECT_EQ(everything(*std::get<RelayStream>(got).reader), "tls body");
  EXPECT_EQ(icy_asked, "1");

  EXPECT_EQ(failure_of(tls.url("/missing")), "The server answered 404");
  // /r<n>/0 takes n redirects on the TLS side and one more to the fake.
  for (int n = 0; n <= 5; ++n) {
    got = open_relay_stream(tls.url("/r" + std::to_string(n) + "/0"), 0);
    if (n + 1 <= 4) {
      ASSERT_TRUE(std::holds_alternative<RelayStream>(got)) << n << ": " << std::get<std::string>(got);
      EXPECT_EQ(std::get<RelayStream>(got).content_type, "audio/ogg");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << n;
      EXPECT_EQ(std::get<std::string>(got), "Too many redirects") << n;
    }
  }
  // A plain link that moves to the TLS side counts its hop as well.
  server_.set("/to-tls", {FakeStreamServer::moved_head(tls.url("/r3/0")), "", 0, false});
  EXPECT_EQ(failure_of(server_.link("/to-tls")), "Too many redirects");
  server_.set("/to-tls", {FakeStreamServer::moved_head(tls.url("/r2/0")), "", 0, false});
  EXPECT_EQ(failure_of(server_.link("/to-tls")), "(opened)");

  // Certificates are always checked.
  HttpPeer stray(authority_.stray_cert_file(), authority_.stray_key_file());
  stray.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "audio/mpeg");
  });
  ASSERT_NO_FATAL_FAILURE(stray.start());
  EXPECT_EQ(failure_of(stray.url("/stream")), "Can't reach that stream");
}

TEST_F(RelayClient, AnHlsLinkPlaysThroughTheRelay) {
  // Splitting the MP3 across two pieces checks that the reader joins the pieces into the original
  // bytes.
  const std::string half = mp3_->substr(0, mp3_->size() / 2);
  server_.set("/a.mp3", {FakeStreamServer::ok_head({"Content-Type: audio/mpeg"}), half, 0, false});
  server_.set("/b.mp3", {FakeStreamServer::ok_head({"Content-Type: audio/mpeg"}), mp3_->substr(half.size()), 0, false});
  server_.set("/live/index.m3u8",
              {FakeStreamServer::ok_head({"Content-Type: application/vnd.apple.mpegurl"}),
               "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n/a.mp3\n#EXTINF:10,\n/b.mp3\n#EXT-X-ENDLIST\n", 0,
               false});
  auto got = open_relay_stream(server_.link("/live/index.m3u8"), 0);
  ASSERT_TRUE(std::holds_alternative<RelayStream>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<RelayStream>(got).content_type, "audio/mpeg");
  EXPECT_EQ(std::get<RelayStream>(got).metaint, 0u);
  EXPECT_EQ(everything(*std::get<RelayStream>(got).reader), *mp3_);

  // The same playlist through a relay thread must fill at least ten seconds of buffer.
  std::shared_ptr<Relay> relay = broadcast::start_relay(server_.link("/live/index.m3u8"));
  EXPECT_TRUE(wait_until([&] { return relay->buffered_seconds() >= 10.0; }, 30s)) << relay->status();
  relay->request_stop();
}

// ---- the relay thread

bool wait_status(const Relay& relay, const std::string& status, Clock::duration limit) {
  // Polls until the status matches exactly; false means the limit ran out.
  return wait_until([&] { return relay.status() == status; }, limit);
}

TEST_F(RelayClient, RelayBuffersTenSecondsTakesTitlesAndReconnectsAfterThree) {
  // The 20 s come at two and a half times their pace: the relay stays on
  // air for the eight seconds they take, and nobody drains.
  FakeStreamServer::Reply fast = icy_stream(16000, {"Artist - Song"});
  // 40000 bytes per second is two and a half times 16000, so the 20 s body arrives in about eight
  // seconds.
  fast.bytes_per_second = 40000;
  server_.set("/sc", fast);
  // The spaces around the link are trimmed, while the fragment is kept.
  std::shared_ptr<Relay> relay = broadcast::start_relay("  " + server_.link("/sc") + "#vorell=Zembo|30 ");
  EXPECT_EQ(relay->link, server_.link("/sc") + "#vorell=Zembo|30");
  ASSERT_TRUE(wait_status(*relay, "On air", 30s)) << relay->status();
  // The 20-second tone decodes at 44100 frames per second.
  EXPECT_EQ(relay->rate.load(), 44100u);

  // Ten of the twenty seconds stay.
  ASSERT_TRUE(wait_status(*relay, kStopped, 60s)) << relay->status();
  // The stream's end came right after its last sound.
  const std::optional<Clock::time_point> ended = relay->last_audio();
  ASSERT_TRUE(ended.has_value());
  // From now on the stream comes in real time, so it stays on air.
  FakeStreamServer::Reply paced = icy_stream(16000, {"Artist - Song"});
  paced.bytes_per_second = 16000;
  server_.set("/sc", paced);
  // 441000 frames is ten seconds at 44100 Hz, the buffer's cap; the other ten seconds of the tone
  // were not kept.
  EXPECT_EQ(relay->frames.size(), 441000u);
  EXPECT_DOUBLE_EQ(relay->buffered_seconds(), 10.0);
  EXPECT_EQ(relay->title(), "Artist - Song");

  ASSERT_TRUE(wait_status(*relay, "On air", 30s)) << relay->status();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request comes about three seconds after the last sound, within half a second.
  EXPECT_NEAR(seconds_between(*ended, requests[1].at), 3.0, 0.5);
  // Since nothing was read, a full buffer stays at its cap through the reconnect.
  EXPECT_EQ(relay->frames.size(), 441000u);

  // Draining makes room again.
  std::vector<Relay::Frame> out(44100);
  EXPECT_EQ(relay->read(out), 44100u);
  // The live stream refills the second that was read, back up to the cap.
  EXPECT_TRUE(wait_until([&] { return relay->frames.size() == 441000u; }, 30s));

  // The thread lets go of its reference soon after the stop.
  relay->request_stop();
  // A use count of one means only this test still holds the relay, so the thread has released its
  // shared_ptr.
  EXPECT_TRUE(wait_until([&] { return relay.use_count() == 1; }, 2s));
}

TEST_F(RelayClient, RelayStatusShowsWhyItHasNoSound) {
  // 50000 bytes of 'n' have no frames to decode, so the failure text is followed by a detail,
  // which is why only the start is matched.
  server_.set("/noise", {FakeStreamServer::ok_head({"Content-Type: audio/mpeg"}), std::string(50000, 'n'), 0, false});
  const struct {
    std::string link;
    std::string status_start;
  } cases[] = {
      {"http://no-such-host.invalid/", "Can't find that server"},
      {server_.link("/missing"), "The server answered 404"},
      {server_.link("/noise"), "Can't play that stream: "},
      {"rtmp://127.0.0.1/", "The link must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Relay> relay = broadcast::start_relay(c.link);
    EXPECT_TRUE(wait_until([&] { return relay->status().starts_with(c.status_start); }, 30s))
        << c.link << ": " << relay->status();
    // None of the failing links buffers any sound or records a last sound time.
    EXPECT_EQ(relay->buffered_seconds(), 0.0);
    EXPECT_EQ(relay->last_audio(), std::nullopt);
    relay->request_stop();
  }
}

// ---- the commands

TEST_F(RelayClient, RelayTestAnswersWithTheTitleOrTheFailure) {
  // The title arrives a quarter second into the sound.
  server_.set("/titled", icy_stream(4000, {"Zembo - Kanda"}));
  server_.set("/plain", {FakeStreamServer::ok_head({"Content-Type: audio/mpeg"}), *mp3_, 0, false});
  // A silent reply reads the request and never answers.
  server_.set("/silent", {"", "", 0, true});
  Handlers handlers;
  // relay_test is registered here without a mixer.
  broadcast::register_relay_commands(handlers, nullptr);
  const auto call = [&](const std::string& link) {
    return handlers.call("relay_test", url_args(link));
  };

  json::Answer a = call(server_.link("/titled"));
  EXPECT_EQ(a.body, R"("Works! Playing now: Zembo - Kanda")");
  // A title's control characters never reach the sentence.
  server_.set("/escapes", icy_stream(4000, {std::string("41\a\x1b[31m\0Zembo", 14)}));
  a = call(server_.link("/escapes"));
  EXPECT_EQ(a.body, R"("Works! Playing now: 41[31mZembo")");
  a = call(server_.link("/plain"));
  EXPECT_EQ(a.body, R"("Works! The stream is playing.")");

  // A failure counts after two seconds, not twelve.
  auto start = Clock::now();
  a = call("http://no-such-host.invalid:8000/vade");
  EXPECT_EQ(a.kind, json::Answer::Kind::error);
  EXPECT_EQ(a.body, "Can't find that server");
  EXPECT_GT(seconds_between(start, Clock::now()), 2.0);
  EXPECT_LT(seconds_between(start, Clock::now()), 2.6);

  // A server that never answers leaves the relay connecting.
  start = Clock::now();
  a = call(server_.link("/silent"));
  EXPECT_EQ(a.body, "No sound arrived in 12 seconds. Check the link.");
  // A server that never answers is reported after 12 seconds, within 0.4 s.
  EXPECT_NEAR(seconds_between(start, Clock::now()), 12.0, 0.4);
}

TEST_F(RelayClient, RelayListenFillsThePreviewAndStopEmptiesIt) {
  server_.set("/one", icy_stream(4000, {"Zembo - Kanda"}));
  server_.set("/two", {FakeStreamServer::ok_head({"Content-Type: audio/mpeg"}), *mp3_, 0, false});
  // The mixer runs at 48000 Hz, while the preview deck below keeps the stream's own 44100 Hz rate.
  std::shared_ptr<audio::Mixer> mixer = audio::new_mixer(48000);
  Handlers handlers;
  broadcast::register_relay_commands(handlers, mixer);
  const auto listen = [&](const std::string& link) {
    return handlers.call("relay_listen", url_args(link));
  };

  auto start = audio::MixerClock::now();
  json::Answer a = listen(server_.link("/one"));
  EXPECT_EQ(a.body, R"("Works! Now playing: Zembo - Kanda — in your speakers for 15 seconds (not on air).")");
  std::shared_ptr<audio::StreamSource> first;
  {
    // The preview lock is held only inside this block, so it is released before the next command.
    auto preview = mixer->preview.lock();
    ASSERT_TRUE(preview->deck.relay);
    first = preview->deck.relay;
    ASSERT_TRUE(preview->deck.meta.has_value());
    // The deck's path is "relay:" plus the link as given.
    EXPECT_EQ(preview->deck.meta->path, "relay:" + server_.link("/one"));
    EXPECT_EQ(preview->deck.meta->title, "Preview");
    EXPECT_EQ(preview->deck.meta->album, "📡 Relay · Preview");
    EXPECT_TRUE(preview->deck.playing);
    EXPECT_EQ(preview->deck.volume, 1.0f);
    EXPECT_EQ(preview->deck.source_rate, 44100.0);
    ASSERT_TRUE(preview->deadline.has_value());
    // The preview ends about 15 seconds after the listen, counted on the mixer clock.
    EXPECT_NEAR(std::chrono::duration<double>(*preview->deadline - start).count(), 15.0, 1.0);
  }

  // A second listen stops the first and counts its 15 s afresh.
  start = audio::MixerClock::now();
  a = listen(server_.link("/two"));
  EXPECT_EQ(a.body, R"("Works! Playing in your speakers for 15 seconds (not on air).")");
  // The first relay's stop flag is set by the second listen.
  EXPECT_TRUE(dynamic_cast<Relay&>(*first).stop.load());
  std::shared_ptr<audio::StreamSource> second;
  {
    auto preview = mixer->preview.lock();
    second = preview->deck.relay;
    ASSERT_TRUE(second);
    // The new deck holds a different relay object.
    EXPECT_NE(second, first);
    EXPECT_NEAR(std::chrono::duration<double>(*preview->deadline - start).count(), 15.0, 1.0);
  }

  // Stopping answers null and clears the deck, its metadata, playback and deadline.
  EXPECT_EQ(handlers.call("relay_listen_stop", json::parse("{}")).body, "null");
  EXPECT_TRUE(dynamic_cast<Relay&>(*second).stop.load());
  {
    auto preview = mixer->preview.lock();
    EXPECT_FALSE(preview->deck.relay);
    EXPECT_FALSE(preview->deck.meta.has_value());
    EXPECT_FALSE(preview->deck.playing);
    EXPECT_FALSE(preview->deadline.has_value());
  }
  // A second stop with nothing playing also answers null.
  EXPECT_EQ(handlers.call("relay_listen_stop", json::parse("{}")).body, "null");

  // A failed listen leaves the preview alone.
  start = audio::MixerClock::now();
  a = listen("http://no-such-host.invalid/");
  EXPECT_EQ(a.body, "Can't find that server");
  // After the failed listen, the deck still has no relay.
  EXPECT_FALSE(mixer->preview.lock()->deck.relay);
}

}  // namespace
}  // namespace vade::testing
