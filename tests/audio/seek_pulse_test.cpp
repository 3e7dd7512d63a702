// Cueing one deck must not break the other on air: the mixer thread plays a
// steady tone on deck A to a PulseAudio null sink while this thread loads
// deck B with a one-hour MP3 and seeks far into it, again and again. What
// the sink played, read back from its monitor from before the first seek
// to after the last, must be the tone without a gap and without a jump.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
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
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::ToneOptions;

constexpr std::uint32_t kSeekRate = 48000;
constexpr int kSeeks = 20;
// Deck A's tone outlasts the longest recording: half of it.
constexpr std::size_t kToneSeconds = 120;
// Deck A's tone: make_tone puts 220 Hz on the left and 440 Hz on the right.
constexpr std::array<double, 2> kToneHz{220.0, 440.0};
// A run this long below the floor is a gap: a sine at these frequencies
// stays near zero for two frames at most.
constexpr std::size_t kGapFrames = 24;
constexpr double kGapFloor = 0.05;  // of the tone's amplitude

// ---- calls as the commands make them ----------------------------------------------------
//
// A command loads a deck by opening the file on its own thread and handing
// it to the deck's reader under the deck's lock, and seeks by posting the
// seek to the reader and letting the lock go while the file is read.

void load_as_command(Mixer& mixer, int index, const std::filesystem::path& file, bool playing) {
  TrackOrMessage opened = open_track(file);
  ASSERT_TRUE(std::holds_alternative<OpenTrack>(opened)) << std::get<std::string>(opened);
  auto deck = mixer.decks[index]->lock();
  load_deck(*deck, std::move(std::get<OpenTrack>(opened)), file);
  deck->volume = 1.0f;
  if (playing) play_deck(deck);
}

void seek_as_command(Mixer& mixer, int index, double seconds) {
  auto deck = mixer.decks[index]->lock();
  seek_deck(deck, seconds);
}

// ---- fixtures and checks ---------------------------------------------------------------

// A minute of mono 22050 Hz MP3 copied sixty times over without
// re-encoding: cheap to make, and a far seek in it reads as much as in a
// file encoded in one go.
bool make_hour_mp3(const TempDir& dir, const std::filesystem::path& out) {
  const std::filesystem::path piece = dir / "piece.mp3";
  ToneOptions minute;
  minute.rate = 22050;
  minute.channels = 1;
  minute.seconds = 60.0;
  minute.codec = {"-c:a", "libmp3lame", "-b:a", "32k"};
  if (!testing::make_tone(piece, minute)) return false;
  std::string list;
  for (int i = 0; i < 60; ++i) list += "file " + shell_quote(piece.string()) + "\n";
  testing::write_bytes(dir / "pieces.txt", list);
  return run_command("ffmpeg -nostdin -v error -y -f concat -safe 0 -i " +
                     shell_quote((dir / "pieces.txt").string()) + " -c copy " +
                     shell_quote(out.string()) + " 2>&1")
      .has_value();
}

using test::wait_until;

// What one channel of the recording shows, between the tone's first and
// last loud frame.
struct Heard {
  double amplitude = 0.0;
  double step_limit = 0.0;
  testing::Continuity seen;
};

Heard examine(const std::vector<float>& samples, int ch, double hz) {
  const std::size_t frames = samples.size() / 2;
  auto at = [&](std::size_t i) { return static_cast<double>(samples[2 * i + ch]); };
  Heard h;
  double sum = 0.0;
  for (std::size_t i = 0; i < frames; ++i) sum += at(i) * at(i);
  h.amplitude = frames == 0 ? 0.0 : std::sqrt(2.0 * sum / static_cast<double>(frames));
  // The steepest a sine of this amplitude gets from one frame to the next,
  // plus room for rounding.
  h.step_limit = 2.0 * std::numbers::pi * hz / kSeekRate * h.amplitude * 1.2 + 1e-3;

  std::size_t first = 0;
  std::size_t last = frames;
  while (first < frames && std::fabs(at(first)) < 0.5 * h.amplitude) ++first;
  while (last > first && std::fabs(at(last - 1)) < 0.5 * h.amplitude) --last;
  h.seen = testing::examine_stretch(samples, 2, ch, first, last, kGapFloor * h.amplitude);
  return h;
}

