// The deck player over real files: 32-bit float WAV files written here with
// known samples (so every output frame can be checked exactly), and FLAC
// made with ffmpeg for seeking from a coarse landing point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "audio/deck/deck.h"
#include "broadcast/relay/relay.h"
#include "fixtures.h"

namespace vade::audio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Frames per render call, matching a mixer block; one block at pitch 0 is expected to move the
// deck position by exactly 512.
constexpr std::size_t kBlockFrames = 512;

// Appends v lowest byte first, as RIFF fields are little-endian; 16 becomes the bytes 0x10, 0, 0,
// 0.
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Two-byte little-endian counterpart of put_u32, used for the format tag, channel count, block
// align and bit depth.
void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// A 32-bit float WAV file of interleaved stereo samples.
std::string float_wav(const std::vector<float>& samples, std::uint32_t rate) {
  // Size of the sample data in bytes; the two-second ramp has 192000 floats, so 768000 bytes. It
  // is cast to 32 bits because the RIFF size fields are 32-bit.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  std::string s = "RIFF";
  // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 bytes of fmt chunk (8
  // header and 16 body) and 8 bytes of data header make 36, plus the data.
  put_u32(s, 36 + data_bytes);
  s += "WAVEfmt ";
  put_u32(s, 16);
  put_u16(s, 3);  // IEEE float
  // Two channels of 4-byte floats, so the byte rate below is rate × 8 and each frame (block align)
  // is 8 bytes.
  put_u16(s, 2);
  put_u32(s, rate);
  put_u32(s, rate * 8);
  put_u16(s, 8);
  put_u16(s, 32);
  s += "data";
  put_u32(s, data_bytes);
  // The float bytes are copied as they lie in memory, in host byte order.
  s.append(reinterpret_cast<const char*>(samples.data()), data_bytes);
  return s;
}

// Frame i holds (i / 2^17, -i / 2^18): every frame differs, the values are
// exact in float, and the ramp is a straight line.
std::vector<float> ramp(std::size_t frames) {
  // Interleaved stereo, left then right, so frame i sits at indices 2i and 2i + 1.
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // Dividing by a power of two keeps every value exact; the last frame of the two-second file,
    // 95999, gives about 0.732 left and 0.366 below zero right, well inside full scale.
    v[2 * i] = static_cast<float>(i) / 131072.0f;
    v[2 * i + 1] = -static_cast<float>(i) / 262144.0f;
  }
  return v;
}

// A failed open leaves nothing to test, so the message is recorded with ADD_FAILURE and the test
// binary is stopped at once rather than returning a value that does not exist.
OpenTrack open_ok(const fs::path& path) {
  TrackOrMessage opened = open_track(path);
  if (auto* message = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << "open_track: " << *message;
    std::abort();
  }
  return std::move(std::get<OpenTrack>(opened));
}

// Renders `frames` frames in mixer-sized blocks into a zeroed buffer,
// letting the reader catch up before each block (the test renders far
// faster than real time).
std::vector<float> render(Deck& deck, std::size_t frames, float gain = 1.0f) {
  // Zeroed because render_deck adds into the buffer rather than overwriting it, so untouched
  // samples stay 0.
  std::vector<float> out(2 * frames, 0.0f);
  for (std::size_t at = 0; at < frames; at += kBlockFrames) {
    // The last block may be short: 3000 frames are five blocks of 512 and one of 440. The count
    // passed on is in samples, two per frame.
    const std::size_t n = std::min(kBlockFrames, frames - at);
    // An EXPECT rather than an ASSERT, so a reader that does not catch up is reported while the
    // remaining blocks still render.
    EXPECT_TRUE(wait_deck_fed(deck));
    render_deck(deck, out.data() + 2 * at, 2 * n, gain);
  }
  return out;
}

// Writes a two-second 48 kHz ramp WAV into a temporary directory before each test; file_l and
// file_r give the exact sample a rendered frame should match.
class DeckTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::size_t kFrames = 96000;  // two seconds

  void SetUp() override {
    samples_ = ramp(kFrames);
    wav_ = dir_ / "ramp.wav";
    testing::write_bytes(wav_, float_wav(samples_, kRate));
  }

  // engine_rate can differ from the file's 48000 to exercise resampling. Volume is set to 1
  // because the default is 0.8 and volume is applied squared, so only at 1 does output equal the
  // file samples bit for bit.
  Deck loaded_deck(std::uint32_t engine_rate = kRate) {
    Deck deck = new_deck(engine_rate);
    load_deck(deck, open_ok(wav_), wav_);
    deck.volume = 1.0f;
    return deck;
  }

  float file_l(std::size_t i) const { return samples_[2 * i]; }
  float file_r(std::size_t i) const { return samples_[2 * i + 1]; }

  TempDir dir_;
  fs::path wav_;
  std::vector<float> samples_;
};

