// The AutoDJ step over real decks and WAV files, driven block by block on a
// simulated clock: when it switches, how the crossfader travels, how the
// queue's rules, failures and the queue's end steer it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <tuple>

#include "audio/autodj/autodj_parts.h"
#include "autodj_rig.h"
#include "mixer_on_sink.h"

namespace vade::audio {
namespace {

using test::AutoDjRig;
using test::kBlockSeconds;

// The first item starts at once on deck A, the crossfader on A's side.
void start_first(AutoDjRig& rig) {
  set_autodj_enabled(*rig.mixer, true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 1.0));
  ASSERT_EQ(rig.crossfader(), 0.0f);
}

TEST(AutoDjStep, SwitchesWhenTheRemainingTimeReachesTheCrossfade) {
  struct Case {
    float pitch;
    double switch_at;  // seconds into the 10 s song
  };
  // Remaining = track time left / (1 + pitch); the switch comes at 5.03 s
  // remaining, so at +0.5 after 10 - 1.5 × 5.03 s of the track.
  for (const Case& c : {Case{0.0f, 4.97}, Case{0.5f, 10.0 - 1.5 * 5.03}}) {
    SCOPED_TRACE(c.pitch);
    AutoDjRig rig;
    const std::string a = rig.song("a.wav", 10.0);
    const std::string b = rig.song("b.wav", 10.0);
    rig.queue({a, b}, 5.0f);
    start_first(rig);
    EXPECT_EQ(rig.deck_path(0), a);
    rig.mixer->decks[0]->lock()->pitch = c.pitch;

    ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 10.0));
    EXPECT_EQ(rig.deck_path(1), b);
    // Where deck A stood at the switching step, one block back.
    const double speed = 1.0 + c.pitch;
    const double at = rig.seconds_played(0) - speed * kBlockSeconds;
    EXPECT_GE(at, c.switch_at - 1e-9);
    EXPECT_LT(at, c.switch_at + speed * kBlockSeconds);
    EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(1));
    EXPECT_EQ(rig.mixer->decks[1]->lock()->pitch, 0.0f);
  }
}

TEST(AutoDjStep, CrossfaderTravelsLinearlyAndTheOldDeckStopsAtTheEnd) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 8.0), rig.song("b.wav", 8.0)}, 5.0f);
  start_first(rig);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 8.0));
  const auto start = rig.now;
  for (double t : {1.0, 2.5, 4.0, 4.9}) {
    ASSERT_TRUE(rig.run_until([&] { return rig.now - start >= std::chrono::duration<double>(t); }, 6.0));
    const double elapsed = std::chrono::duration<double>(rig.now - start).count();
    // The crossfader shows the last step, at most a block behind.
    EXPECT_NEAR(rig.crossfader(), elapsed / 5.0, kBlockSeconds / 5.0 + 1e-6) << t;
    EXPECT_TRUE(rig.playing(0)) << t;
  }
  ASSERT_TRUE(rig.run_until([&] { return !rig.with([](AutoDj& a) { return a.fade.has_value(); }); }, 1.0));
  EXPECT_EQ(rig.crossfader(), 1.0f);
  EXPECT_FALSE(rig.playing(0));
  EXPECT_TRUE(rig.playing(1));
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.vade; }), std::optional<std::size_t>(1));
}

TEST(AutoDjStep, CrossfadeZeroSwitchesAtTheEndAndJumps) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 2.0), rig.song("b.wav", 2.0)}, 0.0f);
  start_first(rig);
  bool a_ended_first = false;
  ASSERT_TRUE(rig.run_until(
      [&] {
        if (!rig.playing(1)) return false;
        a_ended_first = rig.mixer->decks[0]->lock()->ended;
        return true;
      },
      3.0));
  EXPECT_TRUE(a_ended_first);
  EXPECT_EQ(rig.crossfader(), 1.0f);
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.fade.has_value(); }));
  // The switch comes within a block of the end.
  EXPECT_NEAR(rig.seconds_played(1), 0.0, 2 * kBlockSeconds);
}

