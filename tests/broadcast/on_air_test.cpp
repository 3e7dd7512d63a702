// Going on air end to end: the real program in browser mode, without an
// audio server (the mixer runs on its own clock), streaming to a real
// icecast2 on loopback through start_engine, watched through get_status
// and read back from the server with ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/icecast_peer.h"
#include "common/program.h"
#include "json/value.h"

namespace {

using vade::testing::free_port_pair;
using vade::testing::IcecastPeer;
using vade::testing::Program;
using vade::testing::Reply;
using vade::testing::TempDir;
using namespace std::chrono_literals;
namespace json = vade::json;

// Checked for in the tags ffprobe reads back from each mount.
constexpr const char* kStation = "Vade Test FM";

std::string icecast_server(std::uint16_t port, const std::string& mount) {
  return R"({"server_type":"icecast","host":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"password":")" + IcecastPeer::kSourcePassword +
         R"(","username":"source","mount":")" + mount + R"(","station_name":")" + kStation +
         R"("})";
}

std::string extra_output(const std::string& name, const std::string& server, int bitrate,
                         bool mono) {
  return R"({"name":")" + name + R"(","server":)" + server +
         R"(,"bitrate":)" + std::to_string(bitrate) + R"(,"mono":)" + (mono ? "true" : "false") +
         "}";
}

// Broadcasting without input, so no capture device takes part.
std::string start_body(const std::string& server, int bitrate, const std::string& extras = "") {
  // Only the main output's bitrate is set here; each extra output carries its own.
  return R"({"broadcast":true,"settings":{"server":)" + server +
         R"(,"audio":{"input_enabled":false,"bitrate":)" + std::to_string(bitrate) +
         R"(},"extra_outputs":[)" + extras + "]}}";
}

// A missing key returns a reference to a static default Value, so lookups can be chained through
// absent objects without null checks.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : none;
}

// A missing key reads as the default Value's text.
std::string text(const json::Value& v, std::string_view key) { return at(v, key).text; }

// A missing or non-number key reads as 0, the same as a real zero.
unsigned long long number(const json::Value& v, std::string_view key) {
  const json::Value& n = at(v, key);
  return n.is_number() ? std::stoull(n.text) : 0;
}

class OnAir : public ::testing::Test {
 protected:
  // Icecast first, then the program; a fatal failure in either ends the test before its body runs.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(peer_.start());
    ASSERT_NO_FATAL_FAILURE(program_.start());
  }

  json::Value status() { return program_.status(); }
  json::Value wait_status(const std::function<bool(const json::Value&)>& ok,
                          std::chrono::seconds limit) {
    return program_.wait_status(ok, limit);
  }

  std::string probe(const std::string& mount) {
    const std::string url = "http://127.0.0.1:" + std::to_string(peer_.port()) + mount;
    // timeout bounds ffprobe on a live stream that never ends; 2>&1 puts its errors in the output
    // shown on failure.
    return vade::testing::command_output(
        "timeout 20 ffprobe -v error -show_entries "
        "stream=codec_name,bit_rate,channels:format_tags -of default=noprint_wrappers=1 '" +
        url + "' 2>&1");
  }

  // The source's listen address ends with its mount.
  bool mount_listed(const std::string& mount) {
    // The mount followed by a quote matches only a JSON string that ends with it, such as a listen
    // address.
    return peer_.get("/status-json.xsl").body.find(mount + "\"") != std::string::npos;
  }

  // Declaration order matters: root_ is built before program_, which is given it, and destroyed
  // after it.
  IcecastPeer peer_;
  TempDir root_;
  Program program_{root_};
};

