// The video commands through their registry, against a real mixer, saved
// settings and the program's own sender threads.
#include "video/video_commands.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "json/args.h"
#include "json/value.h"
#include "settings/settings.h"
#include "video/packet_queue.h"

namespace vade::video {
namespace {

using namespace std::chrono_literals;

// These meta values come back as VideoMeta{1280, 720, 30, 2500, 128} in the slot once a start
// succeeds.
constexpr const char* kMeta =
    R"({"meta":{"width":1280,"height":720,"fps":30,"video_kbps":2500,"audio_kbps":128}})";

// Holds the handlers the video commands bind, and calls them as the
// dispatcher does: a refused argument is the command's failure.
class Registry : public json::CommandRegistry {
 public:
  // Binding a name a second time replaces the handler bound before.
  void bind(std::string_view name, json::Handler handler) override {
    handlers_[std::string(name)] = std::move(handler);
  }
  // The body is parsed as JSON into the request's args. With no body given, the handler sees an
  // empty object.
  json::Answer call(const std::string& name, std::string_view body = "{}") {
    json::Request r;
    r.name = name;
    r.args = json::parse(body);
    return run(r);
  }
  // A raw request carries its bytes as given, with no JSON args.
  json::Answer raw(const std::string& name, std::string bytes) {
    json::Request r;
    r.name = name;
    r.raw = true;
    r.bytes = std::move(bytes);
    return run(r);
  }

 private:
  // A name that was never bound makes handlers_.at throw std::out_of_range. That exception, like
  // any std::exception a handler throws, becomes an error answer whose body is what().
  json::Answer run(json::Request& r) {
    try {
      return handlers_.at(r.name)(r);
    } catch (const std::exception& e) {
      return json::Answer::error(e.what());
    }
  }
  std::map<std::string, json::Handler> handlers_;
};

// Writes the value little-endian. For example, 48000 (0xBB80) becomes the bytes 80 BB 00 00.
std::string le32(std::uint32_t v) {
  std::string b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return b;
}

// The body is a 4-byte little-endian rate followed by each float's bit pattern, so two samples
// make 12 bytes.
std::string sound_body(std::uint32_t rate, std::vector<float> samples) {
  std::string b = le32(rate);
  for (float s : samples) b += le32(std::bit_cast<std::uint32_t>(s));
  return b;
}

// Names of this process's threads that send to a destination.
std::multiset<std::string> sender_threads() {
  // Reads each thread's name from /proc/self/task/<id>/comm, so this only works on Linux. A
  // multiset keeps two senders with the same name as two entries.
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("rtmp-")) names.insert(name);
  }
  return names;
}

// A thread names itself as it starts: wait for it.
std::multiset<std::string> wait_sender_threads(std::size_t count) {
  // Polls every 10ms for up to 30s. It returns the last names seen even when the count was never
  // reached, so a failed comparison shows what was running.
  const auto until = std::chrono::steady_clock::now() + 30s;
  auto names = sender_threads();
  while (names.size() != count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    names = sender_threads();
  }
  return names;
}

class VideoCommands : public ::testing::Test {
 protected:
  // The two sync hooks only count their calls, so tests can check how often start and stop ask for
  // them.
  void SetUp() override {
    VideoContext c;
    c.video = &slot_;
    c.mixer = mixer_;
    c.data_dir = root_.path();
    c.sync_input_capture = [this] { ++syncs_; };
    c.sync_input_task = [this] { ++sync_tasks_; };
    register_video_commands(registry_, std::move(c));
  }
  // Stopping in TearDown ends any sender a test left running. The answer is ignored because video
  // may already be off.
  void TearDown() override { (void)registry_.call("video_stop"); }

