// The input capture on a private PulseAudio server: null sinks fed with
// steady levels by playback streams of our own, their monitors, and
// microphones remapped from a monitor.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/input_capture.h"
#include "audio/capture/input_capture_parts.h"
#include "audio/mixer/mixer.h"
#include "audio/mixer_on_sink.h"
#include "audio/output_pulse_server.h"
#include "platform/pulse.h"

namespace vade::audio {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// Plays the same frame over and over into a sink; the values can change
// while it plays.
// The test's own tone source; a busy machine may take longer than the
// program's connect limit to open a stream.
constexpr std::chrono::milliseconds kToneOpenLimit{15000};

class Steady {
 public:
  Steady(const std::string& sink, std::vector<float> frame) : values_(frame.size()) {
    set(frame);
    platform::PulseFormat format{platform::PulseSample::f32, 48000,
                                 static_cast<std::uint8_t>(frame.size())};
    playback_ = platform::PulsePlayback::open(
        sink, format, platform::PulseLatency{},
        [this](void* data, std::size_t bytes) {
          auto* out = static_cast<float*>(data);
          const std::size_t n = bytes / sizeof(float);
          for (std::size_t i = 0; i < n; ++i) out[i] = values_[i % values_.size()].load();
        },
        nullptr, "test-steady", kToneOpenLimit);
  }
  bool playing() const { return playback_ != nullptr; }
  void set(const std::vector<float>& frame) {
    for (std::size_t i = 0; i < frame.size(); ++i) values_[i].store(frame[i]);
  }

 private:
  std::vector<std::atomic<float>> values_;
  std::unique_ptr<platform::PulsePlayback> playback_;
};

struct Peaks {
  float l = 0.0f;
  float r = 0.0f;
};

class InputOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log();
    refresh_output_devices();
  }
  void TearDown() override {
    if (thread_.joinable()) stop();
  }

  // Starts a capture of `key`; the failure text, or "" on success.
  std::string start(const std::string& key, float gain_db = 0.0f) {
    levels_ = new_input_levels(gain_db);
    stop_flag_ = std::make_shared<std::atomic<bool>>(false);
    errors_ = std::make_shared<InputErrorSlot>();
    auto got = start_input_capture(key, mixer_, levels_, errors_, stop_flag_);
    if (auto* text = std::get_if<std::string>(&got)) return *text;
    auto& started = std::get<CaptureStarted>(got);
    name_ = started.device_name;
    thread_ = std::move(started.thread);
    return "";
  }
  void stop() { stop_input_capture(InputCapture(stop_flag_, mixer_, std::move(thread_))); }

  // Waits for audio, then forgets the meters, waits a little and reads
  // them: what the capture delivers now.
  Peaks settle_and_read() {
    wait_until([&] { return levels_->level_l.load() > 0.0f || levels_->level_r.load() > 0.0f; },
               5s);
    std::this_thread::sleep_for(150ms);
    levels_->level_l.exchange(0.0f);
    levels_->level_r.exchange(0.0f);
    std::this_thread::sleep_for(250ms);
    return Peaks{levels_->level_l.exchange(0.0f), levels_->level_r.exchange(0.0f)};
  }

  // Everything waiting in the mixer's input feed.
  std::vector<float> drain_feed() {
    auto feed = mixer_->input_feed.lock();
    if (!feed->has_value()) return {};
    std::vector<float> out(kCaptureRingFloats);
    out.resize((*feed)->receiver.take(out));
    return out;
  }

  vade::test::PulseServer server_{{
      "load-module module-null-sink sink_name=room rate=48000 format=float32le "
      "sink_properties=device.description=Room",
      "load-module module-null-sink sink_name=booth rate=48000 format=s16le "
      "sink_properties=device.description=Booth",
      "load-module module-remap-source master=room.monitor source_name=mic "
      "source_properties=device.description=Microphone",
      "load-module module-remap-source master=room.monitor source_name=mono channels=1 "
      "channel_map=mono master_channel_map=front-left remix=no",
      "load-module module-null-sink sink_name=quad rate=48000 format=float32le channels=4 "
      "channel_map=front-left,front-right,rear-left,rear-right sink_properties=device.description=Quad",
      "load-module module-null-sink sink_name=u8 rate=48000 format=u8",
      "load-module module-null-sink sink_name=s16be rate=48000 format=s16be",
      "load-module module-null-sink sink_name=s32be rate=48000 format=s32be",
      "load-module module-null-sink sink_name=f32be rate=48000 format=float32be",
      "load-module module-null-sink sink_name=s24 rate=48000 format=s24le",
      "set-default-sink room",
      "set-default-source mic",
  }};
  std::shared_ptr<Mixer> mixer_ = new_mixer(48000);
  std::shared_ptr<InputLevels> levels_;
  std::shared_ptr<InputErrorSlot> errors_;
  InputStopFlag stop_flag_;
  std::thread thread_;
  std::string name_;
};

