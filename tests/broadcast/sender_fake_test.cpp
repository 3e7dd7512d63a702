// The Shoutcast version 2 log-in, statistics and title updates against a
// fake Shoutcast version 2 server (no real one is packaged), and the
// reconnect timing seen from the server's side.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "broadcast/fake_servers.h"
#include "broadcast/stream/listener_stats.h"
#include "broadcast/sender_harness.h"
#include "broadcast/stream/stream_titles.h"
#include "json/value.h"
#include "platform/state_file.h"

namespace vade::testing {
namespace {

using settings::ServerSettings;
using settings::ServerType;

class ShoutcastTwo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    mp3_ = new std::string(make_mp3(*dir_, 5));
  }
  static void TearDownTestSuite() {
    delete mp3_;
    delete dir_;
  }

  static ServerSettings server(std::uint16_t port, std::uint32_t sid) {
    ServerSettings s;
    s.server_type = ServerType::shoutcast2;
    s.host = "127.0.0.1";
    s.port = port;
    s.password = "pw";
    s.sid = sid;
    s.mount = "/ignored";
    s.station_name = "Fake\nFM ";
    s.genre = "Zembo";
    s.url = "http://example.com/";
    s.is_public = false;
    return s;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* mp3_ = nullptr;
};

TEST_F(ShoutcastTwo, LogsInWithStreamIdAndSendsHeadersThenFrames) {
  const struct {
    std::uint32_t sid;
    std::string line;
  } cases[] = {{1, "pw"}, {3, "pw:#3"}};
  for (const auto& c : cases) {
    FakeShoutcast2 fake(c.line);
    Output out(server(fake.port(), c.sid), *mp3_, 130, 2);
    ASSERT_TRUE(out.wait_state("vade", 5s)) << out.status().message;
    ASSERT_TRUE(wait_until([&] { return fake.sources().at(0).audio.size() > 4000; }, 5s));

    const auto sources = fake.sources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].password_line, c.line + "\r\n");
    EXPECT_EQ(sources[0].headers,
              (std::vector<std::string>{"content-type:audio/mpeg", "icy-name:Fake FM",
                                        "icy-genre:Zembo", "icy-url:http://example.com/",
                                        "icy-pub:0", "icy-br:130"}));
    // The audio starts with an MPEG frame header, exactly the fed bytes.
    const std::string& audio = sources[0].audio;
    EXPECT_EQ(audio.substr(0, 1600), mp3_->substr(0, 1600));
    EXPECT_EQ(static_cast<unsigned char>(audio[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(audio[1]) & 0xE0, 0xE0);

    const StreamStatus s = out.status();
    EXPECT_EQ(s.message, "");
    EXPECT_TRUE(s.vade_since.has_value());
    EXPECT_GE(s.bytes_sent, 1600u);
    EXPECT_EQ(s.reconnects, 0u);
    out.stop();
    EXPECT_EQ(out.status().state, "idle");
    EXPECT_EQ(out.status().vade_since, std::nullopt);
  }
}

TEST_F(ShoutcastTwo, RefusalsGiveTheirTexts) {
  const struct {
    std::string refusal;
    std::string message;
  } cases[] = {
      {"Invalid Password\r\n", "Wrong password (or stream ID)"},
      {"  Stream ID in use \r\nmore\r\n", "Server refused: Stream ID in use"},
      // Control characters never reach the message, and a long line is cut
      // at 200 characters.
      {std::string("Bad\x07 \x1b[2Jthing\0", 16) + std::string(1100, 'x') + "\r\n",
       "Server refused: Bad [2Jthing" + std::string(200 - 12, 'x')},
      {"\x1b]0;\xC2\x9B\xE2\x80\x94 busy\t\r\n", "Server refused: ]0;\xE2\x80\x94 busy"},
  };
  for (const auto& c : cases) {
    FakeShoutcast2 fake("not-pw", c.refusal);
    Output out(server(fake.port(), 1), *mp3_);
    ASSERT_TRUE(wait_until([&] { return out.status().message == c.message; }, 5s))
        << out.status().message;
    EXPECT_EQ(out.status().state, "connecting");
    EXPECT_EQ(out.status().bytes_sent, 0u);
  }
}

TEST_F(ShoutcastTwo, FailedLogInsAreRetriedAfterTwoThreeAndFiveSeconds) {
  FakeShoutcast2 fake("not-pw");
  fake.set_page("/stats?sid=1&json=1", "HTTP/1.0 200 OK", R"({"currentlisteners":1})");
  Output out(server(fake.port(), 1), *mp3_);
  ASSERT_TRUE(wait_until([&] { return fake.sources().size() >= 4; }, 14s));
  const auto sources = fake.sources();
  const double gaps[] = {2, 3, 5};
  for (int i = 0; i < 3; ++i) {
    const double gap = seconds_between(sources[i].accepted_at, sources[i + 1].accepted_at);
    EXPECT_NEAR(gap, gaps[i], 0.5) << "wait " << i;
  }
  // Never live, so the statistics were never asked for.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(out.status().listeners, std::nullopt);
}

TEST_F(ShoutcastTwo, AServerThatStopsReadingIsALostConnectionAndIsReconnected) {
  FakeShoutcast2 fake("pw");
  fake.stop_reading_sources();
  Output out(server(fake.port(), 1), *mp3_);
  ASSERT_TRUE(out.wait_state("vade", 5s)) << out.status().message;
  const auto live_at = Clock::now();
  // The server's buffers fill within seconds; 15 s after its last taken
  // byte the output is down.
  ASSERT_TRUE(wait_until([&] { return out.status().state != "vade"; }, 40s))
      << "still live, " << out.status().bytes_sent << " bytes sent";
  const double took = seconds_between(live_at, Clock::now());
  StreamStatus s = out.status();
  EXPECT_EQ(s.message, "Connection lost (" + platform::os_error_text(ETIMEDOUT) + ")");
  EXPECT_EQ(s.state, "reconnecting");
  EXPECT_EQ(s.vade_since, std::nullopt);
  EXPECT_GT(took, 15.0);
  EXPECT_LT(took, 40.0);
  std::printf("left \"vade\" %.1f s after going live\n", took);

  // And logs in again as usual.
  ASSERT_TRUE(wait_until([&] { return out.status().reconnects == 1u; }, 10s))
      << out.status().message;
  s = out.status();
  EXPECT_EQ(s.state, "vade");
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(fake.sources().size(), 2u);
}

TEST_F(ShoutcastTwo, EveryStatusReadDuringReconnectsIsOneWholeState) {
  FakeShoutcast2 fake("pw");
  // About 4 s of audio per connection: long enough for a listener poll.
  fake.hang_up_sources_after(64000);
  fake.set_page("/stats?sid=1&json=1", "HTTP/1.0 200 OK", R"({"currentlisteners":5})");
  Output out(server(fake.port(), 1), *mp3_);

  // Reads as fast as they come while the output goes live, loses the
  // server and comes back, again and again.
  std::vector<std::string> wrong;
  StreamStatus last;
  std::size_t reads = 0;
  bool counted = false;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until && (last.reconnects < 3 || !counted)) {
    const StreamStatus s = out.status();
    ++reads;
    counted = counted || s.listeners.has_value();
    const bool live = s.state == "vade";
    auto fault = [&](const char* what) {
      if (wrong.size() < 5) {
        wrong.push_back(std::string(what) + ": state " + s.state + ", message \"" + s.message +
                        "\", reconnects " + std::to_string(s.reconnects));
      }
    };
    if (live && !s.message.empty()) fault("live with a message");
    if (live != s.vade_since.has_value()) fault("live time without being live");
    if (!live && (s.listeners || s.listeners_peak || s.listeners_max)) fault("stale listeners");
    if (s.message.starts_with("Connection lost") && s.state != "reconnecting") {
      fault("connection lost but not reconnecting");
    }
    if (s.reconnects < last.reconnects || s.bytes_sent < last.bytes_sent) fault("went back");
    last = s;
  }
  EXPECT_GE(last.reconnects, 3u) << reads << " reads";
  EXPECT_TRUE(counted) << "the listener counts were never written";
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST_F(ShoutcastTwo, ListenerCountsFromTheStatisticsJson) {
  FakeShoutcast2 fake("pw:#3");
  fake.set_page("/stats?sid=3&json=1", "HTTP/1.0 200 OK",
                R"({"currentlisteners":"7","peaklisteners":9,"maxlisteners":100})");
  Output out(server(fake.port(), 3), *mp3_);
  ASSERT_TRUE(wait_until([&] { return out.status().listeners.has_value(); }, 8s));
  const StreamStatus s = out.status();
  EXPECT_EQ(s.listeners, 7u);
  EXPECT_EQ(s.listeners_peak, 9u);
  EXPECT_EQ(s.listeners_max, 100u);
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0], "GET /stats?sid=3&json=1 HTTP/1.0\r\nHost: 127.0.0.1:" +
                             std::to_string(fake.port()) +
                             "\r\nUser-Agent: Mozilla/5.0 (VORELL Vade)\r\nConnection: close\r\n\r\n");
}