TEST(NewDeck, Defaults) {
  const Deck deck = new_deck(44100);
  EXPECT_FALSE(deck.track);
  EXPECT_FALSE(deck.meta);
  EXPECT_FALSE(deck.relay);
  EXPECT_EQ(deck.resampler.size(), 1u);
  EXPECT_EQ(deck.resampler.position(), 1.0);
  EXPECT_EQ(deck.volume, 0.8f);
  EXPECT_EQ(deck.pitch, 0.0f);
  EXPECT_EQ(deck.eq, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(deck.eq_applied, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(deck.rate, 44100u);
  EXPECT_EQ(deck.eq_rate, 44100.0f);
  EXPECT_EQ(deck.source_rate, 44100.0);
  EXPECT_EQ(deck_source_rate(deck), 44100.0);
  EXPECT_EQ(deck.position, 0.0);
  EXPECT_EQ(deck.cue, 0.0);
  EXPECT_EQ(deck.level, 0.0f);
  EXPECT_FALSE(deck.playing || deck.ended || deck.at_end || deck.error);

  // The bands are already computed flat for the engine rate.
  Biquad low, mid, high;
  // The expected flat sections are built with the deck's band frequencies (120, 1000 and 7000 Hz),
  // Q 0.9 and gain 0 at the engine rate.
  set_biquad(low, BiquadKind::low_shelf, 120, 0, 0.9f, 44100);
  set_biquad(mid, BiquadKind::peaking, 1000, 0, 0.9f, 44100);
  set_biquad(high, BiquadKind::high_shelf, 7000, 0, 0.9f, 44100);
  for (auto [got, want] : {std::pair{&deck.low, &low}, {&deck.mid, &mid}, {&deck.high, &high}}) {
    EXPECT_EQ(got->b0, want->b0);
    EXPECT_EQ(got->b1, want->b1);
    EXPECT_EQ(got->a1, want->a1);
    EXPECT_EQ(got->a2, want->a2);
  }
}

TEST_F(DeckTest, LoadResetsPlayStateAndKeepsSettings) {
  Deck deck = loaded_deck();
  deck.playing = true;
  render(deck, 3000);
  deck.volume = 0.3f;
  deck.pitch = 0.2f;
  deck.eq = {3, -4, 5};
  deck.cue = 1.5;
  // An error and a relay are set first so the load can be seen to clear the one and release the
  // other.
  deck.error = "Can't jump in this file";
  auto relay = std::make_shared<broadcast::Relay>();
  deck.relay = relay;

  // The duration 2.0 is 96000 frames at 48000 Hz, and the title is the file name without its
  // extension.
  const TrackMeta meta = load_deck(deck, open_ok(wav_), wav_);
  EXPECT_EQ(meta.path, wav_.string());
  EXPECT_EQ(meta.title, "ramp");
  ASSERT_TRUE(meta.duration);
  EXPECT_EQ(*meta.duration, 2.0);
  ASSERT_TRUE(deck.meta);
  EXPECT_EQ(deck.meta->path, meta.path);

  EXPECT_FALSE(deck.playing || deck.ended || deck.at_end || deck.error);
  EXPECT_EQ(deck.position, 0.0);
  EXPECT_EQ(deck.cue, 0.0);
  EXPECT_EQ(deck.decoded_frames, 0u);
  EXPECT_EQ(deck.resampler.size(), 1u);
  EXPECT_EQ(deck.volume, 0.3f);
  EXPECT_EQ(deck.pitch, 0.2f);
  EXPECT_EQ(deck.eq, (std::array<float, 3>{3, -4, 5}));
  // The relay it held is let go of, and told to stop.
  EXPECT_FALSE(deck.relay);
  EXPECT_TRUE(relay->stop.load());
  EXPECT_EQ(deck_source_rate(deck), 48000.0);
}

TEST_F(DeckTest, PitchZeroPlaysTheDecodedFramesAndStopsAtTheEnd) {
  Deck deck = loaded_deck();
  play_deck(deck);
  ASSERT_TRUE(deck.playing);

  // After one block of 512 frames the position is exactly 512; at least 514 frames must already be
  // decoded, since reading needs two frames past the read point.
  std::vector<float> first(2 * kBlockFrames, 0.0f);
  ASSERT_TRUE(wait_deck_fed(deck));
  render_deck(deck, first.data(), first.size(), 1.0f);
  EXPECT_EQ(deck.position, 512.0);
  EXPECT_GE(deck.decoded_frames, 512u + 2u);
  EXPECT_EQ(deck.resampler.position(), 1.0);

  // 2000 frames more than the file holds, so the render runs past the end and the silence after it
  // can be checked.
  std::vector<float> rest = render(deck, kFrames - kBlockFrames + 2000);
  first.insert(first.end(), rest.begin(), rest.end());

  // The reader needs two frames after the read point, so the last two
  // frames of the file are never played.
  const std::size_t played = kFrames - 2;
  for (std::size_t i = 0; i < played; ++i) {
    ASSERT_EQ(first[2 * i], file_l(i)) << "frame " << i;
    ASSERT_EQ(first[2 * i + 1], file_r(i)) << "frame " << i;
  }
  // The block in which the track ended gets nothing more from the deck.
  for (std::size_t i = 2 * played; i < first.size(); ++i) ASSERT_EQ(first[i], 0.0f) << "sample " << i;
  EXPECT_FALSE(deck.playing);
  EXPECT_TRUE(deck.ended);
  EXPECT_TRUE(deck.at_end);
  EXPECT_EQ(deck.position, static_cast<double>(played));
  EXPECT_EQ(deck.decoded_frames, kFrames);
  // The file states its length, which is kept.
  EXPECT_EQ(*deck.meta->duration, 2.0);
}

TEST_F(DeckTest, EndOfTrackFillsAMissingDuration) {
  Deck deck = loaded_deck();
  // Dropping the duration shows whether reaching the end fills it in from what was played.
  deck.meta->duration.reset();  // as for a container that states no length
  play_deck(deck);
  render(deck, kFrames + 1000);
  ASSERT_TRUE(deck.ended);
  ASSERT_TRUE(deck.meta->duration);
  // Filled from the frames actually played: 95998 / 48000, a little under the 2.0 the file states.
  EXPECT_DOUBLE_EQ(*deck.meta->duration, (kFrames - 2) / 48000.0);
}

TEST_F(DeckTest, RenderAddsIntoTheBufferAndDoesNothingWhenStopped) {
  Deck deck = loaded_deck();
  // Prefilled with 0.5 so that adding into the buffer and doing nothing can be told apart.
  std::vector<float> out(2 * kBlockFrames, 0.5f);
  render_deck(deck, out.data(), out.size(), 1.0f);  // not playing
  for (float s : out) ASSERT_EQ(s, 0.5f);
  EXPECT_EQ(deck.position, 0.0);

  // A deck with no track, forced to playing, still adds nothing and does not fail.
  Deck empty = new_deck(kRate);
  empty.playing = true;
  render_deck(empty, out.data(), out.size(), 1.0f);
  for (float s : out) ASSERT_EQ(s, 0.5f);

  play_deck(deck);
  ASSERT_TRUE(wait_deck_fed(deck));
  render_deck(deck, out.data(), out.size(), 1.0f);
  for (std::size_t i = 0; i < kBlockFrames; ++i) {
    ASSERT_EQ(out[2 * i], 0.5f + file_l(i));
    ASSERT_EQ(out[2 * i + 1], 0.5f + file_r(i));
  }

  // An odd count is cut to whole frames; nothing at all for fewer than two.
  std::vector<float> odd(3, 0.0f);
  render_deck(deck, odd.data(), 1, 1.0f);
  EXPECT_EQ(deck.position, 512.0);
  render_deck(deck, odd.data(), 3, 1.0f);
  EXPECT_EQ(deck.position, 513.0);
  EXPECT_EQ(odd[2], 0.0f);
}

TEST_F(DeckTest, PitchPlusHalfAdvancesOneAndAHalfFramesPerFrame) {
  Deck deck = loaded_deck();
  // Pitch +0.5 reads 1.5 source frames per output frame, so 20000 output frames end at position
  // 30000.
  deck.pitch = 0.5f;
  play_deck(deck);
  const std::size_t n = 20000;
  const std::vector<float> out = render(deck, n);
  EXPECT_EQ(deck.position, 1.5 * n);
  for (std::size_t k = 0; k < n; ++k) {
    // For even k, 3k/2 is a whole source frame (k = 4 gives frame 6); for odd k it lies halfway (k
    // = 5 gives 7.5, and integer division picks frame 7), and on a linear ramp the midpoint is the
    // mean of frames 7 and 8.
    if (k % 2 == 0) {  // on a source frame
      ASSERT_EQ(out[2 * k], file_l(3 * k / 2)) << k;
      ASSERT_EQ(out[2 * k + 1], file_r(3 * k / 2)) << k;
    } else {  // halfway along a straight line
      const std::size_t i = 3 * k / 2;
      ASSERT_NEAR(out[2 * k], (file_l(i) + file_l(i + 1)) / 2, 1e-7) << k;
      ASSERT_NEAR(out[2 * k + 1], (file_r(i) + file_r(i + 1)) / 2, 1e-7) << k;
    }
  }
}

TEST_F(DeckTest, SpeedFollowsSourceRateOverEngineRate) {
  // A 48000 Hz file on a 44100 Hz engine: 48000/44100 source frames per
  // output frame; with pitch +0.5 on a 44.1 kHz-to-48 kHz pair the factor
  // would be 1.378125.
  Deck deck = loaded_deck(44100);
  deck.pitch = 0.5f;
  play_deck(deck);
  render(deck, kBlockFrames);
  EXPECT_NEAR(deck.position, kBlockFrames * 1.5 * 48000.0 / 44100.0, 1e-9);

  TempDir dir;
  const fs::path file = dir / "slow.wav";
  // A 44100 Hz file on a 48000 Hz engine: 1.5 × 44100 / 48000 = 1.378125 source frames per output
  // frame.
  testing::write_bytes(file, float_wav(ramp(44100), 44100));
  Deck slow = new_deck(48000);
  load_deck(slow, open_ok(file), file);
  slow.pitch = 0.5f;
  play_deck(slow);
  render(slow, kBlockFrames);
  EXPECT_NEAR(slow.position, kBlockFrames * 1.378125, 1e-9);
  EXPECT_EQ(deck_source_rate(slow), 44100.0);
}

TEST_F(DeckTest, VolumeIsAppliedSquaredWithTheMixerGain) {
  struct Case {
    float volume;
    float gain;
    float factor;
  };
  // The factor is the volume held within 0 to 1, squared, times the gain: 0.5 gives 0.25, with
  // gain 0.5 it gives 0.125, 1.7 counts as 1, −0.3 as 0, and 1 with gain 2 gives 2.
  const Case cases[] = {{0.5f, 1.0f, 0.25f}, {0.5f, 0.5f, 0.125f}, {1.7f, 1.0f, 1.0f}, {-0.3f, 1.0f, 0.0f},
                        {1.0f, 2.0f, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "volume " << c.volume << " gain " << c.gain);
    Deck deck = loaded_deck();
    deck.volume = c.volume;
    play_deck(deck);
    const std::vector<float> out = render(deck, kBlockFrames, c.gain);
    float peak = 0.0f;
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      ASSERT_EQ(out[2 * i], file_l(i) * c.factor);
      ASSERT_EQ(out[2 * i + 1], file_r(i) * c.factor);
      peak = std::max({peak, std::fabs(out[2 * i]), std::fabs(out[2 * i + 1])});
    }
    // The meter shows the peak after volume and gain, and keeps it until read.
    EXPECT_EQ(deck.level, peak);
    deck.volume = 0.0f;
    render(deck, kBlockFrames, c.gain);
    EXPECT_EQ(deck.level, peak);
  }
}

TEST_F(DeckTest, EqFiltersInBandOrderAndFlatIsABitExactBypass) {
  Deck deck = loaded_deck();
  play_deck(deck);
  // EQ is changed after play starts; eq_applied matching eq afterwards shows the deck picked up
  // the new gains while rendering.
  deck.eq = {6.0f, -3.0f, 4.0f};
  std::vector<float> out = render(deck, 2 * kBlockFrames);
  EXPECT_EQ(deck.eq_applied, deck.eq);

  // Reference chain on fresh filter state, run per frame in the same low, mid, high order the deck
  // must use.
  Biquad low, mid, high;
  set_biquad(low, BiquadKind::low_shelf, 120, 6.0f, 0.9f, 48000);
  set_biquad(mid, BiquadKind::peaking, 1000, -3.0f, 0.9f, 48000);
  set_biquad(high, BiquadKind::high_shelf, 7000, 4.0f, 0.9f, 48000);
  for (std::size_t i = 0; i < 2 * kBlockFrames; ++i) {
    float l = file_l(i), r = file_r(i);
    low.process(l, r);
    mid.process(l, r);
    high.process(l, r);
    ASSERT_NEAR(out[2 * i], l, 1e-6) << i;
    ASSERT_NEAR(out[2 * i + 1], r, 1e-6) << i;
  }

  // Only the high band still boosts: every band is still run (the low one
  // flat), so the output is not the plain signal.
  deck.eq = {0.0f, 0.0f, 4.0f};
  out = render(deck, kBlockFrames);
  bool differs = false;
  // The first EQ render used frames 0 to 1023, so this block starts at file frame 1024 and the
  // next at 1536.
  for (std::size_t i = 0; i < kBlockFrames; ++i) differs |= out[2 * i] != file_l(1024 + i);
  EXPECT_TRUE(differs);

  // All three at 0: the filters are skipped, whatever state they hold.
  deck.eq = {0.0f, 0.0f, 0.0f};
  out = render(deck, kBlockFrames);
  for (std::size_t i = 0; i < kBlockFrames; ++i) {
    ASSERT_EQ(out[2 * i], file_l(1536 + i));
    ASSERT_EQ(out[2 * i + 1], file_r(1536 + i));
  }
}

TEST_F(DeckTest, PlayRestartsAnEndedTrackAndIgnoresAnEmptyDeck) {
  // Play on a deck with no track leaves it stopped.
  Deck empty = new_deck(kRate);
  play_deck(empty);
  EXPECT_FALSE(empty.playing);

  Deck deck = loaded_deck();
  play_deck(deck);
  render(deck, kFrames);
  ASSERT_TRUE(deck.ended);
  play_deck(deck);
  EXPECT_TRUE(deck.playing);
  EXPECT_FALSE(deck.ended);
  EXPECT_EQ(deck.position, 0.0);
  // After the restart the first four frames come out from the file's start; out[6] is the left
  // sample of frame 3.
  const std::vector<float> out = render(deck, 4);
  EXPECT_EQ(out[0], file_l(0));
  EXPECT_EQ(out[6], file_l(3));
}

TEST_F(DeckTest, SeekLandsOnTheClampedTargetFrame) {
  struct Case {
    double seconds;
    std::size_t frame;
  };
  // The 1000 s target is held to 93600, 2400 frames (0.05 s at 48 kHz) before the end; negative
  // and NaN targets land on frame 0.
  const Case cases[] = {{0.5, 24000},
                        {1.25, 60000},
                        {1000.0, 93600},  // 2 s − 0.05 s
                        {-5.0, 0},
                        {std::numeric_limits<double>::quiet_NaN(), 0},
                        {0.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seek to " << c.seconds);
    Deck deck = loaded_deck();
    play_deck(deck);
    // 3000 frames are played first so every seek starts from the middle of playback, not from a
    // fresh load.
    render(deck, 3000);
    seek_deck(deck, c.seconds);
    EXPECT_EQ(deck.position, static_cast<double>(c.frame));
    // The reader must have decoded at least up to the target frame when the seek returns.
    EXPECT_GE(deck.decoded_frames, c.frame);
    EXPECT_TRUE(deck.playing);  // a seek leaves the playing flag alone
    EXPECT_FALSE(deck.error);
    const std::vector<float> out = render(deck, kBlockFrames);
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      ASSERT_EQ(out[2 * i], file_l(c.frame + i)) << i;
      ASSERT_EQ(out[2 * i + 1], file_r(c.frame + i)) << i;
    }
  }
}

TEST_F(DeckTest, SeekClearsTheEndAndIsIgnoredWithoutATrack) {
  Deck deck = loaded_deck();
  play_deck(deck);
  render(deck, kFrames);
  ASSERT_TRUE(deck.ended && deck.at_end);
  // Seeking after the end clears both end flags; playing stays false because reaching the end had
  // already stopped the deck.
  seek_deck(deck, 1.0);
  EXPECT_FALSE(deck.ended || deck.at_end || deck.playing);
  EXPECT_EQ(deck.position, 48000.0);

  Deck empty = new_deck(kRate);
  seek_deck(empty, 3.0);
  EXPECT_EQ(empty.position, 0.0);
  EXPECT_FALSE(empty.error);
}

TEST(DeckSeek, CompressedFileDecodesForwardFromTheCoarseLanding) {
  TempDir dir;
  const fs::path flac = dir / "tone.flac";
  testing::ToneOptions tone;
  tone.rate = 44100;
  tone.seconds = 3.0;
  ASSERT_TRUE(testing::make_tone(flac, tone));
  // Reference samples come from a separate ffmpeg decode of the same file; 3 s of stereo at 44100
  // Hz is 264600 floats.
  const std::vector<float> want = testing::ffmpeg_decode(flac);
  ASSERT_EQ(want.size(), 2u * 3 * 44100);

  for (double seconds : {0.5, 1.37, 2.2}) {
    SCOPED_TRACE(::testing::Message() << "seek to " << seconds);
    Deck deck = new_deck(44100);
    load_deck(deck, open_ok(flac), flac);
    deck.volume = 1.0f;
    seek_deck(deck, seconds);
    // The target frame is truncated: 1.37 s at 44100 Hz is 60417 frames.
    const auto target = static_cast<std::size_t>(seconds * 44100);
    EXPECT_EQ(deck.position, static_cast<double>(target));
    play_deck(deck);
    const std::vector<float> out = render(deck, 2000);
    for (std::size_t i = 0; i < 2000; ++i) {
      ASSERT_NEAR(out[2 * i], want[2 * (target + i)], 1e-6) << i;
      ASSERT_NEAR(out[2 * i + 1], want[2 * (target + i) + 1], 1e-6) << i;
    }
  }
}

TEST_F(DeckTest, NonFiniteSamplesNeverReachTheOutputOrTheFilters) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> bad = ramp(6000);
  // These are sample indices, so even ones are left samples set to NaN and odd ones right samples
  // set to infinity: 10 and 11 are frame 5, 2500 and 2501 are frame 1250.
  for (std::size_t i : {10u, 11u, 700u, 2500u, 2501u, 5000u}) bad[i] = (i % 2) ? inf : nan;
  bad[4001] = -inf;
  const fs::path file = dir_ / "bad.wav";
  testing::write_bytes(file, float_wav(bad, kRate));

  for (bool eq : {false, true}) {
    SCOPED_TRACE(eq ? "with EQ" : "flat");
    Deck deck = new_deck(kRate);
    load_deck(deck, open_ok(file), file);
    if (eq) deck.eq = {12.0f, -26.0f, 12.0f};
    play_deck(deck);
    const std::vector<float> out = render(deck, 6000);
    for (float s : out) ASSERT_TRUE(std::isfinite(s));
    if (!eq) {
      // Sample 10 (NaN) and sample 4001 (minus infinity) come out as exactly 0 with flat EQ.
      EXPECT_EQ(out[10], 0.0f);
      EXPECT_EQ(out[4001], 0.0f);
    }
    // The EQ state of every band stays finite even with gains at their extremes fed bad input.
    for (const Biquad* b : {&deck.low, &deck.mid, &deck.high}) {
      EXPECT_TRUE(std::isfinite(b->s1l) && std::isfinite(b->s2l) && std::isfinite(b->s1r) &&
                  std::isfinite(b->s2r));
    }
    EXPECT_TRUE(std::isfinite(deck.level));
  }

  // Through a relay, whose frames come straight from its buffer.
  auto relay = std::make_shared<broadcast::Relay>();
  relay->rate = kRate;
  // Every seventh left sample is NaN and every fifth right one infinite, starting with frame 0.
  for (std::size_t i = 0; i < 3000; ++i) relay->frames.push({i % 7 ? 0.25f : nan, i % 5 ? -0.25f : inf});
  Deck deck = new_deck(kRate);
  deck.eq = {6.0f, 6.0f, 6.0f};
  load_relay_deck(deck, relay, "Bad");
  play_deck(deck);
  for (float s : render(deck, 3000)) ASSERT_TRUE(std::isfinite(s));
  EXPECT_TRUE(std::isfinite(deck.low.s1l) && std::isfinite(deck.high.s2r));
}

