// On air on a busy machine: the real program in browser mode crossfades
// two tones with its AutoDJ on a private PulseAudio null sink and streams
// them to a real icecast2, while a busy loop runs on every processor. The
// speakers (the sink's monitor, recorded with parec) and a listener (the
// stream read back from the server with ffmpeg) hear no silence and no step
// the tones do not have. The mixer, deck reader and speakers threads run at
// real-time priority, and no other thread of the program does.
//
// A virtual machine's host can take its processors away, whatever runs
// inside at whatever priority, and the sink holds only 40 ms of the
// program's sound: a run during which the host took too much is not judged
// but made again (audio/host_watch.h). A thread of the program at normal
// priority that a busy loop starves is no such pause.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/continuity.h"
#include "audio/fixtures.h"
#include "audio/host_watch.h"
#include "audio/mixer/mixer.h"
#include "audio/mixer_on_sink.h"
#include "audio/output_pulse_server.h"
#include "common/files.h"
#include "common/icecast_peer.h"
#include "common/program.h"
#include "json/record.h"
#include "json/value.h"

namespace {

namespace fs = std::filesystem;
namespace json = vade::json;
using namespace std::chrono_literals;
using vade::audio::kBlockFrames;
using vade::audio::testing::Continuity;
using vade::audio::testing::examine_stretch;
using vade::audio::testing::write_tone_wav;
using vade::test::PulseServer;
using vade::testing::IcecastPeer;
using vade::testing::Program;
using vade::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr double kHzA = 220.0;
constexpr double kHzB = 330.0;
// Song A ends 5 s after it starts; the crossfade takes its last 1.5 s.
constexpr double kSecondsA = 5.0;
constexpr double kSecondsB = 12.0;
constexpr std::size_t kSpeakersFrames = kRate * 13 / 2;
constexpr int kListenerSeconds = 10;

// A busy loop on every processor, at normal priority, from construction
// to destruction and never longer than `limit`.
class BusyCores {
 public:
  explicit BusyCores(std::chrono::seconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, end] {
        volatile std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed) && Clock::now() < end) spins = spins + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Task {
  std::string name;
  int policy = -1;
};

// The threads of process `pid` with their scheduling policy (field 41 of
// /proc/<pid>/task/<tid>/stat).
std::vector<Task> tasks_of(pid_t pid) {
  std::vector<Task> tasks;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Task task;
    task.name = stat.substr(open + 1, close - open - 1);
    // Fields from the third (state) on follow the name.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int n = 3; fields >> field; ++n) {
      if (n == 41) task.policy = std::stoi(field);
    }
    tasks.push_back(task);
  }
  return tasks;
}

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : none;
}

// Real-time priority for the test's recorders where this process may give it.
std::vector<std::string> realtime_launcher() {
  if (geteuid() == 0) return {"chrt", "-f", "5"};
  return {};
}

// What the listener hears: the stream from the server, decoded to stereo
// 32-bit floats at the engine rate.
std::vector<float> listen(std::uint16_t port, const std::string& mount) {
  std::vector<std::string> argv = {"timeout", "40"};
  for (const std::string& a : realtime_launcher()) argv.push_back(a);
  for (const std::string& a :
       {std::string("ffmpeg"), std::string("-nostdin"), std::string("-v"), std::string("error"),
        std::string("-i"), "http://127.0.0.1:" + std::to_string(port) + mount, std::string("-t"),
        std::to_string(kListenerSeconds), std::string("-f"), std::string("f32le"),
        std::string("-ac"), std::string("2"), std::string("-ar"), std::to_string(kRate),
        std::string("pipe:1")}) {
    argv.push_back(a);
  }
  const std::optional<vade::test::ProgramResult> result = vade::test::run_program(argv);
  if (!result) return {};
  std::vector<float> samples(result->out.size() / sizeof(float));
  std::memcpy(samples.data(), result->out.data(), samples.size() * sizeof(float));
  return samples;
}

// What a recording holds: song B's level alone at its end, and the first
// frame of song A at half that level.
struct Heard {
  double level = 0.0;
  std::size_t first = 0;
};

Heard heard_in(const std::vector<float>& samples) {
  const std::size_t frames = samples.size() / 2;
  Heard h;
  for (std::size_t i = frames - std::min<std::size_t>(frames, kRate / 2); i < frames; ++i) {
    h.level = std::max(h.level, std::fabs(static_cast<double>(samples[2 * i])));
  }
  while (h.first < frames && std::fabs(samples[2 * h.first]) < 0.5 * h.level) ++h.first;
  return h;
}

// Judges the left channel from song A's first sound to the end: the
// tones, even cancelling mid-fade, are never near silence for a quarter of
// a block, and never move faster than both at song B's level together
// (plus `room` for the codec's noise). `host` tells what the machine's
// host did meanwhile.
void expect_unbroken(const std::vector<float>& samples, const std::string& who, double room,
                     const std::string& host) {
  const std::size_t frames = samples.size() / 2;
  ASSERT_GT(frames, static_cast<std::size_t>(kRate)) << who << " heard too little";
  const Heard h = heard_in(samples);
  ASSERT_GT(h.level, 0.05) << who << " heard no song B at the end";
  // The crossfade ends 5 s after song A starts.
  ASSERT_LT(h.first + kRate * 11 / 2, frames) << who << " heard song A too late";
  const double step_limit = 2.0 * std::numbers::pi * (kHzA + kHzB) / kRate * h.level * 1.2 + room;
  const Continuity seen = examine_stretch(samples, 2, 0, h.first, frames, 0.02 * h.level);
  EXPECT_LT(seen.longest_quiet, kBlockFrames / 4)
      << who << ": silence of " << seen.longest_quiet << " frames at " << seen.quiet_at
      << " (first sound at " << h.first << "); " << host;
  EXPECT_LE(seen.largest_step, step_limit)
      << who << ": jump of " << seen.largest_step << " at " << seen.step_at << " (first sound at "
      << h.first << "); " << host;
}