TEST(AutoDjStep, PlayingAQueuePositionStartsItWithAShortCrossfade) {
  // clamp(crossfade, 1, 3)
  const std::pair<float, float> cases[] = {{5.0f, 3.0f}, {0.5f, 1.0f}, {2.0f, 2.0f}, {0.0f, 1.0f}};
  for (const auto& [crossfade, fade] : cases) {
    SCOPED_TRACE(crossfade);
    AutoDjRig rig;
    rig.queue({rig.song("a.wav", 10.0), rig.song("b.wav", 10.0), rig.song("c.wav", 10.0)}, crossfade);
    start_first(rig);
    rig.run_until([] { return false; }, 1.0);

    play_queue_position(*rig.mixer, 2);
    ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 1.0));
    EXPECT_EQ(rig.deck_path(1), (rig.dir / "c.wav").string());
    EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(2));
    EXPECT_EQ(rig.with([](AutoDj& a) { return a.fade ? a.fade->seconds : -1.0f; }), fade);
    EXPECT_FALSE(rig.with([](AutoDj& a) { return a.next_override.has_value(); }));
  }

  // A position outside the queue changes nothing, not even the switch.
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 1.0)}, 5.0f);
  play_queue_position(*rig.mixer, 1);
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.queue.enabled || a.next_override.has_value(); }));
}

// Plays the queue with crossfade 0 and collects the positions in order.
std::vector<std::size_t> play_through(AutoDjRig& rig, std::size_t items) {
  std::vector<std::size_t> order;
  set_autodj_enabled(*rig.mixer, true);
  std::optional<std::size_t> seen;
  rig.run_until(
      [&] {
        const auto [index, enabled] = rig.with([](AutoDj& a) { return std::pair{a.queue.index, a.queue.enabled}; });
        if (index && index != seen) order.push_back(*index);
        seen = index;
        return order.size() >= items || !enabled;
      },
      items * 0.6 + 1.0);
  return order;
}

TEST(AutoDjStep, ShuffleAndRepeatFollowTheQueueRules) {
  {
    AutoDjRig rig;
    rig.queue({rig.song("a.wav", 0.3), rig.song("b.wav", 0.3), rig.song("c.wav", 0.3)}, 0.0f, true, false);
    const std::vector<std::size_t> order = play_through(rig, 10);
    // Every song once, then the shuffle without repeat is over.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(std::set<std::size_t>(order.begin(), order.end()).size(), 3u);
    rig.run_until([&] { return !rig.with([](AutoDj& a) { return a.queue.enabled; }); }, 1.0);
    EXPECT_FALSE(rig.with([](AutoDj& a) { return a.queue.enabled; }));
  }
  {
    AutoDjRig rig;
    rig.queue({rig.song("a.wav", 0.3), rig.song("b.wav", 0.3), rig.song("c.wav", 0.3)}, 0.0f, true, true);
    const std::vector<std::size_t> order = play_through(rig, 7);
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(std::set<std::size_t>(order.begin(), order.begin() + 3).size(), 3u);
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_NE(order[i], order[i - 1]) << i;
  }
  {
    AutoDjRig rig;
    rig.queue({rig.song("a.wav", 0.3), rig.song("b.wav", 0.3)}, 0.0f, false, true);
    EXPECT_EQ(play_through(rig, 5), (std::vector<std::size_t>{0, 1, 0, 1, 0}));
  }
}

TEST(AutoDjStep, FilesThatFailToOpenAreSkippedAndCounted) {
  AutoDjRig rig;
  const std::string good = rig.song("good.wav", 1.0);
  const std::string missing = (rig.dir / "missing.wav").string();
  const std::string text = (rig.dir / "notes.wav").string();
  testing::write_bytes(text, "not a sound at all");
  rig.queue({missing, text, good}, 0.0f);
  set_autodj_enabled(*rig.mixer, true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 1.0));
  EXPECT_EQ(rig.deck_path(0), good);
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.failures; }), 0u);  // back to 0 once one starts
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(2));
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.played.size(); }), 3u);

  // Nothing playable in a repeating queue: off after more failures than songs.
  AutoDjRig bad;
  bad.queue({missing, text}, 5.0f, false, true);
  set_autodj_enabled(*bad.mixer, true);
  std::vector<std::uint64_t> counts;
  ASSERT_TRUE(bad.run_until(
      [&] {
        const std::uint64_t f = bad.with([](AutoDj& a) { return a.failures; });
        if (counts.empty() || counts.back() != f) counts.push_back(f);
        return !bad.with([](AutoDj& a) { return a.queue.enabled; });
      },
      1.0));
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_FALSE(bad.playing(0) || bad.playing(1));
}

TEST(AutoDjStep, TheQueueEndTurnsItOff) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 1.0), rig.song("b.wav", 1.0)}, 0.5f);
  start_first(rig);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 2.0));
  // Still on while the last song plays.
  ASSERT_TRUE(rig.run_until([&] { return !rig.playing(1); }, 2.0));
  EXPECT_TRUE(rig.with([](AutoDj& a) { return a.queue.enabled; }));
  rig.tick();
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.queue.enabled; }));
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.vade.has_value(); }));

  // An empty queue is over at once.
  AutoDjRig empty;
  empty.queue({}, 5.0f);
  set_autodj_enabled(*empty.mixer, true);
  empty.tick();
  EXPECT_FALSE(empty.with([](AutoDj& a) { return a.queue.enabled; }));
}

