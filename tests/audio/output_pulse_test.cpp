// The speakers device against a real PulseAudio server with null sinks: the
// device list, the configuration choice, a tone played through the stream
// and read back from the sink's monitor, and a sink that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer/output.h"
#include "audio/output_pulse_server.h"
#include "platform/realtime.h"

namespace vade::audio {
namespace {

using namespace std::chrono_literals;
using vade::test::PulseServer;

// Feeds a sine tone into a stream's ring the way the mixer thread does:
// whole 1024-float blocks, keeping 90 ms ahead, a turn every 4 ms.
class ToneFeeder {
 public:
  ToneFeeder(DeviceRing& ring, std::uint32_t rate, float left, float right)
      : thread_([this, &ring, rate, left, right] {
          // At the mixer thread's real-time priority, so a busy machine
          // starves it no more than the mixer.
          platform::make_this_thread_realtime(platform::AudioThread::mixer);
          const std::size_t target = std::size_t{rate} * 180 / 1000;
          std::vector<float> block(1024);
          double phase = 0.0;
          const double step = 2.0 * std::numbers::pi * 1000.0 / rate;
          while (!stop_) {
            while (ring.size() < target) {
              for (std::size_t i = 0; i < block.size(); i += 2) {
                float s = static_cast<float>(std::sin(phase));
                phase += step;
                block[i] = left * s;
                block[i + 1] = right * s;
              }
              ring.push(block);
            }
            std::this_thread::sleep_for(4ms);
          }
        }) {}
  ~ToneFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Root mean square of one channel, skipping the first quarter (the stream
// starting up).
double rms(const std::vector<float>& samples, int channels, int channel) {
  const std::size_t frames = samples.size() / channels;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t f = frames / 4; f < frames; ++f) {
    double x = samples[f * channels + channel];
    sum += x * x;
    ++n;
  }
  return n == 0 ? 0.0 : std::sqrt(sum / n);
}

const double kSineRms = 1.0 / std::numbers::sqrt2;

class PulseOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PulseServer({
        "load-module module-null-sink sink_name=vade_main rate=48000 channels=2 format=s16le "
        "sink_properties='device.description=\"Vade Test Speakers\"'",
        "load-module module-null-sink sink_name=vade_surround rate=96000 channels=6 "
        "format=float32le",
        "set-default-sink vade_main",
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->running()) << "the test's PulseAudio server did not start:\n"
                                    << server_->log();
  }

  // Opens the configuration chosen for `key`, recording the monitor name.
  std::unique_ptr<OutputStream> open(const std::string& key, std::shared_ptr<VolumeCell> volume,
                                     std::uint32_t engine_rate = 48000) {
    refresh_output_devices();
    std::optional<OutputConfig> config = choose_output_config(key, false, engine_rate);
    if (!config) return nullptr;
    return open_output_stream(*config, std::move(volume),
                              [this](const std::string& name) { monitor_name_ = name; });
  }

  static PulseServer* server_;
  std::string monitor_name_;
};

PulseServer* PulseOutput::server_ = nullptr;

TEST_F(PulseOutput, ListsSinksWithTheirFormatsAndTheDefault) {
  std::shared_ptr<const OutputDeviceList> list = refresh_output_devices();
  ASSERT_TRUE(list->readable);
  ASSERT_EQ(list->devices.size(), 2u);
  const OutputDeviceInfo& main = list->devices[0];
  EXPECT_EQ(main.endpoint_id, "vade_main");
  EXPECT_EQ(main.name, "Vade Test Speakers");
  ASSERT_TRUE(main.default_config);
  EXPECT_EQ(main.default_config->sample_rate, 48000u);
  EXPECT_EQ(main.default_config->channels, 2u);
  EXPECT_EQ(main.default_config->format, SampleFormat::i16);
  const OutputDeviceInfo& surround = list->devices[1];
  EXPECT_EQ(surround.endpoint_id, "vade_surround");
  ASSERT_TRUE(surround.default_config);
  EXPECT_EQ(surround.default_config->sample_rate, 96000u);
  EXPECT_EQ(surround.default_config->channels, 6u);
  EXPECT_EQ(surround.default_config->format, SampleFormat::f32);
  EXPECT_EQ(list->default_index, std::optional<std::size_t>(0));

  std::optional<OutputDevice> fallback = find_output_device("");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->key, "out:vade_main");
  std::optional<OutputDevice> named = find_output_device("out:vade_surround");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->device.endpoint_id, "vade_surround");
}

TEST_F(PulseOutput, ChoosesRatesTheServerConverts) {
  refresh_output_devices();
  // The sink's own rate when it is one of the start-up rates.
  std::optional<OutputConfig> main = choose_output_config("out:vade_main", false, 48000);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->sample_rate, 48000u);
  EXPECT_EQ(main->format, SampleFormat::i16);
  // 96000 is not: the server converts 48000 for it, in the sink's layout.
  std::optional<OutputConfig> surround = choose_output_config("out:vade_surround", false, 48000);
  ASSERT_TRUE(surround);
  EXPECT_EQ(surround->sample_rate, 48000u);
  EXPECT_EQ(surround->channels, 6u);
  EXPECT_EQ(surround->format, SampleFormat::f32);
  // A re-open keeps an engine rate of 44100 on a 48000 sink.
  std::optional<OutputConfig> reopen = choose_output_config("out:vade_main", true, 44100);
  ASSERT_TRUE(reopen);
  EXPECT_EQ(reopen->sample_rate, 44100u);
}