TEST_F(InputOnPulse, LevelsFollowGainAndChannelMode) {
  Steady tone("room", {0.5f, 0.1f});
  ASSERT_TRUE(tone.playing());
  ASSERT_EQ(start("in:mic"), "");
  EXPECT_EQ(name_, "Microphone");
  {
    auto feed = mixer_->input_feed.lock();
    ASSERT_TRUE(feed->has_value());
    EXPECT_EQ((*feed)->rate, 48000.0);
  }

  // The data callback reads the mode afresh for every buffer.
  struct Case {
    std::uint8_t mode;
    float l, r;
  };
  for (const Case& c : {Case{0, 0.5f, 0.1f}, Case{1, 0.5f, 0.5f}, Case{2, 0.1f, 0.1f},
                        Case{3, 0.3f, 0.3f}, Case{5, 0.5f, 0.1f}}) {
    levels_->mode.store(c.mode);
    const Peaks got = settle_and_read();
    EXPECT_NEAR(got.l, c.l, 1e-5f) << int(c.mode);
    EXPECT_NEAR(got.r, c.r, 1e-5f) << int(c.mode);
  }

  // 40 dB asks for more than the +30 dB the gain allows.
  levels_->mode.store(0);
  tone.set({0.01f, -0.02f});
  levels_->gain.store(new_input_levels(40.0f)->gain.load());
  Peaks got = settle_and_read();
  EXPECT_NEAR(got.l, 0.316228f, 1e-4f);
  EXPECT_NEAR(got.r, 0.632456f, 1e-4f);

  // Let a buffer arrive after that read, so there is a peak to keep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((levels_->level_l.load() == 0.0f || levels_->level_r.load() == 0.0f) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  EXPECT_FALSE(errors_->lock()->has_value());
  // A poll after the capture stopped finds the last peaks, the next none.
  EXPECT_GT(levels_->level_l.exchange(0.0f), 0.0f);
  EXPECT_GT(levels_->level_r.exchange(0.0f), 0.0f);
  EXPECT_EQ(levels_->level_l.exchange(0.0f), 0.0f);
  EXPECT_EQ(levels_->level_r.exchange(0.0f), 0.0f);
}

TEST_F(InputOnPulse, MonoAndWideDevicesGiveTwoChannels) {
  Steady tone("room", {0.5f, 0.1f});
  Steady wide("quad", {0.4f, 0.2f, 0.9f, 0.9f});
  ASSERT_TRUE(tone.playing() && wide.playing());

  ASSERT_EQ(start("in:mono", 6.0f), "");
  Peaks got = settle_and_read();
  EXPECT_NEAR(got.l, 0.5f * 1.99526f, 1e-4f);
  EXPECT_NEAR(got.r, 0.5f * 1.99526f, 1e-4f);
  stop();

  ASSERT_EQ(start("out:quad"), "");
  EXPECT_EQ(name_, "Quad");
  got = settle_and_read();
  EXPECT_NEAR(got.l, 0.4f, 1e-5f);
  EXPECT_NEAR(got.r, 0.2f, 1e-5f);
}

