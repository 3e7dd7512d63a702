// Stream outputs against a real icecast2 on loopback: the Icecast source
// log-in and the Shoutcast-version-1-style one, the stream read back,
// listener counts, title updates, refusals with their reconnect timing, a
// server restart and stopping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "broadcast/fake_servers.h"
#include "broadcast/sender_harness.h"
#include "broadcast/stream/stream_sender.h"
#include "broadcast/stream/stream_titles.h"
#include "common/files.h"
#include "common/icecast_peer.h"
#include "json/value.h"

namespace vade::testing {
namespace {

using settings::ServerSettings;
using settings::ServerType;

// A listener reading the mount until it goes away.
class Listener {
 public:
  Listener(std::uint16_t port, const std::string& mount) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    timeval tv{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buf[8192];
      while (!done_.load()) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n > 0) received_ += static_cast<std::size_t>(n);
      }
    });
  }
  ~Listener() {
    done_.store(true);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  std::size_t received() const { return received_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> received_{0};
  std::thread reader_;
};

class Icecast : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    mp3_ = new std::string(make_mp3(*dir_, 10));
  }
  static void TearDownTestSuite() {
    delete mp3_;
    delete dir_;
  }

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(peer_.start()); }

  ServerSettings source(std::string mount = "vade") const {
    ServerSettings s;
    s.server_type = ServerType::icecast;
    s.host = " 127.0.0.1 ";
    s.port = peer_.port();
    s.password = IcecastPeer::kSourcePassword;
    s.username = "source";
    s.mount = std::move(mount);
    s.station_name = "Vade Test FM";
    s.genre = "Zembo";
    s.url = "http://example.com/";
    s.is_public = false;
    return s;
  }

  std::string status_json() { return peer_.get("/status-json.xsl").body; }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* mp3_ = nullptr;
  IcecastPeer peer_;
};

TEST_F(Icecast, GoesLiveAndTheMountPlaysMp3WithTheStationName) {
  Output out(source(), *mp3_);
  ASSERT_TRUE(out.wait_state("vade", 5s)) << out.status().message;
  StreamStatus s = out.status();
  EXPECT_EQ(s.message, "");
  ASSERT_TRUE(s.vade_since.has_value());
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(*s.vade_since, now);
  EXPECT_GE(*s.vade_since + 10, now);

  const std::uint64_t before = out.status().bytes_sent;
  std::this_thread::sleep_for(1s);
  EXPECT_GT(out.status().bytes_sent, before);

  const std::string url = "http://127.0.0.1:" + std::to_string(peer_.port()) + "/vade";
  const std::string probe =
      vade::testing::command_output("timeout 20 ffprobe -v error -show_entries stream=codec_name:format_tags "
                 "-of default=noprint_wrappers=1 '" + url + "' 2>&1");
  EXPECT_NE(probe.find("codec_name=mp3"), std::string::npos) << probe;
  EXPECT_NE(probe.find("Vade Test FM"), std::string::npos) << probe;
  EXPECT_NE(status_json().find(R"("server_name":"Vade Test FM")"), std::string::npos);

  EXPECT_LT(out.stop(), 1s);
  s = out.status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.vade_since, std::nullopt);
}

TEST_F(Icecast, CountsListenersAndTakesTitles) {
  Output out(source(), *mp3_);
  ASSERT_TRUE(out.wait_state("vade", 5s)) << out.status().message;
  Listener one(peer_.port(), "/vade");
  Listener two(peer_.port(), "/vade");
  ASSERT_TRUE(wait_until([&] { return out.status().listeners == 2u; }, 15s))
      << status_json();
  const StreamStatus s = out.status();
  EXPECT_GE(s.listeners_peak.value_or(0), 2u);
  EXPECT_EQ(s.listeners_max, std::nullopt);
  EXPECT_GT(one.received(), 0u);

  TempDir data;
  settings::Settings saved;
  saved.server = source();
  ASSERT_EQ(settings::save_settings_file(data.path(), saved), std::nullopt);
  Handlers handlers;
  broadcast::register_title_commands(handlers, data.path());
  const json::Answer answer =
      handlers.call("send_title", json::parse(R"({"title":"Artist & Title"})"));
  EXPECT_EQ(answer.body, "null");
  EXPECT_TRUE(wait_until(
      [&] { return status_json().find(R"("title":"Artist & Title")") != std::string::npos; },
      5s))
      << status_json();

  // A wrong password is the server's refusal.
  saved.server.password = "wrong";
  ASSERT_EQ(settings::save_settings_file(data.path(), saved), std::nullopt);
  EXPECT_EQ(handlers.call("send_title", json::parse(R"({"title":"x"})")).body,
            "Title not accepted: check the password");
}

TEST_F(Icecast, ShoutcastOneThroughTheShoutcastMountPort) {
  ServerSettings s = source();
  s.server_type = ServerType::shoutcast1;
  s.station_name = "Vade Shout FM";
  s.sid = 7;  // ignored by version 1
  Output out(s, *mp3_);
  ASSERT_TRUE(out.wait_state("vade", 5s)) << out.status().message;
  ASSERT_TRUE(wait_until(
      [&] { return status_json().find(R"("server_name":"Vade Shout FM")") != std::string::npos; },
      5s))
      << status_json();
  EXPECT_NE(status_json().find(std::string("/sc\"")), std::string::npos);

  // This server hangs up on a wrong password without a word.
  s.password = "wrong";
  Output refused(s, *mp3_);
  ASSERT_TRUE(wait_until([&] { return !refused.status().message.empty(); }, 5s));
  EXPECT_EQ(refused.status().message, "Server closed the connection");
}

