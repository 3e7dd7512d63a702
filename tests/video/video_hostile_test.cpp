// Hostile RTMP servers against the real program's live video output, over
// its bridge: the scripted fake (no real server can be told to misbehave
// like this) opening chunk stream after chunk stream, flooding pings,
// trickling control messages or dripping a message byte by byte. The
// program's memory stays put, every connecting step ends by its deadline,
// `video_stop` and `video_start` answer at once, a live destination keeps
// sending beside a server that drips, and one whose server takes nothing
// more is lost after the write time-out, its rate showing the stall.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/program.h"
#include "video/rtmp_fake.h"
#include "video/video_fixture.h"
#include "video/video_status.h"

namespace vade::video::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Hostile = FakeScript::Hostile;
using testing::Program;
using testing::Reply;

constexpr const char* kHostileMeta =
    R"({"meta":{"width":320,"height":240,"fps":25,"video_kbps":2500,"audio_kbps":128}})";
// How long the program may take to answer video_stop or video_start,
// whatever the servers do.
constexpr auto kPromptly = 3s;

FakeScript hostile(Hostile at_connect, Hostile when_live, bool reads = true) {
  FakeScript s;
  s.at_connect = at_connect;
  s.when_live = when_live;
  s.reads_while_hostile = reads;
  return s;
}

// The next connection hears nothing back after connect, so the failure
// before it stays in the status for the whole answer time.
FakeScript silent() {
  FakeScript s;
  s.connect = FakeScript::Answer::silent;
  return s;
}

std::string link_to(const RtmpFake& fake) { return "rtmp://127.0.0.1:" + std::to_string(fake.port()) + "/live"; }

// The fake's connection `n` (from 1) has begun its hostile act.
std::function<bool(const std::vector<FakeConnection>&)> hostile_on(std::size_t n) {
  return [n](const std::vector<FakeConnection>& cs) { return cs.size() >= n && cs[n - 1].hostile; };
}

// The program's resident set in KiB, from /proc.
std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  ADD_FAILURE() << "no VmRSS for " << pid;
  return 0;
}

class HostileServer : public ::testing::Test {
 protected:
  void start_program(const std::vector<Dest>& dests) {
    program_ = std::make_unique<Program>(root_);
    std::filesystem::create_directories(program_->data_dir());
    testing::write_bytes(program_->data_dir() / "settings.json", settings_with(dests));
    ASSERT_NO_FATAL_FAILURE(program_->start());
  }

  // Answers the command and how long it took.
  std::pair<Reply, Clock::duration> timed(const std::string& name, const std::string& body = "{}") {
    const auto t0 = Clock::now();
    Reply r = program_->call(name, body);
    return {r, Clock::now() - t0};
  }

  void start_video() {
    const auto [started, took] = timed("video_start", kHostileMeta);
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_LT(took, kPromptly) << "video_start waited behind the servers";
  }

