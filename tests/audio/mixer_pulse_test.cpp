// The mixer thread against a real PulseAudio server with a null sink: the
// monitor mix reaches the sink at the expected level, and when the sink
// goes away the thread falls back to the wall clock without losing time.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "audio/mixer/mixer.h"
#include "audio/output_pulse_server.h"
#include "mixer_on_sink.h"
#include "mixer_test_util.h"

namespace vade::audio {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr std::uint32_t kMonitorRate = 48000;

using test::wait_until;

// Amplitude of a sine from its RMS, left channel of interleaved stereo.
double sine_amplitude(const std::vector<float>& samples, std::size_t skip_frames) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 2 * skip_frames; i + 1 < samples.size(); i += 2) {
    sum += static_cast<double>(samples[i]) * samples[i];
    ++n;
  }
  return n == 0 ? 0.0 : std::sqrt(2.0 * sum / static_cast<double>(n));
}

TEST(MixerOnPulse, MonitorMixReachesTheSinkAndFallsBackWhenItGoes) {
  vade::test::PulseServer server(
      {"load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le"});
  ASSERT_TRUE(server.running()) << server.log();
  refresh_output_devices();

  const std::string key = "out:speakers";
  auto mixer = new_mixer(kMonitorRate, key);
  set_crossfader(*mixer, 0.0f);
  // A 1 kHz sine at 0.5 on deck A; the monitor volume 0.8 plays it at 0.64
  // of that (the volume is applied squared).
  test::play_relay(*mixer->decks[0], test::relay_of(40 * kMonitorRate, kMonitorRate, [](std::size_t i) {
    return 0.5f * static_cast<float>(
                      std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kMonitorRate));
  }));

  std::optional<OutputConfig> config = choose_output_config(key, false, kMonitorRate);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sample_rate, kMonitorRate);

  std::unique_ptr<OutputStream> waker = test::wake_sink(*config);
  ASSERT_TRUE(waker);
  test::MixerLoop loop(config, mixer);

  ASSERT_TRUE(wait_until([&] { return !monitor_device_name(*mixer).empty(); }, 3s));
  std::this_thread::sleep_for(300ms);

  std::vector<float> heard = server.record("speakers.monitor", kMonitorRate, 2, kMonitorRate / 2);
  ASSERT_EQ(heard.size(), kMonitorRate);
  EXPECT_NEAR(sine_amplitude(heard, kMonitorRate / 10), 0.5 * 0.64, 0.01);

  // While the device paces the thread, the deck keeps real time.
  auto deck_seconds = [&] { return test::deck_position(*mixer->decks[0]) / kMonitorRate; };
  auto t0 = MixerClock::now();
  double p0 = deck_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_NEAR(deck_seconds() - p0, Seconds(MixerClock::now() - t0).count(), 0.15);

  // Choosing the speakers again re-opens the device, even the same one.
  auto mixer_stream = [&]() -> std::string {
    // The mixer's stream is the newest one on the sink.
    std::optional<std::string> list = server.pactl({"list", "short", "sink-inputs"});
    if (!list || list->empty()) return "";
    std::string last = list->substr(0, list->find_last_not_of('\n') + 1);
    last = last.substr(last.find_last_of('\n') + 1);
    return last.substr(0, last.find('\t'));
  };
  const std::string before = mixer_stream();
  ASSERT_FALSE(before.empty());
  set_mixer_speakers(*mixer, key);
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string now = mixer_stream();
        return !now.empty() && now != before;
      },
      2s));
  EXPECT_TRUE(wait_until([&] { return !monitor_device_name(*mixer).empty(); }, 2s));
  drop_output_stream(waker);

  // The sink goes away: no device, rendering by the clock.
  t0 = MixerClock::now();
  p0 = deck_seconds();
  ASSERT_TRUE(server.pactl({"unload-module", "module-null-sink"}));
  EXPECT_TRUE(wait_until([&] { return monitor_device_name(*mixer).empty(); }, 3s));
  std::this_thread::sleep_until(t0 + 3s);
  const double advanced = deck_seconds() - p0;
  const double elapsed = Seconds(MixerClock::now() - t0).count();
  // At most the stall time is lost while the thread tells a dead device
  // from a slow one.
  EXPECT_LE(advanced, elapsed + 0.1);
  EXPECT_GE(advanced, elapsed - 0.8);
}

}  // namespace
}  // namespace vade::audio