TEST_F(PulseOutput, PlaysTheMonitorMixAtTheSquaredMonitorVolume) {
  auto volume = std::make_shared<VolumeCell>(1.0f);
  std::unique_ptr<OutputStream> stream = open("out:vade_main", volume);
  ASSERT_TRUE(stream) << server_->log();
  EXPECT_EQ(monitor_name_, "Vade Test Speakers");
  EXPECT_EQ(stream->device_key(), "out:vade_main");
  ToneFeeder feeder(stream->device_ring(), 48000, 0.5f, 0.5f);

  std::vector<float> full = server_->record("vade_main.monitor", 48000, 2, 24000);
  ASSERT_EQ(full.size(), 48000u);
  EXPECT_NEAR(rms(full, 2, 0), 0.5 * kSineRms, 0.01);
  EXPECT_NEAR(rms(full, 2, 1), 0.5 * kSineRms, 0.01);

  // Half the monitor volume is a quarter of the amplitude, heard at once.
  volume->store(0.5f);
  std::this_thread::sleep_for(100ms);
  std::vector<float> half = server_->record("vade_main.monitor", 48000, 2, 24000);
  ASSERT_EQ(half.size(), 48000u);
  EXPECT_NEAR(rms(half, 2, 0), 0.125 * kSineRms, 0.005);

  EXPECT_GT(stream->progress(), 10u);
  EXPECT_FALSE(stream->error());
}

TEST_F(PulseOutput, SixChannelSinkGetsLeftAndRightOnItsFrontPair) {
  auto volume = std::make_shared<VolumeCell>(1.0f);
  std::unique_ptr<OutputStream> stream = open("out:vade_surround", volume);
  ASSERT_TRUE(stream) << server_->log();
  EXPECT_EQ(stream->channels(), 6u);
  ToneFeeder feeder(stream->device_ring(), 48000, 0.5f, 0.25f);

  // The null sink's own order starts front-left, front-left-of-centre, so
  // read it back in a fixed order to see where each channel went.
  std::vector<float> got = server_->record(
      "vade_surround.monitor", 96000, 6, 48000,
      "front-left,front-right,front-center,front-left-of-center,front-right-of-center,"
      "rear-center");
  ASSERT_EQ(got.size(), 6u * 48000u);
  // A starved feeder under heavy load lowers both channels alike, so the
  // mapping is judged by their ratio; the level only loosely.
  const double left = rms(got, 6, 0);
  EXPECT_NEAR(left, 0.5 * kSineRms, 0.05);
  EXPECT_NEAR(rms(got, 6, 1) / left, 0.5, 0.02);
  for (int ch = 2; ch < 6; ++ch) EXPECT_LT(rms(got, 6, ch), 0.001) << "channel " << ch;
}

TEST_F(PulseOutput, UnloadingTheSinkFailsTheStream) {
  std::optional<std::string> module =
      server_->pactl({"load-module", "module-null-sink", "sink_name=vade_gone"});
  ASSERT_TRUE(module);
  auto volume = std::make_shared<VolumeCell>(1.0f);
  std::unique_ptr<OutputStream> stream = open("out:vade_gone", volume);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->device_key(), "out:vade_gone");
  ToneFeeder feeder(stream->device_ring(), 48000, 0.5f, 0.5f);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (stream->progress() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(stream->progress(), 0u);
  EXPECT_FALSE(stream->error());

  ASSERT_TRUE(server_->pactl({"unload-module", module->substr(0, module->find('\n'))}));
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!stream->error() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stream->error());

  // The key no longer names a device: the default is chosen instead.
  refresh_output_devices();
  std::optional<OutputDevice> found = find_output_device("out:vade_gone");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "out:vade_main");
}

TEST_F(PulseOutput, WatcherFollowsTheServersDefault) {
  start_output_device_watcher();
  ASSERT_TRUE(server_->pactl({"set-default-sink", "vade_surround"}));
  // Never refreshed by hand: the watcher sees the change by itself.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::optional<OutputDevice> found;
  while (std::chrono::steady_clock::now() < deadline) {
    found = find_output_device("");
    if (found && found->key == "out:vade_surround") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "out:vade_surround");
}

TEST_F(PulseOutput, MissingSinkOpensNothing) {
  refresh_output_devices();
  std::optional<OutputConfig> config = choose_output_config("out:vade_main", false, 48000);
  ASSERT_TRUE(config);
  config->device.endpoint_id = "vade_not_there";
  bool named = false;
  std::unique_ptr<OutputStream> stream =
      open_output_stream(*config, std::make_shared<VolumeCell>(1.0f),
                         [&](const std::string&) { named = true; });
  EXPECT_FALSE(stream);
  EXPECT_FALSE(named);
}

}  // namespace
}  // namespace vade::audio