  void stop_video() {
    const auto [stopped, took] = timed("video_stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_LT(took, kPromptly) << "video_stop waited behind the servers";
  }

  Status video_status() {
    const Reply r = program_->call("video_status");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_video_status(r.body);
  }

  bool poll_until(std::vector<Status>& seen, const std::function<bool(const Status&)>& done,
                  Clock::duration limit) {
    return poll_status(seen, [this] { return video_status(); }, done, limit);
  }

  testing::TempDir root_;
  std::unique_ptr<Program> program_;
};

// A row whose destination lost its connection with `message` and waits
// for its next attempt.
std::function<bool(const Status&)> lost(const std::string& name, const std::string& message) {
  return [name, message](const Status& s) {
    const Row* r = s.row(name);
    return r != nullptr && r->state == "reconnecting" && r->message == message;
  };
}

TEST_F(HostileServer, ThousandsOfChunkStreamsCostAFewMebibytesWhileConnectingAndLive) {
  // Each server opens up to 3,000 chunk streams with an almost whole 1 MiB
  // message each (at most 160 MiB in all); one does it in answer to
  // connect, the other once live. Their next connections hear nothing, so
  // the loss stays in the status.
  RtmpFake connecting({hostile(Hostile::many_streams, Hostile::none), silent()});
  RtmpFake live({hostile(Hostile::none, Hostile::many_streams), silent()});
  ASSERT_NO_FATAL_FAILURE(start_program({{"Connecting", link_to(connecting), "Kc-one"}, {"Live", link_to(live), "Kl-two"}}));
  const std::uint64_t before = resident_kib(program_->pid());

  // get_status and the resident size all along.
  std::atomic<bool> watching{true};
  std::uint64_t most = before;
  Clock::duration slowest{};
  auto watcher = std::async(std::launch::async, [&] {
    while (watching.load()) {
      const auto [r, took] = timed("get_status");
      EXPECT_EQ(r.status, 200) << r.body;
      slowest = std::max(slowest, took);
      most = std::max(most, resident_kib(program_->pid()));
      std::this_thread::sleep_for(50ms);
    }
  });

  ASSERT_NO_FATAL_FAILURE(start_video());
  const std::string unfinished = "The server left more than 4 MiB of messages unfinished";
  std::vector<Status> seen;
  const bool both = poll_until(
      seen,
      [&](const Status& s) {
        return lost("Connecting", "No answer from the server: " + unfinished)(s) &&
               lost("Live", "Connection lost: " + unfinished)(s) && connecting.connections().size() >= 2 &&
               live.connections().size() >= 2;
      },
      20s);
  watching = false;
  watcher.get();

  EXPECT_TRUE(both) << "last: Connecting " << seen.back().row("Connecting")->message << " / Live "
                    << seen.back().row("Live")->message;
  EXPECT_TRUE(live.connections()[0].live) << "the second server went live before its streams";
  EXPECT_LT(most - before, 50u * 1024) << "resident KiB before " << before << ", at most " << most;
  EXPECT_LT(slowest, 1s) << "get_status answered slowly";
  stop_video();
}

TEST_F(HostileServer, PingFloodsAndControlTricklesWhileConnectingEndByTheAnswerDeadline) {
  // Both servers answer connect with control messages only: pings as fast
  // as the program takes them, or a 16-byte message every 5 s.
  RtmpFake flood({hostile(Hostile::ping_flood, Hostile::none)});
  RtmpFake trickle({hostile(Hostile::control_trickle, Hostile::none)});
  ASSERT_NO_FATAL_FAILURE(start_program({{"Flood", link_to(flood), "Kf-one"}, {"Trickle", link_to(trickle), "Kt-two"}}));

  // A stop in the middle of it answers at once, and so does the next start.
  ASSERT_NO_FATAL_FAILURE(start_video());
  ASSERT_TRUE(flood.wait_for(hostile_on(1), 10s));
  ASSERT_TRUE(trickle.wait_for(hostile_on(1), 10s));
  std::this_thread::sleep_for(500ms);
  stop_video();
  ASSERT_NO_FATAL_FAILURE(start_video());

  // The step ends by its deadline (10 s) and the attempt counts as failed.
  ASSERT_TRUE(flood.wait_for(hostile_on(2), 10s));
  ASSERT_TRUE(trickle.wait_for(hostile_on(2), 10s));
  const auto acting = Clock::now();
  const std::string timed_out = "No answer from the server: Connection timed out (os error 110)";
  std::vector<Status> seen;
  EXPECT_TRUE(poll_until(
      seen, [&](const Status& s) { return lost("Flood", timed_out)(s) && lost("Trickle", timed_out)(s); }, 15s))
      << "last: Flood " << seen.back().row("Flood")->state << " " << seen.back().row("Flood")->message
      << " / Trickle " << seen.back().row("Trickle")->state << " " << seen.back().row("Trickle")->message;
  EXPECT_LT(Clock::now() - acting, 13s);
  stop_video();
}

TEST_F(HostileServer, AByteDripWhileLiveNeitherFreezesSendingNorHidesAStalledServer) {
  // Both servers drip a message a byte every 2 s once live; one still
  // takes everything the program sends, the other takes nothing more.
  RtmpFake reading({hostile(Hostile::none, Hostile::byte_drip)});
  RtmpFake stalled({hostile(Hostile::none, Hostile::byte_drip, false), silent()});
  ASSERT_NO_FATAL_FAILURE(
      start_program({{"Reading", link_to(reading), "Kr-one"}, {"Stalled", link_to(stalled), "Ks-two"}}));
  ASSERT_NO_FATAL_FAILURE(start_video());
  ASSERT_TRUE(reading.wait_for(hostile_on(1), 10s));
  ASSERT_TRUE(stalled.wait_for(hostile_on(1), 10s));
  // The fakes act as soon as they have answered the publish; the program
  // is live once it has read that answer, which a busy machine delays.
  const auto state_of = [](const Status& s, const std::string& name) {
    const Row* r = s.row(name);
    return r != nullptr ? r->state : std::string("missing");
  };
  std::vector<Status> going_live;
  ASSERT_TRUE(poll_until(
      going_live,
      [&](const Status& s) { return state_of(s, "Reading") == "vade" && state_of(s, "Stalled") == "vade"; }, 10s))
      << "last: Reading " << state_of(going_live.back(), "Reading") << " / Stalled "
      << state_of(going_live.back(), "Stalled");

  // Three 64 kB key frames every 40 ms, so the stalled server's side
  // (the socket buffers take about 4 MB) fills within a second or two.
  std::atomic<bool> feeding{true};
  auto feeder = std::async(std::launch::async, [&] {
    const Bytes picture(64'000, 0x65);
    for (std::uint32_t ms = 0; feeding.load(); ms += 40) {
      const std::vector<WirePacket> frames(3, WirePacket{2, true, ms, picture});
      const Bytes body = packets_run(frames);
      const Reply r = program_->call_raw(
          "video_packets", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      EXPECT_EQ(r.status, 200) << r.body;
      std::this_thread::sleep_for(40ms);
    }
  });

  // The stalled one is lost once its server has taken nothing for the
  // write time-out (15 s); meanwhile its rate falls to nothing.
  std::vector<Status> seen;
  const bool lost_it =
      poll_until(seen, lost("Stalled", "Connection lost: Connection timed out (os error 110)"), 40s);
  feeding = false;
  feeder.get();
  ASSERT_TRUE(lost_it) << "last: " << seen.back().row("Stalled")->state << " "
                       << seen.back().row("Stalled")->kbps << " kbps";
  bool showed_stall = false;
  for (const Status& s : seen) {
    const Row* r = s.row("Stalled");
    if (r->state == "vade" && r->bytes > 0 && r->kbps == 0) showed_stall = true;
  }
  EXPECT_TRUE(showed_stall) << "while stalled its rate never fell to 0";

  // The other kept sending the whole time, drip or not.
  std::uint64_t first_bytes = 0;
  for (const Status& s : seen) {
    const Row* r = s.row("Reading");
    EXPECT_EQ(r->state, "vade") << r->message;
    if (first_bytes == 0) first_bytes = r->bytes;
  }
  const Row last = *seen.back().row("Reading");
  EXPECT_GT(last.bytes, first_bytes + 1'000'000) << "its bytes stood still";
  EXPECT_GT(last.kbps, 500u);
  EXPECT_LT(last.queue, 50u);
  stop_video();
}

}  // namespace
}  // namespace vade::video::test