TEST_F(InputOnPulse, EveryFormatTheServerOffers) {
  struct Case {
    std::string sink;
    float tolerance;
  };
  const std::vector<Case> cases = {
      {"u8", 1.0f / 64}, {"s16be", 1e-4f}, {"booth", 1e-4f}, {"s32be", 1e-6f}, {"f32be", 1e-6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink);
    Steady tone(c.sink, {0.5f, -0.25f});
    ASSERT_TRUE(tone.playing());
    ASSERT_EQ(start("out:" + c.sink), "");
    const Peaks got = settle_and_read();
    EXPECT_NEAR(got.l, 0.5f, c.tolerance);
    EXPECT_NEAR(got.r, 0.25f, c.tolerance);
    // Signs survive the byte order (a busy machine may leave gaps of
    // silence in the tone, so any frame will do).
    const std::vector<float> held = drain_feed();
    bool found = false;
    for (std::size_t i = 0; i + 1 < held.size() && !found; i += 2) {
      found = std::fabs(held[i] - 0.5f) <= c.tolerance && std::fabs(held[i + 1] + 0.25f) <= c.tolerance;
    }
    EXPECT_TRUE(found);
    stop();
  }
  EXPECT_EQ(start("out:s24"), "This device uses an unsupported audio format (I24)");
  EXPECT_TRUE(stop_flag_->load());
  EXPECT_FALSE(mixer_->input_feed.lock()->has_value());
}

TEST_F(InputOnPulse, KeysThatNameNoDevice) {
  struct Case {
    std::string key;
    std::string want;
  };
  const std::string gone = kInputNotConnected;
  const std::vector<Case> cases = {
      {"room", kUnknownDevice},
      {"in:nothing", gone},
      {"out:nothing", gone},
      // Monitors are no inputs, sources no outputs.
      {"in:room.monitor", gone},
      {"out:mic", gone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start(c.key), c.want) << c.key;
    EXPECT_TRUE(stop_flag_->load()) << c.key;
    EXPECT_FALSE(mixer_->input_feed.lock()->has_value()) << c.key;
  }
  // The empty key is the server's default source.
  ASSERT_EQ(start(""), "");
  EXPECT_EQ(name_, "Microphone");
}

TEST_F(InputOnPulse, LoopbackOnlyForTheDeviceTheMonitorMixPlaysTo) {
  auto loopback_of = [&](const std::string& key) {
    EXPECT_EQ(start(key), "") << key;
    const bool loopback = mixer_->loopback_input.load();
    stop();
    EXPECT_FALSE(mixer_->loopback_input.load());
    return loopback;
  };
  // Speakers closed: never loopback.
  EXPECT_FALSE(loopback_of("out:room"));

  std::optional<OutputConfig> config = choose_output_config("", false, 48000);
  ASSERT_TRUE(config);
  auto waker = test::wake_sink(*config);
  ASSERT_TRUE(waker);
  test::MixerLoop loop(config, mixer_);
  ASSERT_TRUE(wait_until([&] { return monitor_device_name(*mixer_) == "Room"; }, 5s));
  EXPECT_TRUE(loopback_of("out:room"));
  EXPECT_FALSE(loopback_of("out:booth"));
  EXPECT_FALSE(loopback_of("in:mic"));

  // The speakers moved to the booth while the room stays the default.
  set_mixer_speakers(*mixer_, "out:booth");
  ASSERT_TRUE(wait_until([&] { return monitor_device_name(*mixer_) == "Booth"; }, 5s));
  EXPECT_TRUE(loopback_of("out:booth"));
  EXPECT_FALSE(loopback_of("out:room"));
}

TEST_F(InputOnPulse, BlocksPileUpAndDropWhenNobodyDrains) {
  Steady tone("room", {0.5f, 0.1f});
  ASSERT_TRUE(tone.playing());
  ASSERT_EQ(start("in:mic"), "");
  // Nothing mixes the input: the ring fills (about 1.4 s), then blocks drop.
  ASSERT_TRUE(wait_until([&] { return levels_->dropped_blocks.load() > 0; }, 8s));
  const std::vector<float> held = drain_feed();
  // Full but for less than one device buffer.
  EXPECT_GT(held.size(), kCaptureRingFloats - 48000 / 4);
  EXPECT_EQ(levels_->glitches.load(), 0u);
}

