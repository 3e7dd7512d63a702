// The mixer against its real-time rules: a player whose reader stalls
// falls silent alone while the rest of the program goes on, and decaying
// filter states never turn subnormal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/mixer/mixer.h"
#include "fixtures.h"
#include "mixer_test_util.h"
#include "realtime_sources.h"

namespace vade::audio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint32_t kRealtimeRate = 48000;

std::string dc_wav(float level, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * kRealtimeRate);
  return testing::wav_bytes(std::vector<float>(2 * frames, level), 2, kRealtimeRate, testing::WavSamples::f32);
}

TEST(MixerRealTime, AStalledReaderStarvesOnlyItsOwnDeck) {
  TempDir dir;
  auto mixer = new_mixer(kRealtimeRate);
  const fs::path steady = dir / "steady.wav";
  testing::write_bytes(steady, dc_wav(0.25f, 5.0));
  {
    auto deck = mixer->decks[0]->lock();
    load_deck(*deck, testing::open_ok(steady), steady);
    deck->volume = 1.0f;
    play_deck(*deck);
    ASSERT_TRUE(wait_deck_fed(*deck));
  }
  // Deck B's reader is held from its first read after opening until the
  // test lets it go: held by the test rather than for a set time, so a
  // busy machine that delays the mixing below cannot hide the stall.
  auto control = std::make_shared<testing::ReadControl>();
  TrackOrMessage probed = probe_track(
      std::make_unique<testing::ControlledSource>(dc_wav(0.25f, 5.0), control), std::string("wav"),
      TrackNames{"slow", "", ""});
  ASSERT_TRUE(std::holds_alternative<OpenTrack>(probed));
  testing::HeldReads held_reads(*control);
  {
    auto deck = mixer->decks[1]->lock();
    load_deck(*deck, std::move(std::get<OpenTrack>(probed)), "slow.wav");
    deck->volume = 1.0f;
    play_deck(*deck);
  }

  // Blocks at the mixer's pace, one every 512 / 48000 s.
  const auto period = std::chrono::duration<double>(static_cast<double>(kBlockFrames) / kRealtimeRate);
  std::vector<float> program(kBlockFloats);
  std::vector<float> monitor(kBlockFloats);
  const auto mix_paced = [&](int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < count; ++k) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(k * period));
      mix_block(*mixer, program, monitor);
      // Deck A is heard in every sample of every block.
      for (std::size_t i = 0; i < program.size(); ++i) {
        ASSERT_GT(program[i], 0.1f) << "block " << k << " sample " << i;
      }
    }
  };

  // A second with deck B's read held (longer than the sound it had from
  // opening), then half a second once it is back.
  const int held = 93;
  const int after = 47;
  ASSERT_NO_FATAL_FAILURE(mix_paced(held));
  {
    auto b = mixer->decks[1]->lock();
    EXPECT_GT(deck_starved_blocks(*b), 0u);
    EXPECT_TRUE(b->playing);
  }
  held_reads.release();
  {
    auto b = mixer->decks[1]->lock();
    ASSERT_TRUE(wait_deck_fed(*b));
  }
  ASSERT_NO_FATAL_FAILURE(mix_paced(after));

  const int blocks = held + after;
  auto a = mixer->decks[0]->lock();
  EXPECT_EQ(a->position, static_cast<double>(blocks * kBlockFrames));
  EXPECT_EQ(deck_starved_blocks(*a), 0u);
  a.unlock();
  auto b = mixer->decks[1]->lock();
  EXPECT_TRUE(b->playing);
  // Once the read came back, deck B played too, behind by what it missed.
  EXPECT_GT(b->position, 0.0);
  EXPECT_LT(b->position, static_cast<double>(blocks * kBlockFrames));
}

bool subnormal(float x) { return std::fpclassify(x) == FP_SUBNORMAL; }

void expect_no_subnormal(const Biquad& b, const char* what) {
  for (float s : {b.s1l, b.s2l, b.s1r, b.s2r}) EXPECT_FALSE(subnormal(s)) << what << " " << s;
}

TEST(MixerRealTime, FilterStatesNeverTurnSubnormalAfterTheMusicStops) {
  TempDir dir;
  auto mixer = new_mixer(kRealtimeRate);
  {
    auto c = mixer->controls.lock();
    c->eq_gains = {6.0f, 4.0f, 2.0f, 0.0f, -2.0f, -4.0f, 0.0f, 2.0f, 4.0f, 6.0f};
    c->eq_on = true;
    c->comp_on = true;
  }
  for (int d = 0; d < 2; ++d) {
    const fs::path file = dir / ("short" + std::to_string(d) + ".wav");
    testing::write_bytes(file, testing::wav_bytes(testing::tone_samples(kRealtimeRate, 2, 0.3, 0.9), 2,
                                                  kRealtimeRate, testing::WavSamples::f32));
    auto deck = mixer->decks[d]->lock();
    load_deck(*deck, testing::open_ok(file), file);
    deck->eq = {6.0f, -6.0f, 6.0f};
    play_deck(*deck);
    ASSERT_TRUE(wait_deck_fed(*deck));
  }
  // Both decks end within the first second; then a minute of nothing.
  for (int k = 0; k < 60 * static_cast<int>(kRealtimeRate / kBlockFrames); ++k) test::render(*mixer);
  ASSERT_TRUE(mixer->decks[0]->lock()->ended);
  ASSERT_TRUE(mixer->decks[1]->lock()->ended);

  {
    auto eq = mixer->master_eq.lock();
    for (const MasterEq* m : {&eq->program, &eq->monitor}) {
      for (const Biquad& b : m->bands) expect_no_subnormal(b, "master EQ");
    }
  }
  {
    auto comp = mixer->compressors.lock();
    for (const Compressor* c : {&comp->program, &comp->monitor}) {
      EXPECT_FALSE(subnormal(c->envelope)) << c->envelope;
      EXPECT_FALSE(subnormal(c->limiter_gain)) << c->limiter_gain;
    }
  }
  {
    auto spectrum = mixer->spectrum.lock();
    for (const Biquad& b : spectrum->bands) expect_no_subnormal(b, "spectrum");
  }
  for (int d = 0; d < 2; ++d) {
    auto deck = mixer->decks[d]->lock();
    for (const Biquad* b : {&deck->low, &deck->mid, &deck->high}) expect_no_subnormal(*b, "deck EQ");
  }
}

}  // namespace
}  // namespace vade::audio
