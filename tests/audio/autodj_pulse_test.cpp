// The AutoDJ on the real mixer thread, heard on a PulseAudio null sink: a
// crossfade between two tones has no gap and no click at the switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/continuity.h"
#include "audio/fixtures.h"
#include "audio/host_watch.h"
#include "audio/mixer/mixer.h"
#include "audio/output_pulse_server.h"
#include "mixer_on_sink.h"

namespace vade::audio {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kHzA = 220.0;
constexpr double kHzB = 330.0;
constexpr double kLevel = 0.5;
// Deck volume 0.8 and monitor volume 0.8, each applied squared.
constexpr double kHeard = kLevel * 0.64 * 0.64;

// A tone file at the engine rate. Song B starts at its peak (a cosine), so
// a deck that came in at full level would show as a jump.
std::string tone_file(const testing::TempDir& dir, const std::string& name, double hz, bool cosine,
                      double seconds) {
  return testing::write_tone_wav(dir / name, hz, cosine, seconds, kLevel, kRate);
}

TEST(AutoDjOnAir, ACrossfadeBetweenTwoTonesHasNoGapAndNoClick) {
  testing::TempDir dir;
  const std::string a = tone_file(dir, "a.wav", kHzA, false, 3.0);
  const std::string b = tone_file(dir, "b.wav", kHzB, true, 6.0);
  vade::test::PulseServer server(
      {"load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le"});
  ASSERT_TRUE(server.running()) << server.log();
  refresh_output_devices();
  std::optional<OutputConfig> config = choose_output_config("out:speakers", false, kRate);
  ASSERT_TRUE(config);

  vade::test::CalmRecordings calm;
  while (calm.another()) {
    library::Queue queue = library::default_queue();
    for (const std::string& path : {a, b}) {
      library::Song song;
      song.path = path;
      queue.songs.push_back(song);
    }
    queue.crossfade = 1.5f;
    library::choose_next_index(queue);
    auto mixer = new_mixer(kRate, "out:speakers");
    install_queue(*mixer, std::move(queue));

    std::unique_ptr<OutputStream> waker = test::wake_sink(*config);
    ASSERT_TRUE(waker);
    test::MixerLoop loop(config, mixer);
    ASSERT_TRUE(test::wait_until([&] { return !monitor_device_name(*mixer).empty(); }, 3s));

    // Song A from its start to well into song B: the switch comes at 1.53 s
    // before A's end and the fade lasts 1.5 s.
    calm.begin();
    auto recording = std::async(std::launch::async, [&] {
      return server.record("speakers.monitor", kRate, 2, 5 * kRate);
    });
    std::this_thread::sleep_for(100ms);
    set_autodj_enabled(*mixer, true);
    const std::vector<float> heard = recording.get();
    const bool clean = calm.finish();
    drop_output_stream(waker);
    if (!clean) continue;
    ASSERT_EQ(heard.size(), 2u * 5 * kRate);
    {
      auto autodj = mixer->autodj.lock();
      EXPECT_EQ(autodj->queue.index, std::optional<std::size_t>(1)) << "song B never started";
      EXPECT_EQ(autodj->vade, std::optional<std::size_t>(1));
    }
    EXPECT_FALSE(mixer->decks[0]->lock()->playing);

    // Around the switch (left channel): nothing near silence for a quarter
    // of a block (two tones mid-fade may cancel for a few dozen frames,
    // never for that long), and no step steeper than both tones at full
    // level together. Song A's first sound dates the switch: 1.47 s later,
    // then the 1.5 s fade. Only this stretch is judged, so a machine busy
    // with other work elsewhere in the five seconds does not count against
    // it.
    const std::size_t frames = heard.size() / 2;
    auto at = [&](std::size_t i) { return static_cast<double>(heard[2 * i]); };
    std::size_t first = 0;
    while (first < frames && std::fabs(at(first)) < 0.5 * kHeard) ++first;
    ASSERT_LT(first, kRate) << "song A was not heard within a second";
    const std::size_t from = first + kRate * 5 / 4;
    const std::size_t to = std::min(frames, first + kRate * 13 / 4);
    const double step_limit = 2.0 * std::numbers::pi * (kHzA + kHzB) / kRate * kHeard * 1.2 + 2e-3;
    const testing::Continuity seen = testing::examine_stretch(heard, 2, 0, from, to, 0.02 * kHeard);
    EXPECT_LT(seen.longest_quiet, kBlockFrames / 4)
        << "silence of " << seen.longest_quiet << " frames at " << seen.quiet_at << " (first " << first
        << "); " << calm.host();
    EXPECT_LE(seen.largest_step, step_limit)
        << "jump of " << seen.largest_step << " at " << seen.step_at << " (first " << first << "); "
        << calm.host();
    // Song B's tone is alone at the end, at full level.
    double sum = 0.0;
    for (std::size_t i = frames - kRate / 2; i < frames; ++i) sum += at(i) * at(i);
    EXPECT_NEAR(std::sqrt(2.0 * sum / (kRate / 2)), kHeard, 0.02);
  }
  ASSERT_TRUE(calm.judged()) << calm.refusals();
}

}  // namespace
}  // namespace vade::audio
