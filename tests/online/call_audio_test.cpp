// The caller commands through their handlers, against a real mixer whose
// blocks the test renders itself.
#include "online/call_audio.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/handlers.h"
#include "json/value.h"

namespace vade::online {
namespace {

// The mixer is built at this rate. Every return body begins with it as its first four bytes, even
// when it carries no samples.
constexpr std::uint32_t kEngineRate = 48000;
// A reset resampler holds one silent frame.
constexpr std::size_t kEmpty = 1;

// Writes the four bytes least significant first. For example, 48000 is 0x0000BB80 and comes out as
// 80 BB 00 00.
std::string le32(std::uint32_t v) {
  std::string b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return b;
}

// Builds the wire layout the handlers take: the rate, then each float's bit pattern, each as four
// little-endian bytes.
std::string audio_body(std::uint32_t rate, const std::vector<float>& samples) {
  std::string b = le32(rate);
  for (float s : samples) b += le32(std::bit_cast<std::uint32_t>(s));
  return b;
}

struct Decoded {
  std::uint32_t rate = 0;
  std::vector<float> samples;
};

// The inverse of audio_body. Bytes are read from index 3 down to 0, so the highest-order byte is
// shifted in first. A body under four bytes gives rate 0 and no samples, and trailing bytes short
// of a whole sample are ignored.
Decoded decode(const std::string& body) {
  Decoded d;
  if (body.size() < 4) return d;
  for (std::size_t i = 4; i-- > 0;) d.rate = d.rate << 8 | static_cast<unsigned char>(body[i]);
  for (std::size_t at = 4; at + 4 <= body.size(); at += 4) {
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(body[at + i]);
    d.samples.push_back(std::bit_cast<float>(v));
  }
  return d;
}

class CallAudio : public ::testing::Test {
 protected:
  // The handlers get the same mixer the test renders and inspects, so a command's effect shows up
  // directly in mixer_->caller.
  void SetUp() override { register_call_audio_commands(handlers_, CallAudioContext{mixer_}); }

  // The answer, or the refusal as the dispatcher turns it into one.
  json::Answer set(const std::string& args) {
    // Handler refusals arrive as exceptions. Turning them into error answers lets the cases
    // compare kind and text the way the dispatcher would report them.
    try {
      return handlers_.call("call_set", json::parse(args));
    } catch (const std::exception& e) {
      return json::Answer::error(e.what());
    }
  }
  json::Answer in(std::string body) { return handlers_.raw("call_audio_in", std::move(body)); }
  // The return must come back as raw bytes, not JSON, before it is decoded.
  Decoded out() {
    const json::Answer a = handlers_.call("call_audio_out", json::parse("{}"));
    EXPECT_EQ(a.kind, json::Answer::Kind::raw);
    return decode(a.body);
  }
  // Closing with mode 0 first empties the queue and the return. Each case therefore starts from a
  // reset resampler holding kEmpty frames, and the line is opened with dip off.
  void open_line(int mode) {
    ASSERT_EQ(set(R"({"mode":0,"gain":1,"dip":true})").body, "null");
    ASSERT_EQ(set(R"({"mode":)" + std::to_string(mode) + R"(,"gain":1,"dip":false})").body, "null");
  }
  // Renders blocks synchronously, with no clock. The last block's program and monitor output stay
  // in program_ and monitor_, which are sized to one block.
  void blocks(int count) {
    for (int i = 0; i < count; ++i) audio::mix_block(*mixer_, program_, monitor_);
  }
  // Counts queued frames including the reset resampler's silent frame, so an untouched line reads
  // kEmpty.
  std::size_t queued() { return mixer_->caller.lock()->resampler.size(); }

