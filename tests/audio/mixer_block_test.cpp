#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/mixer/mixer.h"
#include "mixer_test_util.h"

namespace vade::audio {
namespace {

using test::Block;
using test::dc_relay;
using test::deck_level;
using test::play_relay;
using test::relay_of;
using test::render;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kPlenty = 10 * kRate;

// Every sample of a block, left and right, equals `value`.
void expect_all(std::span<const float> block, float value, const char* what) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    ASSERT_NEAR(block[i], value, 1e-6f) << what << " sample " << i;
  }
}

// Queues mono caller audio as the caller command does: each sample on both
// channels, at the engine rate.
void feed_caller(Mixer& mixer, float value, std::size_t frames) {
  auto caller = mixer.caller.lock();
  caller->rate = kRate;
  caller->ratio = 1.0;
  std::vector<StereoFrame> f(frames, StereoFrame{value, value});
  caller->resampler.append(f);
}

// An input feed at the engine rate; the returned sender plays the capture
// callback.
CaptureSender install_input(Mixer& mixer, bool loopback = false) {
  auto [tx, rx] = capture_feed();
  set_input_feed(mixer, InputSource{std::move(rx), kRate}, loopback);
  return std::move(tx);
}

void send_input(CaptureSender& tx, float value, std::size_t frames) {
  ASSERT_TRUE(tx.try_send(std::vector<float>(2 * frames, value)));
}

TEST(MixerBlock, CrossfaderGainsAreCosineAndSine) {
  struct Case {
    float crossfader;
    float angle;  // after clamping, x * pi / 2
  };
  const float quarter = std::numbers::pi_v<float> / 2.0f;
  const Case cases[] = {{0.0f, 0.0f},           {0.25f, 0.25f * quarter}, {0.5f, 0.5f * quarter},
                        {0.8f, 0.8f * quarter}, {1.0f, quarter},          {-0.3f, 0.0f},
                        {1.7f, quarter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crossfader);
    auto mixer = new_mixer(kRate);
    play_relay(*mixer->decks[0], dc_relay(0.5f, kPlenty));
    play_relay(*mixer->decks[1], dc_relay(0.25f, kPlenty));
    set_crossfader(*mixer, c.crossfader);

    Block b = render(*mixer);
    const float a = 0.5f * std::cos(c.angle);
    const float bb = 0.25f * std::sin(c.angle);
    EXPECT_NEAR(deck_level(*mixer->decks[0]), a, 1e-6f);
    EXPECT_NEAR(deck_level(*mixer->decks[1]), bb, 1e-6f);
    expect_all(b.program, a + bb, "program");
    expect_all(b.monitor, a + bb, "monitor");
  }
}

