// The deck's reader: seeks carried out on its own thread land exactly, a
// failed seek keeps what was playing, and a seek a newer request overtook
// changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/deck/deck.h"
#include "fixtures.h"
#include "realtime_sources.h"

namespace vade::audio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint32_t kReaderRate = 48000;
constexpr std::size_t kBlock = 512;

// Stereo frames (sign * i / 2^17, sign * -i / 2^18): exact and all different.
std::vector<float> ramp(std::size_t frames, float sign = 1.0f) {
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = sign * static_cast<float>(i) / 131072.0f;
    v[2 * i + 1] = -sign * static_cast<float>(i) / 262144.0f;
  }
  return v;
}

std::string ramp_wav(std::size_t frames, float sign = 1.0f) {
  return testing::wav_bytes(ramp(frames, sign), 2, kReaderRate, testing::WavSamples::f32);
}

OpenTrack probe_ok(std::unique_ptr<platform::ByteSource> source) {
  TrackOrMessage probed = probe_track(std::move(source), std::string("wav"), TrackNames{"t", "", ""});
  if (auto* message = std::get_if<std::string>(&probed)) {
    ADD_FAILURE() << "probe_track: " << *message;
    std::abort();
  }
  return std::move(std::get<OpenTrack>(probed));
}

// Renders whole blocks after the reader has caught up.
std::vector<float> render(Deck& deck, std::size_t frames) {
  std::vector<float> out(2 * frames, 0.0f);
  for (std::size_t at = 0; at < frames; at += kBlock) {
    EXPECT_TRUE(wait_deck_fed(deck));
    render_deck(deck, out.data() + 2 * at, 2 * std::min(kBlock, frames - at), 1.0f);
  }
  return out;
}

TEST(DeckReader, FarSeekInALongFileLandsOnTheExactFrame) {
  TempDir dir;
  const fs::path flac = dir / "long.flac";
  testing::ToneOptions tone;
  tone.rate = 44100;
  tone.seconds = 200.0;
  tone.codec = {"-c:a", "flac", "-compression_level", "0"};
  ASSERT_TRUE(testing::make_tone(flac, tone));

  Deck deck = new_deck(44100);
  load_deck(deck, testing::open_ok(flac), flac);
  deck.volume = 1.0f;
  play_deck(deck);
  render(deck, 4 * kBlock);

  for (double seconds : {171.37, 12.5, 199.0}) {
    SCOPED_TRACE(::testing::Message() << "seek to " << seconds);
    const auto target = static_cast<std::size_t>(seconds * 44100);
    constexpr std::size_t kCheck = 3000;
    const std::optional<std::string> want = testing::run_command(
        "ffmpeg -nostdin -v error -i " + testing::shell_quote(flac.string()) +
        " -af atrim=start_sample=" + std::to_string(target) + ":end_sample=" +
        std::to_string(target + kCheck) + " -f f32le -");
    ASSERT_TRUE(want);
    ASSERT_EQ(want->size(), 2 * kCheck * sizeof(float));
    std::vector<float> samples(2 * kCheck);
    std::memcpy(samples.data(), want->data(), want->size());

    seek_deck(deck, seconds);
    EXPECT_EQ(deck.position, static_cast<double>(target));
    EXPECT_TRUE(deck.playing);
    EXPECT_FALSE(deck.error);
    const std::vector<float> out = render(deck, kCheck);
    for (std::size_t i = 0; i < kCheck; ++i) {
      ASSERT_NEAR(out[2 * i], samples[2 * i], 1e-6) << i;
      ASSERT_NEAR(out[2 * i + 1], samples[2 * i + 1], 1e-6) << i;
    }
  }
  EXPECT_EQ(deck_starved_blocks(deck), 0u);
}

TEST(DeckReader, AFailedSeekKeepsPlayingWhereItWas) {
  const std::size_t frames = 2 * kReaderRate;
  const std::vector<float> file = ramp(frames);
  // A source that can only be read forward cannot jump back.
  Deck deck = new_deck(kReaderRate);
  load_deck(deck, probe_ok(std::make_unique<testing::ForwardOnlySource>(ramp_wav(frames))), "fwd.wav");
  deck.volume = 1.0f;
  play_deck(deck);
  render(deck, 6 * kBlock);
  ASSERT_EQ(deck.position, 6.0 * kBlock);

  seek_deck(deck, 0.5);
  ASSERT_TRUE(deck.error);
  EXPECT_EQ(*deck.error, "Can't jump in this file");
  EXPECT_EQ(deck.position, 6.0 * kBlock);
  EXPECT_TRUE(deck.playing);

  // The sound the reader had queued goes on without a gap.
  const std::vector<float> out = render(deck, 2 * kBlock);
  for (std::size_t i = 0; i < 2 * kBlock; ++i) {
    ASSERT_EQ(out[2 * i], file[2 * (6 * kBlock + i)]) << i;
    ASSERT_EQ(out[2 * i + 1], file[2 * (6 * kBlock + i) + 1]) << i;
  }
}

