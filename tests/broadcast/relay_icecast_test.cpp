// The relay against a real icecast2 on loopback fed by a stream output: the
// stream relayed with its title, the end of the stream and the reconnect,
// and the relay commands through the real program's bridge.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "broadcast/relay/relay.h"
#include "broadcast/relay/relay_stream.h"
#include "broadcast/sender_harness.h"
#include "broadcast/stream/stream_titles.h"
#include "common/files.h"
#include "common/icecast_peer.h"
#include "common/program.h"
#include "json/value.h"

namespace vade::testing {
namespace {

using settings::ServerSettings;

// The title sent by go_live's title command, which the relay tests then expect to read back both
// from the icecast stream metadata and from the command replies.
constexpr const char* kTitle = "Zembo - Kanda";

class RelayIcecast : public ::testing::Test {
 protected:
  // The MP3 is made once for the whole suite and shared by every test, so each SetUp only starts a
  // fresh peer and a new source reading that file.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    mp3_ = new std::string(make_mp3(*dir_, 10));
  }
  // Frees in the reverse order of creation: the path string first, then the directory it lies in.
  static void TearDownTestSuite() {
    delete mp3_;
    delete dir_;
  }

  // Each test gets its own icecast peer and a live source with the title set; a fatal failure in
  // either stops the test before its body runs.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(peer_.start());
    ASSERT_NO_FATAL_FAILURE(go_live());
  }

  // Both the Output in go_live and the saved settings file use these settings, so the title
  // command and the relay's link refer to the same peer and mount.
  ServerSettings source() const {
    ServerSettings s;
    s.server_type = settings::ServerType::icecast;
    s.host = "127.0.0.1";
    s.port = peer_.port();
    s.password = IcecastPeer::kSourcePassword;
    s.username = "source";
    s.mount = "vade";
    s.station_name = "Vade Test FM";
    return s;
  }

  // A source on /vade with the title set.
  void go_live() {
    // Waits up to 30 seconds for the output to reach the "vade" state; on a timeout the output's
    // status message is printed.
    source_ = std::make_unique<Output>(source(), *mp3_);
    ASSERT_TRUE(source_->wait_state("vade", 30s)) << source_->status().message;
    // The title command gets the server to send to from the settings file in titles_dir_, so the
    // file is saved before send_title is called. A successful save returns nullopt, and the
    // command's reply body is the JSON null.
    settings::Settings saved;
    saved.server = source();
    ASSERT_EQ(settings::save_settings_file(titles_dir_.path(), saved), std::nullopt);
    Handlers handlers;
    broadcast::register_title_commands(handlers, titles_dir_.path());
    ASSERT_EQ(handlers.call("send_title", json::parse(std::string(R"({"title":")") + kTitle + "\"}")).body, "null");
  }

  // The listeners' address of the mount, built from the port the peer got when it started.
  std::string link() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/vade"; }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* mp3_ = nullptr;
  IcecastPeer peer_;
  TempDir titles_dir_;
  std::unique_ptr<Output> source_;
};

TEST_F(RelayIcecast, RelaysTheStreamWithItsTitleAndComesBackAfterItEnds) {
  auto opened = broadcast::open_relay_stream(link(), 0);
  ASSERT_TRUE(std::holds_alternative<broadcast::RelayStream>(opened)) << std::get<std::string>(opened);
  // The server announces this metadata interval in its reply, and the content type follows from
  // the MP3 source.
  EXPECT_EQ(std::get<broadcast::RelayStream>(opened).metaint, 16000u);
  EXPECT_EQ(std::get<broadcast::RelayStream>(opened).content_type, "audio/mpeg");

  // The fragment after # is part of the string handed to start_relay; this test only checks that
  // the relay plays the stream.
  std::shared_ptr<broadcast::Relay> relay = broadcast::start_relay(link() + "#vorell=Test FM|1");
  ASSERT_TRUE(wait_until([&] { return relay->status() == "On air"; }, 30s)) << relay->status();
  // The sample rate comes from decoding the relayed MP3.
  EXPECT_EQ(relay->rate.load(), 44100u);
  EXPECT_TRUE(wait_until([&] { return relay->title() == kTitle; }, 30s)) << relay->title();
  EXPECT_TRUE(wait_until([&] { return relay->buffered_seconds() > 1.0; }, 30s));

  // The source leaves: the listeners' stream ends.
  source_.reset();
  // Resetting source_ above destroys the Output and disconnects the source, which ends the mount's
  // stream for the relay.
  EXPECT_TRUE(wait_until([&] { return relay->status() == "The stream stopped — reconnecting…"; }, 60s))
      << relay->status();
  // A new source on the same mount; the relay must pick it up again without being restarted.
  ASSERT_NO_FATAL_FAILURE(go_live());
  EXPECT_TRUE(wait_until([&] { return relay->status() == "On air"; }, 30s)) << relay->status();
  // Comparing last_audio before and after shows that fresh audio arrives after the reconnect, not
  // just a change of status.
  const auto before = relay->last_audio();
  EXPECT_TRUE(wait_until([&] { return relay->last_audio() != before; }, 30s));
  // Once the relay has stopped, the test's pointer must become the only owner within 3 seconds.
  relay->request_stop();
  EXPECT_TRUE(wait_until([&] { return relay.use_count() == 1; }, 3s));
}

TEST_F(RelayIcecast, CommandsThroughTheBridge) {
  TempDir root;
  Program program(root);
  ASSERT_NO_FATAL_FAILURE(program.start());
  // Builds the JSON argument by plain concatenation, which works here because the links used hold
  // no quotes.
  const auto body = [](const std::string& url) { return R"({"url":")" + url + "\"}"; };

  // relay_test answers with the title now playing on the stream it was given.
  Reply r = program.call("relay_test", body(link()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"("Works! Playing now: )") + kTitle + "\"");

  r = program.call("relay_listen", body(link()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"("Works! Now playing: )") + kTitle +
                        " — in your speakers for 15 seconds (not on air).\"");
  // relay_listen_stop takes no arguments and answers null.
  r = program.call("relay_listen_stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");

  // A name under .invalid never resolves, so both commands must fail with the same message; the
  // bounds expect each failure after more than 2 and less than 3 seconds.
  for (const char* command : {"relay_test", "relay_listen"}) {
    const auto start = Clock::now();
    r = program.call(command, body("http://no-such-host.invalid/vade"));
    const double took = seconds_between(start, Clock::now());
    EXPECT_NE(r.status, 200) << command;
    EXPECT_EQ(r.body, "Can't find that server") << command;
    EXPECT_GT(took, 2.0) << command;
    EXPECT_LT(took, 3.0) << command;
  }

  // An empty object lacks the required url key; the bridge rejects the call with this exact text.
  r = program.call("relay_test", "{}");
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body, "invalid args `url` for command `relay_test`: command relay_test missing required key url");
}

}  // namespace
}  // namespace vade::testing