TEST(MixerBlock, MusicDipsForJingleTalkAndCaller) {
  struct Case {
    const char* name;
    bool jingle;
    bool jingle_dip;
    bool talk;
    std::uint8_t caller_mode;
    float caller_value;
    bool caller_dip;
    float music;
  };
  // A caller above 0.04 counts as speaking; 0.01 does not.
  const Case cases[] = {
      {"nothing", false, true, false, 0, 0.0f, true, 1.0f},
      {"jingle dips", true, true, false, 0, 0.0f, true, 0.3f},
      {"jingle without dip", true, false, false, 0, 0.0f, true, 1.0f},
      {"talk", false, true, true, 0, 0.0f, true, 0.25f},
      {"talk replaces the jingle dip", true, true, true, 0, 0.0f, true, 0.25f},
      {"caller speaking on air", false, true, false, 2, 0.1f, true, 0.35f},
      {"caller replaces the jingle dip", true, true, false, 2, 0.1f, true, 0.35f},
      {"talk wins over the caller", false, true, true, 2, 0.1f, true, 0.25f},
      {"caller dip switched off", false, true, false, 2, 0.1f, false, 1.0f},
      {"caller quiet", false, true, false, 2, 0.01f, true, 1.0f},
      {"caller private", false, true, false, 1, 0.1f, true, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mixer = new_mixer(kRate);
    set_crossfader(*mixer, 0.0f);
    play_relay(*mixer->decks[0], dc_relay(0.5f, kPlenty));
    mixer->jingle_dip.store(c.jingle_dip);
    if (c.jingle) play_relay(mixer->jingle, dc_relay(0.2f, kPlenty));
    mixer->controls.lock()->talk = c.talk;
    if (c.caller_mode != 0) {
      set_caller_audio(*mixer, c.caller_mode, 1.0f, c.caller_dip);
      feed_caller(*mixer, c.caller_value, 8000);
    }
    {
      // The video file's sound follows the music gain too.
      auto video = mixer->video_sound.lock();
      video->on = true;
      video->resampler.append(std::vector<StereoFrame>(8000, StereoFrame{0.1f, 0.1f}));
    }

    Block b = render(*mixer);
    EXPECT_NEAR(deck_level(*mixer->decks[0]), 0.5f * c.music, 1e-6f);
    float expected = 0.5f * c.music + 0.1f * c.music;
    if (c.jingle) expected += 0.2f;
    if (c.caller_mode == 2) expected += c.caller_value;
    expect_all(b.program, expected, "program");
  }
}

TEST(MixerBlock, AutoTalkHoldsTheDuckAboutSevenTenthsOfASecond) {
  auto mixer = new_mixer(kRate);
  set_crossfader(*mixer, 0.0f);
  play_relay(*mixer->decks[0], dc_relay(0.5f, kPlenty));
  mixer->controls.lock()->auto_talk = true;
  auto tx = install_input(*mixer);

  // Speech in one block: the hold starts after it (the duck is decided
  // before the input of the same block is read).
  send_input(tx, 0.1f, 2400);
  render(*mixer);
  EXPECT_NEAR(deck_level(*mixer->decks[0]), 0.5f, 1e-6f);
  // 48000 * 0.7 / 512 = 65.6 blocks.
  EXPECT_EQ(mixer->talk_hold.load(), 65u);

  // Then quiet input: 65 more blocks ducked, the 66th at full level.
  {
    auto feed = mixer->input_feed.lock();
    reset_resampler((*feed)->resampler);
    (*feed)->resampler.append(std::vector<StereoFrame>(2400, StereoFrame{0.0f, 0.0f}));
  }
  for (int i = 0; i < 65; ++i) {
    send_input(tx, 0.0f, kBlockFrames);
    render(*mixer);
    ASSERT_NEAR(deck_level(*mixer->decks[0]), 0.5f * 0.25f, 1e-6f) << "block " << i;
  }
  send_input(tx, 0.0f, kBlockFrames);
  render(*mixer);
  EXPECT_NEAR(deck_level(*mixer->decks[0]), 0.5f, 1e-6f);
}

TEST(MixerBlock, AutoTalkDoesNothingWhileTheInputIsTheProgramsOwnSound) {
  auto mixer = new_mixer(kRate);
  set_crossfader(*mixer, 0.0f);
  play_relay(*mixer->decks[0], dc_relay(0.5f, kPlenty));
  mixer->controls.lock()->auto_talk = true;
  auto tx = install_input(*mixer, /*loopback=*/true);
  send_input(tx, 0.1f, 4000);
  render(*mixer);
  ASSERT_GT(mixer->talk_hold.load(), 0u);
  render(*mixer);
  EXPECT_NEAR(deck_level(*mixer->decks[0]), 0.5f, 1e-6f);
}

// Deck A 0.2, microphone 0.1, caller 0.03 (quiet, so no dip).
TEST(MixerBlock, CallerAndMicrophoneReachTheRightMixes) {
  struct Case {
    std::uint8_t mode;
    float program;
    float monitor;
    float caller_hears;  // -1: nothing goes back
  };
  const Case cases[] = {
      {0, 0.2f + 0.1f, 0.2f, -1.0f},
      // Private: the DJ hears the caller, the program does not; the caller
      // hears only the microphone.
      {1, 0.2f + 0.1f, 0.2f + 0.03f, 0.1f},
      // On air: both hear the caller; the caller hears the program without
      // their own voice.
      {2, 0.2f + 0.1f + 0.03f, 0.2f + 0.03f, 0.2f + 0.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto mixer = new_mixer(kRate);
    set_crossfader(*mixer, 0.0f);
    play_relay(*mixer->decks[0], dc_relay(0.2f, kPlenty));
    auto tx = install_input(*mixer);
    send_input(tx, 0.1f, 4000);
    if (c.mode != 0) {
      set_caller_audio(*mixer, c.mode, 1.0f, true);
      feed_caller(*mixer, 0.03f, 8000);
    }

    Block b = render(*mixer);
    expect_all(b.program, c.program, "program");
    expect_all(b.monitor, c.monitor, "monitor");
    std::vector<float> back = mixer->caller.lock()->caller_return.take_all();
    if (c.caller_hears < 0.0f) {
      EXPECT_TRUE(back.empty());
    } else {
      ASSERT_EQ(back.size(), kBlockFrames);
      expect_all(back, c.caller_hears, "return feed");
    }
  }
}

TEST(MixerBlock, CallerGainAndReturnFeedLimit) {
  auto mixer = new_mixer(kRate);
  set_caller_audio(*mixer, 2, 9.0f, false);  // gain clamped to 4
  feed_caller(*mixer, 0.05f, 8000);
  Block b = render(*mixer);
  expect_all(b.monitor, 0.2f, "monitor");
  // The return feed keeps one second at most.
  for (int i = 0; i < 200; ++i) {
    feed_caller(*mixer, 0.05f, kBlockFrames);
    render(*mixer);
  }
  EXPECT_EQ(mixer->caller.lock()->caller_return.size(), kRate);
  // Hanging up starts the line afresh.
  set_caller_audio(*mixer, 0, 1.0f, true);
  EXPECT_EQ(mixer->caller.lock()->caller_return.size(), 0u);
  b = render(*mixer);
  expect_all(b.monitor, 0.0f, "monitor after hanging up");
}

TEST(MixerBlock, LoopbackProgramIsTheInputAlone) {
  auto mixer = new_mixer(kRate);
  set_crossfader(*mixer, 0.0f);
  play_relay(*mixer->decks[0], dc_relay(0.5f, kPlenty));
  {
    auto controls = mixer->controls.lock();
    controls->eq_on = true;
    controls->eq_gains[5] = 6.0f;
    controls->comp_on = true;
  }
  auto tx = install_input(*mixer, /*loopback=*/true);
  send_input(tx, 0.1f, 4000);
  Block b = render(*mixer);
  // Neither the program EQ nor the program compressor ran; the monitor
  // (the decks) went through both.
  expect_all(b.program, 0.1f, "program");
  EXPECT_GT(std::fabs(b.monitor[1022] - 0.5f), 1e-3f);
}

StationBreak break_with_playing_id() {
  StationBreak sb{new_deck(kRate), 0, 1, 0, {}};
  load_relay_deck(sb.deck, dc_relay(0.4f, kPlenty), "ID");
  sb.deck.volume = 1.0f;
  return sb;
}

TEST(MixerStationBreak, FadeLengthsAndGains) {
  for (std::uint32_t rate : {48000u, 44100u, 32000u}) {
    SCOPED_TRACE(rate);
    StationBreak sb = break_with_playing_id();
    sb.total = sb.counter = rate / 256;
    sb.state = 1;
    const std::uint32_t out_blocks = rate / 256;

    // Fade-out: g0 walks from 1 down, each block's g1 is the next g0.
    float expect_g0 = 1.0f;
    for (std::uint32_t k = 0; k < out_blocks; ++k) {
      ASSERT_EQ(sb.state, 1) << k;
      StationGains g = advance_station_break(sb, rate);
      ASSERT_FALSE(g.alone);
      ASSERT_FLOAT_EQ(g.g0, expect_g0);
      ASSERT_FLOAT_EQ(g.g1, static_cast<float>(out_blocks - k - 1) / out_blocks);
      expect_g0 = g.g1;
    }
    EXPECT_EQ(expect_g0, 0.0f);
    // About two seconds.
    EXPECT_NEAR(out_blocks * 512.0 / rate, 2.0, 0.02);
    EXPECT_EQ(sb.state, 2);
    EXPECT_TRUE(sb.deck.playing);

    for (int k = 0; k < 10; ++k) {
      StationGains g = advance_station_break(sb, rate);
      ASSERT_TRUE(g.alone);
      ASSERT_EQ(g.g0, 0.0f);
      ASSERT_EQ(g.g1, 0.0f);
    }

    // The ID ends: the fade-in starts in the same block.
    sb.deck.playing = false;
    const std::uint32_t in_blocks = rate / 512;
    EXPECT_NEAR(in_blocks * 512.0 / rate, 1.0, 0.02);
    expect_g0 = 0.0f;
    for (std::uint32_t k = 0; k < in_blocks; ++k) {
      ASSERT_EQ(k == 0 ? 2 : 3, sb.state) << k;
      StationGains g = advance_station_break(sb, rate);
      ASSERT_FALSE(g.alone);
      ASSERT_FLOAT_EQ(g.g0, expect_g0);
      ASSERT_FLOAT_EQ(g.g1, 1.0f - static_cast<float>(in_blocks - k - 1) / in_blocks);
      expect_g0 = g.g1;
    }
    EXPECT_EQ(sb.state, 0);
    StationGains idle = advance_station_break(sb, rate);
    EXPECT_EQ(idle.g0, 1.0f);
    EXPECT_EQ(idle.g1, 1.0f);
  }
}

TEST(MixerStationBreak, ThroughTheMixer) {
  auto mixer = new_mixer(kRate);
  set_crossfader(*mixer, 0.0f);
  play_relay(*mixer->decks[0], dc_relay(0.5f, kPlenty));
  Deck id = new_deck(kRate);
  load_relay_deck(id, dc_relay(0.4f, kPlenty), "ID");
  id.volume = 1.0f;
  ASSERT_FALSE(start_station_break(*mixer, std::move(id)).has_value());
  EXPECT_EQ(start_station_break(*mixer, new_deck(kRate)),
            std::string("A station ID is already playing"));

  // Fade-out over 187 blocks: a ramp inside each block.
  const std::uint32_t out_blocks = kRate / 256;
  for (std::uint32_t k = 0; k < out_blocks - 1; ++k) {
    Block b = render(*mixer);
    const float g0 = static_cast<float>(out_blocks - k) / out_blocks;
    const float g1 = static_cast<float>(out_blocks - k - 1) / out_blocks;
    ASSERT_NEAR(b.program[0], 0.5f * g0, 1e-5f) << k;
    const float last = g0 + (g1 - g0) * 511.0f / 512.0f;
    ASSERT_NEAR(b.program[1022], 0.5f * last, 1e-5f) << k;
    ASSERT_NEAR(b.monitor[1023], 0.5f * last, 1e-5f) << k;
  }
  // The last fade-out block already carries the ID.
  Block b = render(*mixer);
  EXPECT_NEAR(b.program[0], 0.5f / out_blocks + 0.4f, 1e-5f);
  EXPECT_EQ(mixer->station_break.lock()->state, 2);

  // The ID alone, in both mixes; the decks stand still.
  const double position = test::deck_position(*mixer->decks[0]);
  for (int k = 0; k < 20; ++k) {
    b = render(*mixer);
    expect_all(b.program, 0.4f, "program during the ID");
    expect_all(b.monitor, 0.4f, "monitor during the ID");
  }
  EXPECT_EQ(test::deck_position(*mixer->decks[0]), position);
  EXPECT_EQ(start_station_break(*mixer, new_deck(kRate)),
            std::string("A station ID is already playing"));

  // Stopping the ID starts the one-second fade-in at the next block.
  station_break_stop(*mixer);
  const std::uint32_t in_blocks = kRate / 512;
  for (std::uint32_t k = 0; k < in_blocks; ++k) {
    b = render(*mixer);
    ASSERT_NEAR(b.program[0], 0.5f * static_cast<float>(k) / in_blocks, 1e-5f) << k;
  }
  EXPECT_GT(test::deck_position(*mixer->decks[0]), position);
  b = render(*mixer);
  expect_all(b.program, 0.5f, "program after the break");
  EXPECT_EQ(mixer->station_break.lock()->state, 0);
}

TEST(MixerStationBreak, StopDuringTheFadeOutRestoresTheProgramAtOnce) {
  auto mixer = new_mixer(kRate);
  set_crossfader(*mixer, 0.0f);
  play_relay(*mixer->decks[0], dc_relay(0.5f, kPlenty));
  Deck id = new_deck(kRate);
  load_relay_deck(id, dc_relay(0.4f, kPlenty), "ID");
  ASSERT_FALSE(start_station_break(*mixer, std::move(id)).has_value());
  for (int k = 0; k < 50; ++k) render(*mixer);
  station_break_stop(*mixer);
  Block b = render(*mixer);
  expect_all(b.program, 0.5f, "program");
  // A new break may start again.
  EXPECT_FALSE(start_station_break(*mixer, new_deck(kRate)).has_value());
}

TEST(MixerBlock, EncoderFeedDropsWhatDoesNotFitAndCountsIt) {
  auto mixer = new_mixer(kRate);
  set_crossfader(*mixer, 0.0f);
  play_relay(*mixer->decks[0], dc_relay(0.5f, kPlenty));
  auto [tx, rx] = program_feed();
  set_encoder_feed(*mixer, std::move(tx));

  for (int k = 0; k < 130; ++k) render(*mixer);
  EXPECT_EQ(rx.size(), 128u);
  EXPECT_EQ(mixer->dropped_program_blocks.load(), 2u);

  // Each block is a copy of that program block.
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), kBlockFloats);
  expect_all(*first, 0.5f, "queued block");

  // Room for one again: the next block goes in, the one after is dropped.
  render(*mixer);
  render(*mixer);
  EXPECT_EQ(rx.size(), 128u);
  EXPECT_EQ(mixer->dropped_program_blocks.load(), 3u);

  // A queue nobody reads any more takes nothing.
  { ProgramReceiver gone = std::move(rx); }
  render(*mixer);
  EXPECT_EQ(mixer->dropped_program_blocks.load(), 4u);

  // Without a feed nothing is counted.
  set_encoder_feed(*mixer, std::nullopt);
  render(*mixer);
  EXPECT_EQ(mixer->dropped_program_blocks.load(), 4u);
}