TEST_F(DeckTest, NonFiniteSettingsNeverReachTheOutput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Deck deck = loaded_deck();
  play_deck(deck);
  deck.eq = {0.0f, nan, 3.0f};
  deck.pitch = nan;
  for (float s : render(deck, kBlockFrames)) ASSERT_TRUE(std::isfinite(s));
  EXPECT_EQ(deck.position, 512.0);  // an unusable pitch plays at normal speed
  // Both the mid band's running state and its coefficient stay finite after a NaN gain.
  EXPECT_TRUE(std::isfinite(deck.mid.s1l) && std::isfinite(deck.mid.b0));
  deck.volume = nan;
  for (float s : render(deck, kBlockFrames)) ASSERT_TRUE(std::isfinite(s));
}

TEST(DeckRelay, LoadPlaysTheRelayBufferInChunks) {
  auto relay = std::make_shared<broadcast::Relay>();
  // The link shows up in the deck's path with a "relay:" prefix.
  relay->link = "http://example.net:8000/vade";
  relay->rate = 48000;
  // A ramp in steps of 1/8192 so each played frame can be matched exactly.
  for (int i = 0; i < 6000; ++i) relay->frames.push({i / 8192.0f, -i / 8192.0f});

  Deck deck = new_deck(48000);
  deck.volume = 1.0f;
  deck.playing = true;  // left as it was by the load
  deck.cue = 4.0;
  load_relay_deck(deck, relay, "Other FM");
  ASSERT_TRUE(deck.meta);
  EXPECT_EQ(deck.meta->path, "relay:http://example.net:8000/vade");
  EXPECT_EQ(deck.meta->title, "Other FM");
  EXPECT_EQ(deck.meta->artist, "");
  EXPECT_EQ(deck.meta->album, "📡 Relay · Other FM");
  EXPECT_FALSE(deck.meta->duration);
  EXPECT_EQ(deck.source_rate, 48000.0);
  // Loading a relay resets the cue to 0 but leaves the playing flag as it was.
  EXPECT_EQ(deck.cue, 0.0);
  EXPECT_TRUE(deck.playing);
  EXPECT_FALSE(relay->stop.load());

  const std::vector<float> out = render(deck, kBlockFrames);
  for (std::size_t i = 0; i < kBlockFrames; ++i) {
    ASSERT_EQ(out[2 * i], i / 8192.0f);
    ASSERT_EQ(out[2 * i + 1], -(i / 8192.0f));
  }
  // One lock hold moves at most 4096 frames.
  EXPECT_EQ(relay->frames.size(), 6000u - 4096u);

  // A seek means nothing to a relay.
  seek_deck(deck, 1.0);
  EXPECT_EQ(deck.position, 512.0);
}