  void save_destinations(std::vector<settings::VideoDest> dests) {
    settings::Settings s;
    s.video.destinations = std::move(dests);
    // A save result that tests true fails the test. This is a fatal assertion inside a helper, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_FALSE(settings::save_settings_file(root_.path(), s));
  }
  // The tap counts as on while the mixer's video_tap optional holds a value.
  bool tap_on() { return mixer_->video_tap.lock()->has_value(); }
  bool live() { return slot_.lock()->has_value(); }
  // Puts a running output with thread-less destinations in the slot; the
  // test holds their receiving ends.
  std::vector<PacketReceiver> go_live_without_senders(std::size_t destinations) {
    // Each output gets a default-constructed std::thread, so no sender runs. The test reads what
    // the commands queued through the returned receivers and names the outputs d0, d1 and so on.
    std::vector<PacketReceiver> receivers;
    std::vector<VideoOutput> outputs;
    for (std::size_t i = 0; i < destinations; ++i) {
      PacketQueue q = make_packet_queue();
      receivers.push_back(std::move(q.receiver));
      outputs.emplace_back(std::move(q.sender), std::make_shared<OutputShared>("d" + std::to_string(i)),
                           std::thread{});
    }
    slot_.lock()->emplace(std::move(outputs), VideoMeta{});
    return receivers;
  }

  testing::TempDir root_;
  // The mixer's 48000 Hz rate is what a start answers with and what heads every audio pull.
  std::shared_ptr<audio::Mixer> mixer_ = audio::new_mixer(48000);
  VideoSlot slot_;
  int syncs_ = 0;
  int sync_tasks_ = 0;
  Registry registry_;
};

// Fills a VideoDest in field order with "custom" as its third value.
settings::VideoDest custom(bool enabled, std::string name, std::string url, std::string key) {
  return settings::VideoDest{enabled, std::move(name), "custom", std::move(url), std::move(key)};
}