TEST(MixerBlock, VideoTapKeepsTheNewestThreeSeconds) {
  auto mixer = new_mixer(kRate);
  set_crossfader(*mixer, 0.0f);
  // Frame i carries the value i * 2^-20, exact in float and below the clip.
  const std::size_t blocks = 300;
  // A little more than is played: the read point needs frames after it.
  play_relay(*mixer->decks[0], relay_of(blocks * kBlockFrames + 8, kRate, [](std::size_t i) {
    return static_cast<float>(i) / 1048576.0f;
  }));
  EXPECT_TRUE(drain_video_tap(*mixer).empty());
  set_video_tap(*mixer, true);

  for (std::size_t k = 0; k < blocks; ++k) render(*mixer);
  std::vector<float> tap = drain_video_tap(*mixer);
  ASSERT_EQ(tap.size(), 6u * kRate);
  const std::size_t total_frames = blocks * kBlockFrames;
  const std::size_t first_frame = total_frames - 3 * kRate;
  EXPECT_EQ(tap.front(), static_cast<float>(first_frame) / 1048576.0f);
  EXPECT_EQ(tap.back(), static_cast<float>(total_frames - 1) / 1048576.0f);
  EXPECT_TRUE(drain_video_tap(*mixer).empty());

  set_video_tap(*mixer, false);
  render(*mixer);
  EXPECT_TRUE(drain_video_tap(*mixer).empty());
}