TEST(DeckRelay, ADryBufferPlaysSilenceAndKeepsGoing) {
  auto relay = std::make_shared<broadcast::Relay>();
  relay->rate = 44100;
  // A 44100 Hz relay on a 48000 Hz engine, with an empty buffer.
  Deck deck = new_deck(48000);
  load_relay_deck(deck, relay, "Quiet");
  play_deck(deck);
  EXPECT_TRUE(deck.playing);
  std::vector<float> out(2 * kBlockFrames, 0.0f);
  // Four blocks from an empty buffer play silence yet still move the position: 4 × 512 × 44100 /
  // 48000 = 1881.6 source frames.
  for (int b = 0; b < 4; ++b) render_deck(deck, out.data(), out.size(), 1.0f);
  for (float s : out) ASSERT_EQ(s, 0.0f);
  EXPECT_TRUE(deck.playing);
  EXPECT_FALSE(deck.ended);
  EXPECT_NEAR(deck.position, 4 * 512 * 44100.0 / 48000.0, 1e-9);
  EXPECT_EQ(deck_source_rate(deck), 44100.0);

  // Sound that arrives later is picked up.
  for (int i = 0; i < 100; ++i) relay->frames.push({0.5f, 0.5f});
  // Cleared first, so any sample that is not zero must come from the newly pushed frames.
  std::fill(out.begin(), out.end(), 0.0f);
  render_deck(deck, out.data(), out.size(), 1.0f);
  bool heard = false;
  for (float s : out) heard |= s != 0.0f;
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace vade::audio