TEST(OnAirUnderLoad, SpeakersAndListenersHearTheCrossfadeUnbrokenFromRealTimeThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as here and in CI, to be granted real time";
  // Each run is made afresh: the AutoDJ crossfades once.
  vade::test::CalmRecordings calm;
  while (calm.another()) {
    PulseServer server({"load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le"});
    ASSERT_TRUE(server.running()) << server.log();
    vade::audio::refresh_output_devices();
    const std::optional<vade::audio::OutputConfig> config =
        vade::audio::choose_output_config("out:speakers", false, kRate);
    ASSERT_TRUE(config);
    std::unique_ptr<vade::audio::OutputStream> waker = vade::audio::test::wake_sink(*config);
    ASSERT_TRUE(waker);
    IcecastPeer peer;
    ASSERT_NO_FATAL_FAILURE(peer.start());
    TempDir root;
    const std::string a = write_tone_wav(root / "a.wav", kHzA, false, kSecondsA, 0.5, kRate);
    // Song B starts at its peak, so a deck that came in at full level jumps.
    const std::string b = write_tone_wav(root / "b.wav", kHzB, true, kSecondsB, 0.5, kRate);
    // No system bus: the program asks the scheduler itself, as root may.
    Program program(root, {"PULSE_SERVER=" + server.address(),
                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string()});
    ASSERT_NO_FATAL_FAILURE(program.start());

    auto ok = [&](const std::string& name, const std::string& body) {
      const vade::testing::Reply r = program.call(name, body);
      EXPECT_EQ(r.status, 200) << name << " " << body << ": " << r.body;
    };
    const json::Value mixer = [&] {
      const auto until = Clock::now() + 10s;
      for (;;) {
        const json::Value v = json::parse(program.call("mixer_status").body);
        if (!at(v, "monitor").text.empty() || Clock::now() > until) return v;
        std::this_thread::sleep_for(50ms);
      }
    }();
    ASSERT_FALSE(at(mixer, "monitor").text.empty()) << "the speakers never opened";
    ASSERT_EQ(at(mixer, "rate").text, std::to_string(kRate));
    ok("queue_set", R"({"name":"Show","paths":[)" + json::to_text(a, json::Layout::compact) + "," +
                        json::to_text(b, json::Layout::compact) + "]}");
    ok("autodj_set", R"({"key":"crossfade","value":1.5})");

    const BusyCores busy(40s);
    ok("start_engine",
       R"({"broadcast":true,"settings":{"server":{"server_type":"icecast","host":"127.0.0.1","port":)" +
           std::to_string(peer.port()) + R"(,"password":")" + IcecastPeer::kSourcePassword +
           R"(","username":"source","mount":"/vade","station_name":"Load FM"},)"
           R"("audio":{"input_enabled":false,"bitrate":320},"extra_outputs":[]}})");
    const auto live = [](const json::Value& s) { return at(at(s, "stream"), "state").text == "vade"; };
    ASSERT_TRUE(live(program.wait_status(live, 15s))) << program.call("get_status").body;

    calm.begin();
    ok("autodj_set", R"({"key":"enabled","value":true})");
    auto listener = std::async(std::launch::async, [&] { return listen(peer.port(), "/vade"); });
    const std::vector<float> speakers = server.record("speakers.monitor", kRate, 2, kSpeakersFrames);
    const std::vector<float> stream = listener.get();
    if (!calm.finish()) continue;
    ASSERT_EQ(speakers.size(), 2 * kSpeakersFrames);
    ASSERT_EQ(stream.size(), 2u * kRate * kListenerSeconds);

    const std::vector<Task> tasks = tasks_of(program.pid());
    int mixers = 0;
    int readers = 0;
    int speakers_threads = 0;
    for (const Task& t : tasks) {
      const bool audio = t.name == "vorell-mixer" || t.name == "vorell-reader" || t.name == "vorell-speakers";
      mixers += t.name == "vorell-mixer";
      readers += t.name == "vorell-reader";
      speakers_threads += t.name == "vorell-speakers";
      if (audio) {
        EXPECT_TRUE(t.policy == SCHED_FIFO || t.policy == SCHED_RR) << t.name << " runs with policy " << t.policy;
      } else {
        EXPECT_EQ(t.policy, SCHED_OTHER) << t.name << " runs at real-time priority";
      }
    }
    EXPECT_EQ(mixers, 1);
    EXPECT_GE(readers, 1);
    EXPECT_EQ(speakers_threads, 1);

    // The PCM the sink played needs only room for rounding; MP3 at 320 kb/s
    // adds noise of a few thousandths, far below the tenths a cut makes.
    expect_unbroken(speakers, "the speakers", 2e-3, calm.host());
    expect_unbroken(stream, "the listener", 1e-2, calm.host());
  }
  ASSERT_TRUE(calm.judged()) << calm.refusals();
}

}  // namespace