TEST_F(VideoCommands, StartRunsOneSenderPerEnabledDestinationUntilStop) {
  // Only the second destination is enabled. "rtmp-" plus "Caf" plus four two-byte é is 16 bytes,
  // more than the 15 a Linux thread name holds, and the expected name drops the whole last é
  // rather than half of it.
  ASSERT_NO_FATAL_FAILURE(save_destinations({
      custom(false, "First", "rtmp://127.0.0.1:9/live", "one"),
      // Longer than a thread name may be, with a character across the cut.
      custom(true, "Caf\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "rtmp://127.0.0.1:9/live", "two"),
  }));
  json::Answer a = registry_.call("video_start", kMeta);
  ASSERT_EQ(a.kind, json::Answer::Kind::json) << a.body;
  // A successful start answers with the mixer's rate as its JSON body.
  EXPECT_EQ(a.body, "48000");
  EXPECT_EQ(wait_sender_threads(1), (std::multiset<std::string>{"rtmp-Caf\xC3\xA9\xC3\xA9\xC3\xA9"}));
  EXPECT_TRUE(tap_on());
  // Starting asks for the input task sync once and the capture sync not at all.
  EXPECT_EQ(sync_tasks_, 1);

  const json::Value status = json::parse(registry_.call("video_status").body);
  EXPECT_TRUE(status.find("live")->boolean);
  ASSERT_EQ(status.find("outputs")->items.size(), 1u);
  const json::Value& row = status.find("outputs")->items[0];
  EXPECT_EQ(row.find("name")->text, "Caf\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9") << "the status keeps the whole name";
  EXPECT_EQ(row.find("queue")->text, "0");
  EXPECT_EQ(row.find("dropped")->text, "0");
  EXPECT_EQ(slot_.lock()->value().meta, (VideoMeta{1280, 720, 30, 2500, 128}));

  a = registry_.call("video_stop");
  EXPECT_EQ(a.body, "null");
  // This is checked without waiting, so the sender threads must already be joined when video_stop
  // answers.
  EXPECT_TRUE(sender_threads().empty()) << "joined before the answer";
  EXPECT_FALSE(live());
  EXPECT_FALSE(tap_on());
  // Stopping asks for the capture sync once.
  EXPECT_EQ(syncs_, 1);
}

TEST_F(VideoCommands, ASecondStartReplacesTheRunningOutput) {
  ASSERT_NO_FATAL_FAILURE(save_destinations({custom(true, "A", "rtmp://127.0.0.1:9/live/k", "")}));
  ASSERT_EQ(registry_.call("video_start", kMeta).body, "48000");
  // Holding the first output's shared state keeps it alive to check its stop flag after the
  // replacement.
  const std::shared_ptr<OutputShared> first = slot_.lock()->value().outputs.at(0).shared;

  ASSERT_NO_FATAL_FAILURE(save_destinations({custom(true, "B", "rtmp://127.0.0.1:9/live/k", ""),
                                             custom(true, "C", "rtmps://127.0.0.1:9/live/k", "")}));
  ASSERT_EQ(registry_.call("video_start", kMeta).body, "48000");
  EXPECT_TRUE(first->stop.load());
  EXPECT_EQ(wait_sender_threads(2), (std::multiset<std::string>{"rtmp-B", "rtmp-C"}));
  EXPECT_TRUE(tap_on());
}

TEST_F(VideoCommands, AStartThatFailsLeavesVideoOff) {
  ASSERT_NO_FATAL_FAILURE(save_destinations({custom(true, "A", "rtmp://127.0.0.1:9/live/k", "")}));
  ASSERT_EQ(registry_.call("video_start", kMeta).body, "48000");
  const std::shared_ptr<OutputShared> running = slot_.lock()->value().outputs.at(0).shared;

  struct Case {
    std::vector<settings::VideoDest> dests;
    std::string text;
  };
  // A list with only disabled destinations fails the same way as an empty one. In the third case
  // "Main" has the port "x", and the start fails on it before the ftp destination is ever looked
  // at.
  const Case cases[] = {
      {{custom(false, "A", "rtmp://127.0.0.1:9/live/k", "")}, kNoDestination},
      {{}, kNoDestination},
      // The first unusable one ends the start before any sender runs.
      {{custom(true, "Good", "rtmp://127.0.0.1:9/live/k", ""), custom(true, "Main", "rtmp://h:x/a", "k"),
        custom(true, "Other", "ftp://h/a/k", "")},
       "Main: Bad port in the server link"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(save_destinations(c.dests));
    // Turning the tap on before each attempt shows that a failed start turns it off again.
    audio::set_video_tap(*mixer_, true);
    const int syncs = syncs_;
    const json::Answer a = registry_.call("video_start", kMeta);
    EXPECT_EQ(a.kind, json::Answer::Kind::error);
    EXPECT_EQ(a.body, c.text);
    EXPECT_FALSE(live()) << c.text;
    EXPECT_FALSE(tap_on()) << c.text;
    // Each failed start asks for the capture sync exactly once.
    EXPECT_EQ(syncs_, syncs + 1) << c.text;
    EXPECT_TRUE(sender_threads().empty()) << c.text;
  }
  EXPECT_TRUE(running->stop.load()) << "the old output was stopped first";

  // A meta object without fps is refused while the arguments are read. The error names the
  // argument, the command and the missing field.
  const json::Answer refused = registry_.call(
      "video_start", R"({"meta":{"width":1280,"height":720,"video_kbps":2500,"audio_kbps":128}})");
  EXPECT_EQ(refused.body, "invalid args `meta` for command `video_start`: missing field `fps`");
}

TEST_F(VideoCommands, StatusAndAudioWhenNotLive) {
  // When not live, the status shows zero seconds and no outputs.
  EXPECT_EQ(registry_.call("video_status").body, R"({"live":false,"seconds":0,"outputs":[]})");
  const json::Answer pulled = registry_.call("video_audio_pull");
  EXPECT_EQ(pulled.kind, json::Answer::Kind::raw);
  // A pull while not live still answers raw, with only the 4-byte rate header.
  EXPECT_EQ(pulled.body, le32(48000));

  audio::set_video_tap(*mixer_, true);
  // A stop while not live still turns the tap off and syncs once.
  EXPECT_EQ(registry_.call("video_stop").body, "null");
  EXPECT_FALSE(tap_on());
  EXPECT_EQ(syncs_, 1);
}

TEST_F(VideoCommands, AudioPullHandsOverWhatTheTapCollected) {
  audio::set_video_tap(*mixer_, true);
  // The pull answers the rate header followed by the four collected samples and leaves the tap
  // empty but on.
  mixer_->video_tap.lock()->value().push(std::vector<float>{0.5f, -1.0f, 0.25f, 0.0f});
  EXPECT_EQ(registry_.call("video_audio_pull").body, sound_body(48000, {0.5f, -1.0f, 0.25f, 0.0f}));
  EXPECT_EQ(registry_.call("video_audio_pull").body, le32(48000)) << "the tap is empty now";
  EXPECT_TRUE(tap_on());
}

TEST_F(VideoCommands, StatusReportsEachQueueFill) {
  // A pending count of 300 is reported as queue 50, while 600 and 900 are both reported as 100.
  // Only the first output has dropped packets, and only the second is in error.
  auto receivers = go_live_without_senders(3);
  {
    auto held = slot_.lock();
    const std::uint64_t pending[] = {300, 600, 900};
    for (std::size_t i = 0; i < 3; ++i) held->value().outputs[i].shared->pending = pending[i];
    held->value().outputs[0].shared->dropped = 7;
    // Setting the start time 42s back means the reported seconds must be at least 42. The bound of
    // 100 leaves room for a slow run.
    held->value().started = std::chrono::steady_clock::now() - 42s;
    auto status = held->value().outputs[1].shared->status.lock();
    status->state = OutputState::error;
    status->message = "Connection refused";
  }
  const std::string body = registry_.call("video_status").body;
  const std::string seconds = json::parse(body).find("seconds")->text;
  EXPECT_GE(std::stoi(seconds), 42);
  EXPECT_LT(std::stoi(seconds), 100);
  // Outputs nobody touched report the state "connecting" with an empty message and zero counters.
  EXPECT_EQ(body,
            R"({"live":true,"seconds":)" + seconds + R"(,"outputs":[)"
            R"({"name":"d0","state":"connecting","message":"","bytes":0,"kbps":0,"dropped":7,"since":0,"queue":50},)"
            R"({"name":"d1","state":"error","message":"Connection refused","bytes":0,"kbps":0,"dropped":0,"since":0,"queue":100},)"
            R"({"name":"d2","state":"connecting","message":"","bytes":0,"kbps":0,"dropped":0,"since":0,"queue":100}]})");
}

TEST_F(VideoCommands, PacketsReachTheRunningOutputInBodyOrder) {
  // A packet is a kind byte, a flag byte of 1, a little-endian timestamp and one payload byte "x".
  // An entry prefixes it with its little-endian length.
  auto packet = [](std::uint8_t kind, std::uint32_t ts) {
    std::string p{static_cast<char>(kind), 1};
    return p + le32(ts) + "x";
  };
  auto entry = [](const std::string& p) { return le32(static_cast<std::uint32_t>(p.size())) + p; };
  // The run holds kinds 2, 3 and 9 and ends with one stray byte. Both calls still answer null, and
  // only the kind 2 and kind 3 packets reach the queues.
  const std::string run = entry(packet(2, 10)) + entry(packet(3, 11)) + entry(packet(9, 12)) + "\x01";

  // Not live: parsed and let go.
  EXPECT_EQ(registry_.raw("video_packets", run).body, "null");
  EXPECT_EQ(registry_.raw("video_packet", packet(2, 1)).body, "null");

  auto receivers = go_live_without_senders(2);
  EXPECT_EQ(registry_.raw("video_packets", run).body, "null");
  EXPECT_EQ(registry_.raw("video_packet", packet(0, 0)).body, "null");
  // This sound packet is stamped 5, earlier than the sound already sent at 11, so it is refused
  // yet still answers null.
  EXPECT_EQ(registry_.raw("video_packet", packet(3, 5)).body, "null") << "older sound: refused by the guard";
  for (PacketReceiver& r : receivers) {
    std::vector<std::size_t> kinds;
    while (auto got = r.receive_for(0ms).packet) kinds.push_back(got->index());
    EXPECT_EQ(kinds, (std::vector<std::size_t>{2, 3, 0}));
  }
  // Calling the packet commands with JSON instead of raw bytes answers "expected raw data".
  EXPECT_EQ(registry_.call("video_packets", "{}").body, "expected raw data");
  EXPECT_EQ(registry_.call("video_packet", "{}").body, "expected raw data");
}

TEST_F(VideoCommands, VideoSoundIsQueuedOnlyWhileOnAndAtAUsableRate) {
  // The queue length is the size of the resampler inside the mixer's video sound.
  auto queued = [&] { return mixer_->video_sound.lock()->resampler.size(); };
  // An emptied queue holds one silent frame.
  constexpr std::size_t kEmpty = 1;
  const std::string one_frame = sound_body(48000, {0.5f, 0.5f});

  EXPECT_EQ(registry_.raw("video_sound_in", one_frame).body, "null");
  EXPECT_EQ(queued(), kEmpty) << "off: not queued";

  ASSERT_EQ(registry_.call("video_sound_set", R"({"on":true,"gain":1})").body, "null");
  struct Step {
    const char* what;
    std::string body;
    std::size_t queued;
  };
  // Each step reads the queue length after its body. At 44100 Hz the queue empties and then takes
  // two frames, and at 8000 Hz it empties and takes one.
  const Step steps[] = {
      {"one stereo frame in 12 bytes", one_frame, kEmpty + 1},
      {"11 bytes carry nothing", one_frame.substr(0, 11), kEmpty + 1},
      {"an odd last sample is left out", sound_body(48000, {0.1f, 0.1f, 0.2f}), kEmpty + 2},
      {"7999 Hz is ignored", sound_body(7999, {0.1f, 0.1f}), kEmpty + 2},
      {"1 Hz off keeps the queue", sound_body(48001, {0.1f, 0.1f}), kEmpty + 3},
      {"and 1 Hz back", sound_body(48000, {0.1f, 0.1f}), kEmpty + 4},
      {"a new rate empties it", sound_body(44100, {0.1f, 0.1f, 0.1f, 0.1f}), kEmpty + 2},
      {"8000 Hz is taken", sound_body(8000, {0.1f, 0.1f}), kEmpty + 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(registry_.raw("video_sound_in", s.body).body, "null") << s.what;
    EXPECT_EQ(queued(), s.queued) << s.what;
  }
  {
    auto vs = mixer_->video_sound.lock();
    // The ratio follows the last taken rate against the mixer's rate: 8000 / 48000.
    EXPECT_EQ(vs->rate, 8000.0);
    EXPECT_DOUBLE_EQ(vs->ratio, 8000.0 / 48000.0);
  }

  // Non-finite samples arrive as silence.
  ASSERT_EQ(registry_.call("video_sound_set", R"({"on":false,"gain":1})").body, "null");
  ASSERT_EQ(registry_.call("video_sound_set", R"({"on":true,"gain":1})").body, "null");
  // A NaN and a negative infinity are queued as a 0, 0 frame.
  registry_.raw("video_sound_in", sound_body(8000, {std::nanf(""), -INFINITY}));
  EXPECT_EQ(mixer_->video_sound.lock()->resampler.at(1), (audio::StereoFrame{0.0f, 0.0f}));
  EXPECT_EQ(registry_.call("video_sound_in", "{}").body, "expected raw audio");
}

TEST_F(VideoCommands, VideoSoundSwitchAndGain) {
  // The tuple is on, gain, queue length and started, read under a single lock.
  auto state = [&] {
    auto vs = mixer_->video_sound.lock();
    return std::tuple(vs->on, vs->gain, vs->resampler.size(), vs->started);
  };
  auto set = [&](const char* body) { ASSERT_EQ(registry_.call("video_sound_set", body).body, "null"); };
  auto fill = [&] {
    registry_.raw("video_sound_in", sound_body(48000, {0.1f, 0.1f, 0.2f, 0.2f}));
    mixer_->video_sound.lock()->started = true;
  };

  set(R"({"on":true,"gain":3})");
  // A gain of 3 is held at 2. Switching on leaves only the silent frame, with started cleared.
  EXPECT_EQ(state(), std::tuple(true, 2.0f, 1u, false));
  fill();
  set(R"({"on":true,"gain":-1})");
  // A gain of -1 is held at 0. The two frames from fill stay on top of the silent one, making
  // three, and started stays set.
  EXPECT_EQ(state(), std::tuple(true, 0.0f, 3u, true)) << "on twice keeps what is queued";
  set(R"({"on":false,"gain":0.5})");
  // Switching off empties the queue back to the silent frame and clears started.
  EXPECT_EQ(state(), std::tuple(false, 0.5f, 1u, false));
  // Off again empties it, even when something put sound there meanwhile.
  mixer_->video_sound.lock()->resampler.push_interleaved(std::vector<float>{0.3f, 0.3f});
  mixer_->video_sound.lock()->started = true;
  set(R"({"on":false,"gain":1})");
  EXPECT_EQ(state(), std::tuple(false, 1.0f, 1u, false));
  // A body without a gain is refused as an error.
  EXPECT_EQ(registry_.call("video_sound_set", R"({"on":true})").kind, json::Answer::Kind::error);
}

}  // namespace
}  // namespace vade::video