TEST_F(ShoutcastTwo, SevenHtmlWhenTheJsonCountIsRefused) {
  FakeShoutcast2 fake("pw");
  fake.set_page("/stats?sid=1&json=1", "HTTP/1.0 200 OK", R"({"currentlisteners":-1})");
  fake.set_page("/7.html?sid=1", "HTTP/1.0 200 OK",
                "<html><body>12,1,40,100,9,128,Some Song</body></html>");
  ServerSettings s = server(fake.port(), 1);
  EXPECT_EQ(broadcast::read_listener_counts(s), (broadcast::ListenerCounts{12, 40, 100}));

  // A page the server refuses gives no counts.
  fake.set_page("/7.html?sid=1", "HTTP/1.0 404 Not Found", "<body>1</body>");
  EXPECT_EQ(broadcast::read_listener_counts(s), std::nullopt);
  auto page = broadcast::fetch_stats_page(s, "/7.html?sid=1");
  EXPECT_EQ(page.failure, "HTTP/1.0 404 Not Found");
}

TEST_F(ShoutcastTwo, TitleUpdatesAndTheirFailures) {
  FakeShoutcast2 main("pw");
  FakeShoutcast2 backup("pw");
  const std::string target = "/admin.cgi?sid=1&pass=pw&mode=updinfo&song=Artist%20%26%20Title";
  main.set_page(target, "HTTP/1.0 200 OK", "");
  backup.set_page(target, "HTTP/1.0 401 Unauthorized", "");

  std::vector<broadcast::TitleTarget> targets{{"Main", server(main.port(), 1)}};
  EXPECT_EQ(broadcast::send_title_task("Artist & Title", targets, false), std::nullopt);
  EXPECT_EQ(main.requests().back(),
            "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(main.port()) +
                "\r\nUser-Agent: Mozilla/5.0 (VORELL Vade)\r\n\r\n");

  targets.push_back({"Backup", server(backup.port(), 1)});
  EXPECT_EQ(broadcast::send_title_task("Artist & Title", targets, true),
            "Backup: Title not accepted: check the password");

  main.set_page(target, "HTTP/1.0 500 Oops ", "");
  EXPECT_EQ(broadcast::send_title_task("Artist & Title", targets, true),
            "Main: Title not accepted: HTTP/1.0 500 Oops \xC2\xB7 Backup: Title not accepted: check "
            "the password");
  main.set_page(target, std::string("HTTP/1.0 500 \x07No\x1b[0m\0pe", 23) + std::string(300, 'z'),
                "");
  EXPECT_EQ(broadcast::send_title_task("Artist & Title", {targets[0]}, false),
            "Title not accepted: HTTP/1.0 500 No[0mpe" + std::string(200 - 20, 'z'));
  // One target alone carries no label.
  EXPECT_EQ(broadcast::send_title_task("Artist & Title", {targets[1]}, false),
            "Title not accepted: check the password");
}