TEST(AutoDjStep, TurningOnPicksTheLiveDeckFromWhatPlaysAndTheCrossfader) {
  struct Case {
    bool a, b;
    float crossfader;
    std::optional<std::size_t> live;
  };
  const Case cases[] = {
      {false, true, 0.8f, 1}, {true, true, 0.3f, 0},       {true, true, 0.8f, 1},
      {true, false, 0.9f, 0}, {false, true, 0.1f, 1},       {false, false, 0.5f, std::nullopt},
      {true, true, 0.5f, 0},  // sin = cos at the middle: deck A
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::tuple{c.a, c.b, c.crossfader}));
    AutoDjRig rig;
    rig.mixer->decks[0]->lock()->playing = c.a;
    rig.mixer->decks[1]->lock()->playing = c.b;
    set_crossfader(*rig.mixer, c.crossfader);
    rig.with([](AutoDj& a) {
      a.failures = 4;
      return 0;
    });
    set_autodj_enabled(*rig.mixer, true);
    EXPECT_EQ(rig.with([](AutoDj& a) { return a.vade; }), c.live);
    EXPECT_TRUE(rig.with([](AutoDj& a) { return a.queue.enabled; }));
    EXPECT_EQ(rig.with([](AutoDj& a) { return a.failures; }), 0u);
    // Nothing is started or stopped by switching on.
    EXPECT_EQ(rig.playing(0), c.a);
    EXPECT_EQ(rig.playing(1), c.b);
  }
}

TEST(AutoDjStep, TheLiveDeckPlaysOnAfterTurningOn) {
  // The DJ's own song on deck B goes on; the queue's first item follows at
  // its switch point on deck A.
  AutoDjRig rig;
  const std::string own = rig.song("own.wav", 8.0);
  rig.queue({rig.song("a.wav", 8.0)}, 2.0f);
  {
    OpenTrack track = testing::open_ok(own);
    auto deck = rig.mixer->decks[1]->lock();
    load_deck(*deck, std::move(track), own);
    play_deck(*deck);
  }
  set_crossfader(*rig.mixer, 1.0f);
  set_autodj_enabled(*rig.mixer, true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 8.0));
  EXPECT_NEAR(rig.seconds_played(1), 8.0 - 2.03, 1.5 * kBlockSeconds);
}

TEST(AutoDjStep, TurningOffKeepsTheMusicAndFinishesTheFade) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 4.0), rig.song("b.wav", 4.0)}, 2.0f);
  start_first(rig);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 4.0));
  rig.run_until([] { return false; }, 0.5);
  set_autodj_enabled(*rig.mixer, false);
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.vade.has_value(); }));
  ASSERT_TRUE(rig.run_until([&] { return rig.crossfader() == 1.0f; }, 2.0));
  EXPECT_FALSE(rig.playing(0));
  EXPECT_TRUE(rig.playing(1));
  // Nothing follows when deck B ends.
  ASSERT_TRUE(rig.run_until([&] { return !rig.playing(1); }, 4.0));
  rig.run_until([] { return false; }, 0.5);
  EXPECT_FALSE(rig.playing(0));
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(1));
}

TEST(AutoDjOnTheMixerThread, ABusyLockSkipsTheStepAndNeverHoldsUpTheSound) {
  using namespace std::chrono_literals;
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 5.0)}, 5.0f);
  set_video_tap(*rig.mixer, true);
  test::MixerLoop loop(std::nullopt, rig.mixer);  // no device: the wall clock paces it
  std::size_t samples = 0;
  {
    // A command holding the AutoDJ for a long while.
    auto held = rig.mixer->autodj.lock();
    held->queue.enabled = true;
    drain_video_tap(*rig.mixer);
    std::this_thread::sleep_for(300ms);
    samples = drain_video_tap(*rig.mixer).size();
  }
  EXPECT_GE(samples, 2u * test::kRigRate / 10) << "the sound stopped while the AutoDJ was busy";
  EXPECT_FALSE(rig.playing(0));
  // Free again, the next turn runs the step.
  EXPECT_TRUE(test::wait_until([&] { return rig.playing(0); }, 2s));
}

}  // namespace
}  // namespace vade::audio