TEST(SeekOnAir, FarSeeksOnDeckBLeaveDeckAUnbroken) {
  TempDir dir;
  const std::filesystem::path tone = dir / "tone.flac";
  const std::filesystem::path hour = dir / "hour.mp3";
  ToneOptions steady;
  steady.rate = kSeekRate;
  steady.seconds = kToneSeconds;
  steady.codec = {"-c:a", "flac"};
  ASSERT_TRUE(testing::make_tone(tone, steady));
  ASSERT_TRUE(make_hour_mp3(dir, hour));

  vade::test::PulseServer server(
      {"load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le"});
  ASSERT_TRUE(server.running()) << server.log();
  refresh_output_devices();
  std::optional<OutputConfig> config = choose_output_config("out:speakers", false, kSeekRate);
  ASSERT_TRUE(config);

  vade::test::CalmRecordings calm;
  while (calm.another()) {
    auto mixer = new_mixer(kSeekRate, "out:speakers");
    set_crossfader(*mixer, 0.0f);
    load_as_command(*mixer, 0, tone, true);
    // Deck B is cued, not playing: only its lock is shared with the mixer.
    load_as_command(*mixer, 1, hour, false);
    ASSERT_FALSE(HasFailure());

    std::unique_ptr<OutputStream> waker = test::wake_sink(*config);
    ASSERT_TRUE(waker);
    test::MixerLoop loop(config, mixer);
    ASSERT_TRUE(wait_until([&] { return !monitor_device_name(*mixer).empty(); }, 3s));
    std::this_thread::sleep_for(300ms);

    // The sink's sound from a second before the seeks to a second after
    // them, however long they take.
    std::atomic<bool> seeks_done{false};
    MixerClock::time_point began;
    calm.begin();
    auto recording = std::async(std::launch::async, [&] {
      return server.record_until(seeks_done, "speakers.monitor", kSeekRate, 2,
                                 kToneSeconds * kSeekRate / 2, &began);
    });
    std::this_thread::sleep_for(1s);
    std::ostringstream seek_ms;
    const MixerClock::time_point seeks_start = MixerClock::now();
    for (int k = 0; k < kSeeks; ++k) {
      // A far seek costs most in a file just loaded: the reader indexes what
      // it has read past.
      if (k > 0) load_as_command(*mixer, 1, hour, false);
      const auto t0 = MixerClock::now();
      seek_as_command(*mixer, 1, 3000.0 + 25.0 * k);
      seek_ms << std::chrono::duration<double, std::milli>(MixerClock::now() - t0).count() << " ";
      std::this_thread::sleep_for(50ms);
    }
    const MixerClock::time_point seeks_end = MixerClock::now();
    std::this_thread::sleep_for(1s);
    seeks_done = true;
    const std::vector<float> heard = recording.get();
    const bool clean = calm.finish();
    drop_output_stream(waker);
    if (!clean) continue;

    const std::size_t frames = heard.size() / 2;
    ASSERT_LT(began, seeks_start) << "the recording began after the seeks";
    ASSERT_GT(began + std::chrono::duration_cast<MixerClock::duration>(
                          std::chrono::duration<double>(static_cast<double>(frames) / kSeekRate)),
              seeks_end)
        << "the recording ended before the seeks: " << frames << " frames; seeks took (ms) "
        << seek_ms.str();
    for (int ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(ch == 0 ? "left" : "right");
      const Heard h = examine(heard, ch, kToneHz[ch]);
      // The monitor volume of 0.8 is applied squared.
      EXPECT_NEAR(h.amplitude, 0.5 * 0.64, 0.02);
      EXPECT_LT(h.seen.longest_quiet, kGapFrames)
          << "silence of " << h.seen.longest_quiet << " frames at " << h.seen.quiet_at << " of "
          << frames << "; " << calm.host() << "; seeks took (ms) " << seek_ms.str();
      EXPECT_LE(h.seen.largest_step, h.step_limit)
          << "jump of " << h.seen.largest_step << " at frame " << h.seen.step_at << " of " << frames
          << "; " << calm.host() << "; seeks took (ms) " << seek_ms.str();
    }
  }
  ASSERT_TRUE(calm.judged()) << calm.refusals();
}

}  // namespace
}  // namespace vade::audio