TEST_F(OnAir, MainAndExtraOutputsGoLiveAFailingOneStopsNothingAndStopEndsTheMount) {
  // No server listens on this port, so the "Dead" output is refused.
  const std::uint16_t closed = free_port_pair();
  const std::string extras =
      extra_output("Second", icecast_server(peer_.port(), "/second"), 64, true) + "," +
      extra_output("Dead", icecast_server(closed, "/dead"), 128, false);
  // 130 is encoded at the next MP3 rate, 160, and reported as set.
  const Reply r =
      program_.call("start_engine", start_body(icecast_server(peer_.port(), "/vade"), 130, extras));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");

  // Ready only when main and Second are live and Dead has reported an error; the outputs list has
  // 2 items, Second first and Dead second.
  const auto live = [](const json::Value& s) {
    const json::Value& outs = at(s, "outputs");
    return text(at(s, "stream"), "state") == "vade" && outs.items.size() == 2 &&
           text(at(outs.items[0], "stream"), "state") == "vade" &&
           !text(at(outs.items[1], "stream"), "message").empty();
  };
  json::Value s = wait_status(live, 15s);
  ASSERT_TRUE(live(s)) << program_.call("get_status").body;

  EXPECT_TRUE(at(s, "running").boolean);
  EXPECT_TRUE(at(s, "broadcasting").boolean);
  // Status reports the bitrate as set (130), while listeners receive 160 kbit/s, as the probe
  // below shows.
  EXPECT_EQ(number(s, "bitrate"), 130u);
  const json::Value& main = at(s, "stream");
  EXPECT_EQ(text(main, "message"), "");
  EXPECT_TRUE(at(main, "vade_since").is_number());

  const json::Value& second = at(s, "outputs").items[0];
  EXPECT_EQ(text(second, "name"), "Second");
  EXPECT_EQ(number(second, "bitrate"), 64u);
  const json::Value& dead = at(s, "outputs").items[1];
  EXPECT_EQ(text(dead, "name"), "Dead");
  const json::Value& dead_stream = at(dead, "stream");
  EXPECT_NE(text(dead_stream, "state"), "vade");
  EXPECT_EQ(text(dead_stream, "message"),
            "127.0.0.1:" + std::to_string(closed) +
                " is not taking broadcasts right now — the station is off or paused. Start it "
                "from your control panel (VORELLStream: My account → Restart)");
  // Dead never connected, so it has sent nothing.
  EXPECT_EQ(number(dead_stream, "bytes_sent"), 0u);

  // Bytes keep flowing on both live outputs.
  const unsigned long long main_before = number(main, "bytes_sent");
  const unsigned long long second_before = number(at(second, "stream"), "bytes_sent");
  // Counters sampled 1.5 s apart must both have grown.
  std::this_thread::sleep_for(1500ms);
  s = status();
  EXPECT_GT(number(at(s, "stream"), "bytes_sent"), main_before);
  ASSERT_EQ(at(s, "outputs").items.size(), 2u);
  EXPECT_GT(number(at(at(s, "outputs").items[0], "stream"), "bytes_sent"), second_before);
  EXPECT_EQ(text(at(s, "stream"), "state"), "vade");

  // What listeners get: MP3 at the encoded rate with the station's name.
  const std::string main_probe = probe("/vade");
  EXPECT_NE(main_probe.find("codec_name=mp3"), std::string::npos) << main_probe;
  EXPECT_NE(main_probe.find("bit_rate=160000"), std::string::npos) << main_probe;
  EXPECT_NE(main_probe.find("channels=2"), std::string::npos) << main_probe;
  EXPECT_NE(main_probe.find(kStation), std::string::npos) << main_probe;
  const std::string second_probe = probe("/second");
  EXPECT_NE(second_probe.find("codec_name=mp3"), std::string::npos) << second_probe;
  EXPECT_NE(second_probe.find("bit_rate=64000"), std::string::npos) << second_probe;
  // The extra output was set to mono, so a single channel.
  EXPECT_NE(second_probe.find("channels=1"), std::string::npos) << second_probe;
  EXPECT_NE(second_probe.find(kStation), std::string::npos) << second_probe;

  // Both mounts must be listed before stopping, or their absence afterwards would prove nothing.
  ASSERT_TRUE(mount_listed("/vade"));
  ASSERT_TRUE(mount_listed("/second"));
  const Reply stop = program_.call("stop_engine");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "null");
  EXPECT_FALSE(at(status(), "running").boolean);
  // The server lets the sources go once their connections close.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((mount_listed("/vade") || mount_listed("/second")) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(mount_listed("/vade"));
  EXPECT_FALSE(mount_listed("/second"));
}

TEST_F(OnAir, TheTitleSentOnAirIsSentAgainWhenTheServerComesBack) {
  ASSERT_EQ(program_.call("start_engine", start_body(icecast_server(peer_.port(), "/vade"), 128)).body,
            "null");
  const auto live = [](const json::Value& s) { return text(at(s, "stream"), "state") == "vade"; };
  ASSERT_TRUE(live(wait_status(live, 15s))) << program_.call("get_status").body;
  ASSERT_EQ(program_.call("send_title", R"({"title":"Artist - On Air"})").body, "null");
  // The server shows a title a moment after it took it.
  const auto titled = [&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (peer_.get("/status-json.xsl").body.find(R"("title":"Artist - On Air")") != std::string::npos) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
  };
  ASSERT_TRUE(titled()) << peer_.get("/status-json.xsl").body;

  // A restarted server has lost the title until the output brings it back.
  peer_.stop();
  const auto down = [](const json::Value& s) {
    return text(at(s, "stream"), "state") != "vade";
  };
  const json::Value d = wait_status(down, 15s);
  ASSERT_TRUE(down(d)) << program_.call("get_status").body;
  // While disconnected the listener count is null, not zero.
  EXPECT_TRUE(at(at(d, "stream"), "listeners").is_null());
  ASSERT_NO_FATAL_FAILURE(peer_.start());
  const auto back = [](const json::Value& s) {
    // Exactly one reconnect: the output came back on its own after the server returned.
    return text(at(s, "stream"), "state") == "vade" && number(at(s, "stream"), "reconnects") == 1;
  };
  ASSERT_TRUE(back(wait_status(back, 20s))) << program_.call("get_status").body;
  // The restarted server had no title, so finding it again means the output resent it.
  EXPECT_TRUE(titled()) << peer_.get("/status-json.xsl").body;
  EXPECT_EQ(program_.call("stop_engine").body, "null");
}

TEST_F(OnAir, StopDuringTheWaitBeforeAReconnectAnswersPromptly) {
  const std::uint16_t closed = free_port_pair();
  ASSERT_EQ(program_.call("start_engine", start_body(icecast_server(closed, "/vade"), 128)).body,
            "null");
  // The first attempt was refused; the sender now waits before the next.
  const auto refused = [](const json::Value& s) {
    return !text(at(s, "stream"), "message").empty();
  };
  const json::Value s = wait_status(refused, 15s);
  ASSERT_TRUE(refused(s)) << program_.call("get_status").body;
  // A refused attempt leaves the state at "connecting" with an error message, not stopped.
  EXPECT_EQ(text(at(s, "stream"), "state"), "connecting");

  // Within the 2 s wait before the second attempt, a wait the stop must cut.
  const auto t0 = std::chrono::steady_clock::now();
  const Reply stop = program_.call("stop_engine");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(stop.body, "null");
  // Measured around the whole stop_engine call, from request to reply.
  EXPECT_LT(took, 3s);
  // Running is false as soon as the stop has answered.
  EXPECT_FALSE(at(status(), "running").boolean);
}

}  // namespace