TEST(DeckReader, ASeekOvertakenByALoadChangesNothing) {
  TempDir dir;
  const std::size_t frames = kReaderRate;
  auto control = std::make_shared<testing::ReadControl>();
  platform::Locked<Deck> slot(new_deck(kReaderRate));
  {
    auto deck = slot.lock();
    load_deck(*deck, probe_ok(std::make_unique<testing::ControlledSource>(ramp_wav(frames), control)),
              "first.wav");
    deck->volume = 1.0f;
    ASSERT_TRUE(wait_deck_fed(*deck));
  }

  // The seek's reads hang until the test lets them go.
  control->hold = true;
  std::thread seeker([&] {
    auto deck = slot.lock();
    seek_deck(deck, 0.5);
  });
  while (control->held_reads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Meanwhile the deck's lock is free, and another track is loaded.
  const fs::path second = dir / "second.wav";
  testing::write_bytes(second, ramp_wav(frames, -1.0f));
  {
    auto deck = slot.lock();
    load_deck(*deck, testing::open_ok(second), second);
  }
  control->hold = false;
  seeker.join();

  auto deck = slot.lock();
  EXPECT_EQ(deck->meta->path, second.string());
  EXPECT_EQ(deck->position, 0.0);
  EXPECT_FALSE(deck->error);
  play_deck(*deck);
  const std::vector<float> out = render(*deck, kBlock);
  const std::vector<float> want = ramp(kBlock, -1.0f);
  for (std::size_t i = 0; i < 2 * kBlock; ++i) ASSERT_EQ(out[i], want[i]) << i;
}

TEST(DeckReader, PlayOnAnEndedSharedDeckStartsOverThroughTheReader) {
  const std::size_t frames = 2 * kReaderRate;
  const std::vector<float> file = ramp(frames);
  auto control = std::make_shared<testing::ReadControl>();
  platform::Locked<Deck> slot(new_deck(kReaderRate));
  auto deck = slot.lock();
  load_deck(*deck, probe_ok(std::make_unique<testing::ControlledSource>(ramp_wav(frames), control)),
            "cue.wav");
  deck->volume = 1.0f;
  play_deck(deck);
  render(*deck, 20 * kBlock);
  ASSERT_TRUE(deck->playing);

  // Played to its end, play starts over from the top.
  render(*deck, frames);
  ASSERT_TRUE(deck->ended);
  play_deck(deck);
  EXPECT_TRUE(deck->playing);
  EXPECT_FALSE(deck->ended);
  EXPECT_EQ(deck->position, 0.0);
  const std::vector<float> out = render(*deck, kBlock);
  for (std::size_t i = 0; i < 2 * kBlock; ++i) ASSERT_EQ(out[i], file[i]) << i;
}

}  // namespace
}  // namespace vade::audio

namespace vade::audio {
namespace {

// The reader sleeps while its ring is full and only its consumer's pops
// wake it: a consumer that drains the ring many times over, never asking
// for more, still gets every frame of a long track in order.
TEST(DeckReader, ARingDrainedByItsConsumerIsRefilledWithoutAsking) {
  const std::size_t frames = 6 * kFeedSlots * kFeedSlotFrames + 777;
  const std::vector<float> file = ramp(frames);
  DeckFeed feed;
  feed.load(probe_ok(std::make_unique<testing::ForwardOnlySource>(ramp_wav(frames))));
  std::size_t next = 0;
  std::size_t popped = 0;
  bool ended = false;
  while (!ended) {
    const FeedSlot* slot = feed.front();
    if (!slot) {
      // Generous: the reader has the whole ring's worth of time to catch up.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!(slot = feed.front()) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_NE(slot, nullptr) << "the reader stopped refilling at frame " << next;
    }
    ASSERT_EQ(slot->start, next);
    for (std::size_t i = 0; i < slot->count; ++i) {
      ASSERT_EQ(slot->frames[i][0], file[2 * (next + i)]) << next + i;
      ASSERT_EQ(slot->frames[i][1], file[2 * (next + i) + 1]) << next + i;
    }
    next += slot->count;
    ended = slot->end;
    feed.pop();
    // Now and then the consumer lingers, so the reader fills the ring and
    // goes to sleep.
    if (++popped % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(next, frames);
}

}  // namespace
}  // namespace vade::audio