TEST_F(ShoutcastTwo, SendTitleCommandReadsTheSavedSettings) {
  FakeShoutcast2 fake("pw");
  const std::string target = "/admin.cgi?sid=1&pass=pw&mode=updinfo&song=A%20-%20B";
  fake.set_page(target, "HTTP/1.0 200 OK", "");
  TempDir data;
  settings::Settings s;
  s.server = server(fake.port(), 1);
  settings::ExtraOutput off;
  off.enabled = false;
  off.server.host = "127.0.0.1";
  s.extra_outputs = {off};
  ASSERT_EQ(settings::save_settings_file(data.path(), s), std::nullopt);

  Handlers handlers;
  broadcast::register_title_commands(handlers, data.path());
  json::Answer answer = handlers.call("send_title", json::parse(R"({"title":"A - B"})"));
  EXPECT_EQ(answer.kind, json::Answer::Kind::json) << answer.body;
  EXPECT_EQ(answer.body, "null");
  ASSERT_EQ(fake.requests().size(), 1u);

  // The main server without a host is still tried, alone and unlabelled.
  ASSERT_EQ(settings::save_settings_file(data.path(), settings::Settings{}), std::nullopt);
  answer = handlers.call("send_title", json::parse(R"({"title":"A - B"})"));
  EXPECT_EQ(answer.kind, json::Answer::Kind::error);
  EXPECT_EQ(answer.body, "Can't find server \"\"");

  Handlers before_setup;
  broadcast::register_title_commands(before_setup, {});
  EXPECT_EQ(before_setup.call("send_title", json::parse(R"({"title":"x"})")).body,
            "Not available yet.");
}

}  // namespace
}  // namespace vade::testing