TEST_F(InputOnPulse, StopClosesTheStreamPromptly) {
  // Each remapped source records its master through a stream of its own.
  auto streams = [&] { return server_.pactl({"list", "short", "source-outputs"}).value_or("?"); };
  const std::string before = streams();
  ASSERT_EQ(start("in:mic"), "");
  EXPECT_NE(streams(), before);
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  // The thread looks at its flag every 100 ms; a generous bound for a busy
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(mixer_->input_feed.lock()->has_value());
  EXPECT_TRUE(wait_until([&] { return streams() == before; }, 3s));
}

// The index of the loaded module whose arguments hold `arg`; "" when none.
std::string module_with(const vade::test::PulseServer& server, const std::string& arg) {
  std::istringstream rows(server.pactl({"list", "short", "modules"}).value_or(""));
  std::string row;
  while (std::getline(rows, row)) {
    if ((row + " ").find(arg + " ") != std::string::npos) return row.substr(0, row.find('\t'));
  }
  return "";
}

TEST_F(InputOnPulse, AnUnpluggedDeviceIsPickedUpAgainWhenItComesBack) {
  struct Case {
    std::string key;
    std::string arg;     // the argument that finds the device's module
    std::string module;  // how to load it again
    std::string tone_sink;
    float l, r;
  };
  const std::vector<Case> cases = {
      {"in:mic", "source_name=mic",
       "module-remap-source master=room.monitor source_name=mic "
       "source_properties=device.description=Microphone",
       "room", 0.5f, 0.1f},
      {"out:booth", "sink_name=booth",
       "module-null-sink sink_name=booth rate=48000 format=s16le "
       "sink_properties=device.description=Booth",
       "booth", 0.25f, 0.125f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto tone = std::make_unique<Steady>(c.tone_sink, std::vector<float>{c.l, c.r});
    ASSERT_TRUE(tone->playing());
    ASSERT_EQ(start(c.key), "");
    ASSERT_GT(settle_and_read().l, 0.0f);

    const std::string module = module_with(server_, c.arg);
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(server_.pactl({"unload-module", module}));
    ASSERT_TRUE(wait_until([&] { return errors_->lock()->has_value(); }, 10s));
    EXPECT_EQ(errors_->lock()->value_or(""), kInputUnplugged);
    // The capture and its feed stay for the device's return.
    EXPECT_FALSE(stop_flag_->load());
    EXPECT_TRUE(mixer_->input_feed.lock()->has_value());
    drain_feed();

    std::vector<std::string> load{"load-module"};
    std::istringstream words(c.module);
    for (std::string w; words >> w;) load.push_back(w);
    ASSERT_TRUE(server_.pactl(load));
    tone = std::make_unique<Steady>(c.tone_sink, std::vector<float>{c.l, c.r});
    ASSERT_TRUE(tone->playing());

    // Samples of the tone reach the same feed again, and the text goes.
    bool heard = false;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::vector<float> held = drain_feed();
          for (std::size_t i = 0; i + 1 < held.size() && !heard; i += 2) {
            heard = std::fabs(held[i] - c.l) < 1e-3f && std::fabs(held[i + 1] - c.r) < 1e-3f;
          }
          return heard;
        },
        10s));
    EXPECT_TRUE(wait_until([&] { return !errors_->lock()->has_value(); }, 5s))
        << errors_->lock()->value_or("");
    stop();
  }
}

TEST_F(InputOnPulse, AServerThatGoesAwayIsNoUnpluggedDevice) {
  ASSERT_EQ(start("in:mic"), "");
  // Closes every client's connection, pactl's own included.
  server_.pactl({"unload-module", "module-native-protocol-unix"});
  ASSERT_TRUE(wait_until([&] { return errors_->lock()->has_value(); }, 10s));
  EXPECT_EQ(errors_->lock()->value_or(""), "Audio device problem: Connection terminated");
  EXPECT_FALSE(stop_flag_->load());
}

}  // namespace
}  // namespace vade::audio