  std::shared_ptr<audio::Mixer> mixer_ = audio::new_mixer(kEngineRate);
  testing::Handlers handlers_;
  std::vector<float> program_ = std::vector<float>(audio::kBlockFloats);
  std::vector<float> monitor_ = std::vector<float>(audio::kBlockFloats);
};

TEST_F(CallAudio, ABodyCarriesOneSamplePerWholeFourBytesAfterTheRate) {
  struct Case {
    std::size_t bytes;
    std::size_t samples;
  };
  // The sample count is the whole four-byte groups after the rate. For example, 11 bytes leave 7
  // after the rate, which is one sample, while 7 bytes leave 3, which is none.
  const Case cases[] = {{0, 0},  {3, 0},  {4, 0},  {7, 0},  {8, 1},
                        {9, 1},  {10, 1}, {11, 1}, {12, 2}, {4 + 4 * 1920, 1920}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(open_line(1));
    // audio_body over c.bytes / 4 floats always runs past c.bytes. The resize below then cuts it
    // to exactly c.bytes, leaving a partial rate or sample at the end.
    std::string body = audio_body(kEngineRate, std::vector<float>(c.bytes / 4, 0.25f));
    body.resize(c.bytes, '\x7f');
    EXPECT_EQ(in(body).body, "null") << c.bytes;
    EXPECT_EQ(queued(), kEmpty + c.samples) << c.bytes << " bytes";
  }
  // Index 0 is the silent frame, so index 1 is the first queued sample. Here it comes from the
  // last case, which queued 1920 samples of 0.25.
  EXPECT_EQ(mixer_->caller.lock()->resampler.at(1), (audio::StereoFrame{0.25f, 0.25f}))
      << "a mono sample is one frame on both sides";
  // The same command reached as a JSON call instead of a raw body must throw with this exact text.
  try {
    (void)handlers_.call("call_audio_in", json::parse(R"({"samples":[]})"));
    ADD_FAILURE() << "a JSON body was taken";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "expected raw audio");
  }
}

TEST_F(CallAudio, SoundIsTakenOnlyOnAnOpenLineAtAUsableRate) {
  const std::vector<float> two{0.1f, 0.1f};
  // Mode 0 drops everything.
  in(audio_body(kEngineRate, two));
  EXPECT_EQ(queued(), kEmpty);

  ASSERT_NO_FATAL_FAILURE(open_line(1));
  // started is set by hand so the steps can show which rate changes reset it.
  mixer_->caller.lock()->started = true;
  struct Step {
    const char* what;
    std::uint32_t rate;
    std::size_t queued;
    bool started;
    double stored_rate;
  };
  // Trace: 48001 is within 1 Hz of the stored rate, so two frames are appended (4 queued) and the
  // rate stays 48000. 48002 resets the queue to kEmpty + 2, clears started and stores the new
  // rate. 7999 is below 8000 and changes nothing.
  const Step steps[] = {
      {"the line's own rate", 48000, kEmpty + 2, true, 48000},
      {"7999 Hz is dropped", 7999, kEmpty + 2, true, 48000},
      {"1 Hz off keeps the queue and the rate", 48001, kEmpty + 4, true, 48000},
      {"2 Hz off starts afresh", 48002, kEmpty + 2, false, 48002},
      {"8000 Hz is taken, afresh", 8000, kEmpty + 2, false, 8000},
      {"44100 Hz, afresh", 44100, kEmpty + 2, false, 44100},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(in(audio_body(s.rate, two)).body, "null") << s.what;
    auto caller = mixer_->caller.lock();
    EXPECT_EQ(caller->resampler.size(), s.queued) << s.what;
    EXPECT_EQ(caller->started, s.started) << s.what;
    EXPECT_EQ(caller->rate, s.stored_rate) << s.what;
  }
  // The ratio is the stored caller rate over the engine rate, here from the last step at 44100.
  EXPECT_DOUBLE_EQ(mixer_->caller.lock()->ratio, 44100.0 / 48000.0);
}

TEST_F(CallAudio, NonFiniteSamplesBecomeSilence) {
  ASSERT_NO_FATAL_FAILURE(open_line(2));
  const float inf = std::numeric_limits<float>::infinity();
  // NaN and both infinities each become one silent frame, while the finite -0.5 is kept as is.
  in(audio_body(kEngineRate, {std::nanf(""), inf, -inf, -0.5f}));
  auto caller = mixer_->caller.lock();
  ASSERT_EQ(caller->resampler.size(), kEmpty + 4);
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(caller->resampler.at(i), (audio::StereoFrame{0.0f, 0.0f})) << i;
  EXPECT_EQ(caller->resampler.at(4), (audio::StereoFrame{-0.5f, -0.5f}));
}

TEST_F(CallAudio, A44100CallerIsReadAtItsRatioIntoTheMix) {
  ASSERT_NO_FATAL_FAILURE(open_line(1));
  // A quarter of a second at 44.1 kHz: more than the start cushion, less
  // than the latency window.
  in(audio_body(44100, std::vector<float>(11025, 0.5f)));
  // The first block starts playback. Measuring only from after it keeps the start-up read out of
  // the count.
  blocks(1);
  const std::size_t before = queued();
  blocks(4);
  // Each engine frame consumes 44100 / 48000 = 0.91875 source frames. Four blocks therefore read
  // about 3.675 * kBlockFrames, within two frames of interpolation slack.
  const double read = 4.0 * audio::kBlockFrames * 44100.0 / 48000.0;
  EXPECT_NEAR(static_cast<double>(before - queued()), read, 2.0);
  // A steady level comes through the interpolation unchanged, to the DJ
  // only while private.
  for (float s : mixer_->caller.lock()->caller_block) ASSERT_FLOAT_EQ(s, 0.5f);
  // Mode 1 is private: the caller at 0.5 reaches the DJ's monitor but leaves the program silent.
  EXPECT_NEAR(monitor_[100], 0.5f, 1e-6f);
  EXPECT_EQ(program_[100], 0.0f);
}

TEST_F(CallAudio, CallSetClampsModeAndGainAndOnlyOpeningOrClosingEmptiesTheLine) {
  struct Case {
    const char* args;
    std::uint8_t mode;
    float gain;
    bool dip;
  };
  // Mode above 2 clamps to 2, and gain clamps into 0 to 4: for example, 10 gives 4 and -1 gives 0.
  // dip is stored as sent.
  const Case cases[] = {
      {R"({"mode":1,"gain":1,"dip":true})", 1, 1.0f, true},
      {R"({"mode":5,"gain":2.5,"dip":false})", 2, 2.5f, false},
      {R"({"mode":255,"gain":-1,"dip":true})", 2, 0.0f, true},
      {R"({"mode":2,"gain":10,"dip":true})", 2, 4.0f, true},
      {R"({"mode":0,"gain":1,"dip":true})", 0, 1.0f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set(c.args).body, "null") << c.args;
    auto caller = mixer_->caller.lock();
    EXPECT_EQ(caller->mode, c.mode) << c.args;
    EXPECT_EQ(caller->gain, c.gain) << c.args;
    EXPECT_EQ(caller->dip, c.dip) << c.args;
  }

  // Values that do not fit u8 or f32, or a missing key, are refused by argument parsing with these
  // exact texts.
  const char* refused[][2] = {
      {R"({"mode":256,"gain":1,"dip":true})",
       "invalid args `mode` for command `call_set`: invalid value: integer `256`, expected u8"},
      {R"({"mode":-1,"gain":1,"dip":true})",
       "invalid args `mode` for command `call_set`: invalid value: integer `-1`, expected u8"},
      {R"({"mode":1,"gain":1e39,"dip":true})",
       "invalid args `gain` for command `call_set`: invalid value: floating point `1e39`, "
       "expected f32"},
      {R"({"mode":1,"gain":1})",
       "invalid args `dip` for command `call_set`: command call_set missing required key dip"},
  };
  for (const auto& [args, text] : refused) {
    const json::Answer a = set(args);
    EXPECT_EQ(a.kind, json::Answer::Kind::error) << args;
    EXPECT_EQ(a.body, text) << args;
  }
  // Mode is still 0 from the last accepted case, so none of the refusals were applied.
  EXPECT_EQ(mixer_->caller.lock()->mode, 0) << "a refused call changes nothing";

  // Private to on air and back keeps what is buffered either way.
  ASSERT_NO_FATAL_FAILURE(open_line(1));
  // Three rendered blocks fill the return with 3 * kBlockFrames samples. That return must survive
  // the mode switches below.
  blocks(3);
  in(audio_body(kEngineRate, std::vector<float>(100, 0.2f)));
  mixer_->caller.lock()->started = true;
  const std::size_t held = queued();
  // Moving between mode 1 and mode 2 keeps the queue, started and the return. Only the closing
  // step after the loop clears them.
  for (const char* args : {R"({"mode":2,"gain":1,"dip":true})", R"({"mode":1,"gain":1,"dip":true})"}) {
    ASSERT_EQ(set(args).body, "null");
    auto caller = mixer_->caller.lock();
    EXPECT_EQ(caller->resampler.size(), held) << args;
    EXPECT_TRUE(caller->started) << args;
    EXPECT_EQ(caller->caller_return.size(), 3 * audio::kBlockFrames) << args;
  }
  ASSERT_EQ(set(R"({"mode":0,"gain":1,"dip":true})").body, "null");
  auto caller = mixer_->caller.lock();
  EXPECT_EQ(caller->resampler.size(), kEmpty);
  EXPECT_FALSE(caller->started);
  EXPECT_EQ(caller->caller_return.size(), 0u);
}

TEST_F(CallAudio, TheReturnIsDrainedWholeAndNeverHoldsMoreThanASecond) {
  struct Case {
    const char* what;
    int blocks;
    std::size_t samples;
  };
  // Each case is drained after it, so it counts only its own blocks. For example, 100 blocks run
  // well past a second, yet the return stops at kEngineRate samples.
  const Case cases[] = {
      {"nothing mixed yet", 0, 0},
      {"one block", 1, audio::kBlockFrames},
      {"three blocks", 3, 3 * audio::kBlockFrames},
      {"over a second", 100, kEngineRate},
  };
  ASSERT_NO_FATAL_FAILURE(open_line(1));
  for (const Case& c : cases) {
    blocks(c.blocks);
    const Decoded d = out();
    EXPECT_EQ(d.rate, kEngineRate) << c.what;
    EXPECT_EQ(d.samples.size(), c.samples) << c.what;
    EXPECT_EQ(out().samples.size(), 0u) << c.what << ": drained";
  }
  // A drained return still answers with the four rate bytes alone.
  EXPECT_EQ(handlers_.call("call_audio_out", json::parse("{}")).body, le32(kEngineRate))
      << "empty: the rate alone";

  // A closed line collects nothing.
  ASSERT_EQ(set(R"({"mode":0,"gain":1,"dip":true})").body, "null");
  // With mode 0, rendered blocks add nothing to the return.
  blocks(2);
  EXPECT_EQ(out().samples.size(), 0u);
}

TEST_F(CallAudio, OnAirTheCallerHearsTheProgramWithoutThemselves) {
  // The video file's sound stands in for the music: a steady 0.25.
  {
    // A steady 0.25 is queued as 9600 stereo frames and switched on, so it plays in every block
    // that follows.
    auto vs = mixer_->video_sound.lock();
    vs->on = true;
    vs->resampler.push_interleaved(std::vector<float>(2 * 9600, 0.25f));
  }
  struct Case {
    int mode;
    float heard;
  };
  // The caller talks at 0.5 all along.
  const Case cases[] = {{2, 0.25f}, {1, 0.0f}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(open_line(c.mode));
    in(audio_body(kEngineRate, std::vector<float>(9600, 0.5f)));
    // Two blocks are rendered and the return is drained. The block measured next is then past the
    // start.
    blocks(2);
    (void)out();
    blocks(1);
    const Decoded d = out();
    ASSERT_EQ(d.samples.size(), audio::kBlockFrames) << c.mode;
    EXPECT_NEAR(d.samples[200], c.heard, 1e-6f) << "mode " << c.mode;
  }
}

}  // namespace
}  // namespace vade::online