TEST(MixerBlock, RelayPreviewPlaysOnTheMonitorUntilItsDeadline) {
  auto mixer = new_mixer(kRate);
  auto relay = dc_relay(0.3f, kPlenty);
  {
    auto preview = mixer->preview.lock();
    load_relay_deck(preview->deck, relay, "Preview");
    preview->deck.volume = 1.0f;
    play_deck(preview->deck);
    preview->deadline = MixerClock::now() + std::chrono::hours(1);
  }
  Block b = render(*mixer);
  expect_all(b.monitor, 0.3f, "monitor");
  expect_all(b.program, 0.0f, "program");

  mixer->preview.lock()->deadline = MixerClock::now();
  b = render(*mixer);
  expect_all(b.monitor, 0.0f, "monitor after the deadline");
  EXPECT_TRUE(relay->stop.load());
  {
    auto preview = mixer->preview.lock();
    EXPECT_FALSE(preview->deadline);
    EXPECT_FALSE(preview->deck.relay);
    EXPECT_FALSE(preview->deck.meta);
    EXPECT_FALSE(preview->deck.playing);
  }
}

TEST(MixerCrossfader, SetCrossfaderClampsAllThree) {
  auto mixer = new_mixer(kRate);
  {
    auto c = mixer->controls.lock();
    c->monitor_volume = 3.0f;
    c->master = -1.0f;
  }
  set_crossfader(*mixer, 1.7f);
  MixerControls c = controls_snapshot(*mixer);
  EXPECT_EQ(c.crossfader, 1.0f);
  EXPECT_EQ(c.monitor_volume, 1.0f);
  EXPECT_EQ(c.master, 0.0f);
}

TEST(MixerSpeakers, KeyChangeIsCounted) {
  auto mixer = new_mixer(kRate, "out:a");
  set_mixer_speakers(*mixer, "out:a");
  set_mixer_speakers(*mixer, "");
  EXPECT_EQ(mixer->speakers_gen.load(), 2u);
  EXPECT_EQ(*mixer->speakers_key.lock(), "");
  EXPECT_EQ(monitor_device_name(*mixer), "");
}

}  // namespace
}  // namespace vade::audio