TEST_F(Icecast, WrongPasswordIsRetriedAfterTwoThreeAndFiveSeconds) {
  TcpTap tap(peer_.port());
  ServerSettings s = source();
  s.port = tap.port();
  s.password = "wrong";
  Output out(s, *mp3_);
  ASSERT_TRUE(wait_until([&] { return tap.accepted().size() >= 4; }, 14s));
  const auto times = tap.accepted();
  const double gaps[] = {2, 3, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(seconds_between(times[i], times[i + 1]), gaps[i], 0.5) << "wait " << i;
  }
  const StreamStatus st = out.status();
  EXPECT_EQ(st.message, "Wrong user name or password");
  EXPECT_EQ(st.state, "connecting");
}

TEST_F(Icecast, MountInUseIsRefusedAndRetried) {
  Output first(source(), *mp3_);
  ASSERT_TRUE(first.wait_state("vade", 5s)) << first.status().message;
  TcpTap tap(peer_.port());
  ServerSettings s = source();
  s.port = tap.port();
  Output second(s, *mp3_);
  ASSERT_TRUE(wait_until([&] { return tap.accepted().size() >= 2; }, 5s));
  const auto times = tap.accepted();
  EXPECT_NEAR(seconds_between(times[0], times[1]), 2, 0.5);
  EXPECT_EQ(second.status().message, "Mount point is already in use or not allowed");
  EXPECT_EQ(first.status().state, "vade");
}

TEST_F(Icecast, RefusedConnectionAndStopDuringTheWait) {
  const std::uint16_t closed = free_port_pair();
  ServerSettings s = source();
  s.port = closed;
  Output out(s, *mp3_);
  ASSERT_TRUE(wait_until([&] { return !out.status().message.empty(); }, 5s));
  EXPECT_EQ(out.status().message,
            "127.0.0.1:" + std::to_string(closed) +
                " is not taking broadcasts right now \xE2\x80\x94 the station is off or paused. "
                "Start it from your control panel (VORELLStream: My account \xE2\x86\x92 Restart)");
  EXPECT_EQ(out.status().state, "connecting");
  // Stopped while it waits to try again: it ends at once, idle.
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(out.stop(), 1s);
  EXPECT_EQ(out.status().state, "idle");
  EXPECT_EQ(out.status().vade_since, std::nullopt);
}

TEST_F(Icecast, ComesBackAfterTheServerRestarts) {
  Output out(source(), *mp3_);
  ASSERT_TRUE(out.wait_state("vade", 5s)) << out.status().message;
  EXPECT_EQ(out.status().reconnects, 0u);

  peer_.stop();
  ASSERT_TRUE(wait_until([&] { return out.status().message.starts_with("Connection lost ("); }, 5s))
      << out.status().message;
  ASSERT_TRUE(out.wait_state("reconnecting", 5s));
  EXPECT_EQ(out.status().reconnects, 0u);

  ASSERT_NO_FATAL_FAILURE(peer_.start());
  ASSERT_TRUE(out.wait_state("vade", 20s)) << out.status().message;
  const StreamStatus s = out.status();
  EXPECT_EQ(s.reconnects, 1u);
  EXPECT_EQ(s.message, "");
  const std::uint64_t before = s.bytes_sent;
  ASSERT_TRUE(wait_until([&] { return out.status().bytes_sent > before + 3200; }, 5s));
}

TEST_F(Icecast, AfterARestartTheTitleIsBackAndNoCountIsShownMeanwhile) {
  Output out(source(), *mp3_);
  out.set_title("Artist - Before The Break");
  ASSERT_TRUE(out.wait_state("vade", 5s)) << out.status().message;
  Listener one(peer_.port(), "/vade");
  ASSERT_TRUE(wait_until([&] { return out.status().listeners == 1u; }, 20s)) << status_json();

  peer_.stop();
  ASSERT_TRUE(wait_until([&] { return out.status().state != "vade"; }, 10s));
  // Down: the server's last count is not shown, however often it is read.
  const auto down_until = Clock::now() + 1500ms;
  while (Clock::now() < down_until && out.status().state != "vade") {
    const StreamStatus s = out.status();
    if (s.state == "vade") break;
    ASSERT_EQ(s.listeners, std::nullopt) << s.state;
    ASSERT_EQ(s.listeners_peak, std::nullopt) << s.state;
  }

  // The new server knows no title until the output puts it there again.
  ASSERT_NO_FATAL_FAILURE(peer_.start());
  ASSERT_TRUE(wait_until([&] { return out.status().reconnects == 1u; }, 20s))
      << out.status().message;
  EXPECT_TRUE(wait_until(
      [&] {
        return status_json().find(R"("title":"Artist - Before The Break")") != std::string::npos;
      },
      10s))
      << status_json();
  // Counted again once the server reports the mount's listeners.
  EXPECT_TRUE(wait_until([&] { return out.status().listeners == 0u; }, 20s)) << status_json();
}

TEST(ServerConnection, EmptyHostAndUnknownNames) {
  ServerSettings s;
  s.server_type = ServerType::icecast;
  s.host = "  ";
  auto empty = broadcast::log_in(s, 128, 2);
  EXPECT_EQ(empty.failure, "Enter the server address first");
  s.host = "no-such-host.invalid";
  EXPECT_EQ(broadcast::log_in(s, 128, 2).failure, "Can't find server \"no-such-host.invalid\"");
  s.server_type = ServerType::shoutcast1;
  s.port = 65535;
  EXPECT_EQ(broadcast::log_in(s, 128, 2).failure, "Port is too high");
}

}  // namespace
}  // namespace vade::testing
