// The input capture without a device: the sample conversions, the data and
// error callbacks, the gain, and the start report's wait with capture
// threads that stand in for the device layer.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "audio/capture/input_capture.h"
#include "audio/capture/input_capture_parts.h"
#include "audio/mixer/mixer.h"

namespace vade::audio {
namespace {

using namespace std::chrono_literals;
using platform::PulseWire;

// Builds raw bytes from integer literals, each cut to its low 8 bits by the cast, so a test can
// spell a sample exactly as it arrives, in its wire byte order.
std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Interleaved 32-bit floats, little-endian.
std::vector<std::byte> f32le(const std::vector<float>& samples) {
  // Writes each float's bit pattern low byte first, whatever the machine's own byte order, so
  // 0.25f comes out as 00 00 80 3E.
  std::vector<std::byte> out;
  for (float x : samples) {
    const auto u = std::bit_cast<std::uint32_t>(x);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((u >> (8 * i)) & 0xFF));
  }
  return out;
}

// Each case is one raw sample and the float it must become. Unsigned 8-bit centres on 0x80 and
// divides by 128, so 0xC0 (192) gives 64/128 = 0.5. Signed integers divide by 2^(bits-1): i16le
// bytes 00 40 read as 0x4000 = 16384, giving 0.5, and i16be E0 00 reads as -8192, giving -0.25.
// The most negative value of each width gives exactly -1, and i32be 00 00 00 01 gives the smallest
// step, 1/2^31.
TEST(InputFormats, ConvertsEveryFormatTheServerOffers) {
  struct Case {
    InputFormat format;
    std::vector<std::byte> sample;
    float want;
  };
  const std::vector<Case> cases = {
      {InputFormat::u8, bytes({0x00}), -1.0f},
      {InputFormat::u8, bytes({0x80}), 0.0f},
      {InputFormat::u8, bytes({0xC0}), 0.5f},
      {InputFormat::u8, bytes({0xFF}), 127.0f / 128.0f},
      {InputFormat::i16le, bytes({0x00, 0x80}), -1.0f},
      {InputFormat::i16le, bytes({0x00, 0x40}), 0.5f},
      {InputFormat::i16le, bytes({0xFF, 0x7F}), 32767.0f / 32768.0f},
      {InputFormat::i16be, bytes({0x80, 0x00}), -1.0f},
      {InputFormat::i16be, bytes({0xE0, 0x00}), -0.25f},
      {InputFormat::i32le, bytes({0x00, 0x00, 0x00, 0x80}), -1.0f},
      {InputFormat::i32le, bytes({0x00, 0x00, 0x00, 0x40}), 0.5f},
      {InputFormat::i32be, bytes({0xC0, 0x00, 0x00, 0x00}), -0.5f},
      {InputFormat::i32be, bytes({0x00, 0x00, 0x00, 0x01}), 1.0f / 2147483648.0f},
      {InputFormat::f32le, f32le({0.25f}), 0.25f},
      {InputFormat::f32be, bytes({0xBF, 0x40, 0x00, 0x00}), -0.75f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    // The size check runs first so input_sample is never handed fewer bytes than its format reads;
    // a failed ASSERT ends the whole test, not just this case.
    ASSERT_EQ(c.sample.size(), input_sample_bytes(c.format));
    EXPECT_FLOAT_EQ(input_sample(c.format, c.sample.data()), c.want);
  }
}

// Wire formats the capture can convert map to an InputFormat. The others map to a text naming the
// refused family, and all four 24-bit layouts share "I24".
TEST(InputFormats, NamesTheFormatsItRefuses) {
  struct Case {
    PulseWire wire;
    std::variant<InputFormat, std::string> want;
  };
  const std::vector<Case> cases = {
      {PulseWire::u8, InputFormat::u8},         {PulseWire::s16le, InputFormat::i16le},
      {PulseWire::s16be, InputFormat::i16be},   {PulseWire::s32le, InputFormat::i32le},
      {PulseWire::s32be, InputFormat::i32be},   {PulseWire::f32le, InputFormat::f32le},
      {PulseWire::f32be, InputFormat::f32be},   {PulseWire::s24le, std::string("I24")},
      {PulseWire::s24be, std::string("I24")},   {PulseWire::s24_32le, std::string("I24")},
      {PulseWire::s24_32be, std::string("I24")}, {PulseWire::alaw, std::string("ALAW")},
      {PulseWire::ulaw, std::string("ULAW")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.wire));
    EXPECT_EQ(input_format(c.wire), c.want);
  }
}

// The expected values follow 10^(dB/20): 6 dB gives 1.9953 and 30 dB gives 31.6228. Requests past
// ±30 dB stay at the limit, so 40 and -45 dB give the same factors as ±30. Fresh levels also start
// at mode 0, with empty meters and no dropped blocks.
TEST(InputLevels, GainIsClampedToThirtyDecibels) {
  struct Case {
    float db;
    float want;
  };
  const std::vector<Case> cases = {
      {0.0f, 1.0f}, {6.0f, 1.9953f}, {30.0f, 31.6228f}, {40.0f, 31.6228f},
      {-30.0f, 0.031623f}, {-45.0f, 0.031623f},
  };
  for (const Case& c : cases) {
    auto levels = new_input_levels(c.db);
    // The tolerance is relative, 1e-4 of the expected factor, so the -30 dB case allows only about
    // 3e-6.
    EXPECT_NEAR(levels->gain.load(), c.want, c.want * 1e-4) << c.db;
    EXPECT_EQ(levels->mode.load(), 0);
    EXPECT_EQ(levels->level_l.load(), 0.0f);
    EXPECT_EQ(levels->dropped_blocks.load(), 0u);
  }
}

// What one call to on_input_data left in the ring and in the two meters.
struct Delivered {
  std::vector<float> block;
  float level_l = 0.0f;
  float level_r = 0.0f;
};

// One buffer through the data callback; what reached the ring and the
// meters.
Delivered deliver(const std::vector<float>& samples, unsigned channels, float gain,
                  std::uint8_t mode) {
  // Each call gets a fresh feed, so nothing from an earlier case stays in the ring. Gain and mode
  // are stored directly afterwards, so gain here is a linear factor, not decibels.
  auto [sender, receiver] = capture_feed();
  InputDelivery d(std::move(sender), new_input_levels(0.0f), InputFormat::f32le, channels);
  d.levels->gain.store(gain);
  d.levels->mode.store(mode);
  on_input_data(f32le(samples), d);
  Delivered out;
  // take writes at most 64 floats and returns how many it wrote. Trimming to that count lets the
  // block's size show how many samples reached the ring.
  out.block.resize(64);
  out.block.resize(receiver.take(out.block));
  // exchange reads each meter and leaves it at zero in one step.
  out.level_l = d.levels->level_l.exchange(0.0f);
  out.level_r = d.levels->level_r.exchange(0.0f);
  return out;
}

// The cases fix the modes. Mode 0 passes left and right, 1 copies the first channel to both sides,
// 2 the second, 3 their average ((0.5 + 0.1) / 2 = 0.3), and any other value acts as 0. Gain comes
// first: 0.5·2 = 1.0 and -0.1·2 = -0.2 average to 0.4. Mono is copied to both sides, channels past
// the second and a trailing part frame are left out, and non-finite samples, or ones gain pushes
// past float range (3e38·31), become 0.
TEST(InputData, ChannelsGainAndModes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> samples;
    unsigned channels;
    float gain;
    std::uint8_t mode;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"stereo", {0.5f, 0.1f}, 2, 1.0f, 0, {0.5f, 0.1f}},
      {"first channel", {0.5f, 0.1f}, 2, 1.0f, 1, {0.5f, 0.5f}},
      {"second channel", {0.5f, 0.1f}, 2, 1.0f, 2, {0.1f, 0.1f}},
      {"centre", {0.5f, 0.1f}, 2, 1.0f, 3, {0.3f, 0.3f}},
      {"unknown mode is stereo", {0.5f, 0.1f}, 2, 1.0f, 5, {0.5f, 0.1f}},
      {"gain before the mode", {0.5f, -0.1f, 0.2f, 0.4f}, 2, 2.0f, 3, {0.4f, 0.4f, 0.6f, 0.6f}},
      {"mono on both sides", {0.4f, -0.2f}, 1, 2.0f, 0, {0.8f, 0.8f, -0.4f, -0.4f}},
      {"mono, second channel", {0.4f}, 1, 1.0f, 2, {0.4f, 0.4f}},
      {"first two of four", {0.5f, 0.1f, 0.9f, 0.9f}, 4, 1.0f, 0, {0.5f, 0.1f}},
      {"part frame left out", {0.5f, 0.1f, 0.7f}, 2, 1.0f, 0, {0.5f, 0.1f}},
      {"not a number is silence", {nan, 0.2f, -inf, 0.1f}, 2, 1.0f, 0, {0.0f, 0.2f, 0.0f, 0.1f}},
      {"overflow by gain is silence", {3e38f, 0.1f}, 2, 31.0f, 0, {0.0f, 3.1f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Delivered got = deliver(c.samples, c.channels, c.gain, c.mode);
    ASSERT_EQ(got.block.size(), c.want.size());
    // The expected meter for each side is the largest absolute value among that side's expected
    // output samples, so the meters measure after gain and mode.
    float peak_l = 0.0f;
    float peak_r = 0.0f;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR(got.block[i], c.want[i], 1e-6f) << i;
      (i % 2 == 0 ? peak_l : peak_r) = std::max(i % 2 == 0 ? peak_l : peak_r, std::fabs(c.want[i]));
    }
    EXPECT_NEAR(got.level_l, peak_l, 1e-6f);
    EXPECT_NEAR(got.level_r, peak_r, 1e-6f);
  }
}

// A meter keeps the largest peak across buffers: 0.6 then 0.2 leaves 0.6. The right meter holds
// 0.7, the magnitude of -0.7.
TEST(InputData, MetersOnlyRiseUntilRead) {
  auto [sender, receiver] = capture_feed();
  InputDelivery d(std::move(sender), new_input_levels(0.0f), InputFormat::f32le, 2);
  on_input_data(f32le({0.6f, -0.7f}), d);
  on_input_data(f32le({0.2f, 0.1f}), d);
  EXPECT_FLOAT_EQ(d.levels->level_l.exchange(0.0f), 0.6f);
  EXPECT_FLOAT_EQ(d.levels->level_r.exchange(0.0f), 0.7f);
  // A second read without new audio finds nothing.
  EXPECT_EQ(d.levels->level_l.exchange(0.0f), 0.0f);
  EXPECT_EQ(d.levels->level_r.exchange(0.0f), 0.0f);
}

TEST(InputData, BlocksThatDoNotFitAreDroppedAndCounted) {
  auto [sender, receiver] = capture_feed();
  InputDelivery d(std::move(sender), new_input_levels(0.0f), InputFormat::f32le, 2);
  // Buffers of 1024 stereo frames: the ring holds exactly this many.
  const std::size_t fit = kCaptureRingFloats / 2048;
  std::vector<float> buffer(2048);
  for (std::size_t i = 0; i <= fit; ++i) {
    std::fill(buffer.begin(), buffer.end(), static_cast<float>(i) / 1000.0f);
    on_input_data(f32le(buffer), d);
  }
  EXPECT_EQ(d.levels->dropped_blocks.load(), 1u);

  // The queued blocks stay, oldest first.
  std::vector<float> held(kCaptureRingFloats + 2048);
  held.resize(receiver.take(held));
  ASSERT_EQ(held.size(), kCaptureRingFloats);
  // The first buffer (value 0) is still at the front and the last one held is buffer fit - 1. The
  // block dropped was the newest one; nothing queued was overwritten.
  EXPECT_EQ(held.front(), 0.0f);
  EXPECT_FLOAT_EQ(held.back(), static_cast<float>(fit - 1) / 1000.0f);

  // With the receiving end gone every block is dropped.
  { auto gone = std::move(receiver); }
  on_input_data(f32le({0.1f, 0.1f}), d);
  EXPECT_EQ(d.levels->dropped_blocks.load(), 2u);
}

// Underruns and overruns only raise the glitch count and leave the slot empty. Any other error
// puts a prefixed text in the slot, each new one replacing the last, and does not count as a
// glitch.
TEST(InputErrors, GlitchesCountAndOtherProblemsReplaceTheText) {
  auto levels = new_input_levels(0.0f);
  InputErrorSlot slot;
  on_input_error(InputError::underrun, "", *levels, slot);
  on_input_error(InputError::overrun, "", *levels, slot);
  EXPECT_EQ(levels->glitches.load(), 2u);
  EXPECT_FALSE(slot.lock()->has_value());
  on_input_error(InputError::other, "Entity killed", *levels, slot);
  on_input_error(InputError::other, "Connection terminated", *levels, slot);
  EXPECT_EQ(*slot.lock(), std::optional<std::string>("Audio device problem: Connection terminated"));
  EXPECT_EQ(levels->glitches.load(), 2u);
}

// ---------------------------------------------------------------------------
// The start report

struct Start {
  // Fresh pieces for one start, made per test block: a 48 kHz mixer, 0 dB levels, an empty error
  // slot and a stop flag that is still clear.
  std::shared_ptr<Mixer> mixer = new_mixer(48000);
  std::shared_ptr<InputLevels> levels = new_input_levels(0.0f);
  std::shared_ptr<InputErrorSlot> error_slot = std::make_shared<InputErrorSlot>();
  InputStopFlag stop = std::make_shared<std::atomic<bool>>(false);

  // Runs start_capture_with with the given body; wait bounds how long the start waits for the
  // body's report.
  std::variant<CaptureStarted, std::string> run(CaptureBody body,
                                                std::chrono::milliseconds wait = 10s) {
    return start_capture_with("in:fake", mixer, levels, error_slot, stop, std::move(body), wait);
  }
  // True while the mixer holds an input feed. The tests expect a successful start to install it,
  // and a failure or a stop to leave none.
  bool feed_installed() { return mixer->input_feed.lock()->has_value(); }
};

// Polls every 5 ms, so a body can run until the flag is set.
void wait_for_stop(const InputStopFlag& stop) {
  while (!stop->load()) std::this_thread::sleep_for(5ms);
}

// Three failing bodies, each leaving the stop flag set. One reports a text and gets that text
// back. One throws without reporting and gets kInputDidNotStart. One reports nothing within 300 ms
// and also gets kInputDidNotStart.
TEST(InputStart, FailureReportsAndThreadsThatEndOrNeverReport) {
  {
    Start s;
    auto got = s.run([](CaptureSender, ReportSender report, const std::string&, auto, auto,
                        InputStopFlag) { report.send(std::string("Can't start the device: x")); });
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), "Can't start the device: x");
    EXPECT_TRUE(s.stop->load());
    EXPECT_FALSE(s.feed_installed());
  }
  {
    Start s;
    auto got = s.run([](CaptureSender, ReportSender, const std::string&, auto, auto,
                        InputStopFlag) { throw std::runtime_error("gone"); });
    EXPECT_EQ(std::get<std::string>(got), kInputDidNotStart);
    EXPECT_TRUE(s.stop->load());
  }
  {
    // A device that never starts: the starter gives up, and the thread ends
    // by itself once it sees the stop flag.
    Start s;
    // Shared so the body's thread can signal after run has returned. The CaptureRunning it sends
    // after the start gave up does not change the result already returned.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto got = s.run(
        [ended](CaptureSender, ReportSender report, const std::string&, auto, auto,
                InputStopFlag stop) {
          wait_for_stop(stop);
          report.send(CaptureRunning{48000, "late"});
          ended->store(true);
        },
        300ms);
    EXPECT_EQ(std::get<std::string>(got), kInputDidNotStart);
    EXPECT_TRUE(s.stop->load());
    EXPECT_FALSE(s.feed_installed());
    // Bounds the wait for the abandoned thread to end, so a thread that never ends fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended->load());
  }
}

// The rate the body reports sets the feed's rate and its ratio to the mixer's rate: 44100/48000 =
// 0.91875. The name in the report becomes device_name.
TEST(InputStart, SuccessInstallsTheFeedUntilStopped) {
  Start s;
  auto got = s.run([](CaptureSender sender, ReportSender report, const std::string& key, auto,
                      auto, InputStopFlag stop) {
    report.send(CaptureRunning{44100, "Fake " + key});
    const std::vector<float> frame{0.25f, -0.25f};
    sender.try_send(frame);
    wait_for_stop(stop);
  });
  ASSERT_TRUE(std::holds_alternative<CaptureStarted>(got));
  auto& started = std::get<CaptureStarted>(got);
  EXPECT_EQ(started.device_name, "Fake in:fake");
  EXPECT_FALSE(s.stop->load());
  {
    auto feed = s.mixer->input_feed.lock();
    ASSERT_TRUE(feed->has_value());
    EXPECT_EQ((*feed)->rate, 44100.0);
    EXPECT_DOUBLE_EQ((*feed)->ratio, 44100.0 / 48000.0);
    std::vector<float> got_samples(4);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t n = 0;
    while (n == 0 && std::chrono::steady_clock::now() < deadline) n = (*feed)->receiver.take(got_samples);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(got_samples[0], 0.25f);
  }
  // Loopback is off after the start. It is set by hand next, to check that stopping clears it.
  EXPECT_FALSE(s.mixer->loopback_input.load());

  s.mixer->loopback_input.store(true);
  // Stopping sets the flag, removes the feed and clears loopback, as the three checks that follow
  // require.
  stop_input_capture(InputCapture(s.stop, s.mixer, std::move(started.thread)));
  EXPECT_TRUE(s.stop->load());
  EXPECT_FALSE(s.feed_installed());
  EXPECT_FALSE(s.mixer->loopback_input.load());
}

// Letting an InputCapture that still holds its thread go out of scope has the same effect as
// stop_input_capture.
TEST(InputStart, ACaptureStillHeldIsStoppedWhenItGoes) {
  Start s;
  auto got = s.run([](CaptureSender, ReportSender report, const std::string&, auto, auto,
                      InputStopFlag stop) {
    report.send(CaptureRunning{48000, "Fake"});
    wait_for_stop(stop);
  });
  ASSERT_TRUE(std::holds_alternative<CaptureStarted>(got));
  {
    std::optional<InputCapture> held;
    held.emplace(s.stop, s.mixer, std::move(std::get<CaptureStarted>(got).thread));
    EXPECT_TRUE(s.feed_installed());
  }
  EXPECT_TRUE(s.stop->load());
  EXPECT_FALSE(s.feed_installed());
  // A capture that never ran stops without harm.
  stop_input_capture(InputCapture());
}

TEST(InputStart, WithoutAnAudioServerThereAreNoDevices) {
  // Points the client at a socket path that does not exist, so no server can be reached. setenv
  // with overwrite 1 replaces any existing value, and the change lasts for the rest of the
  // process.
  setenv("PULSE_SERVER", "unix:/nonexistent/vade-no-server", 1);
  struct Case {
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", kNoInputFound},
      {"in:mic", kInputNotConnected},
      {"out:speakers", kInputNotConnected},
      {"mic", kUnknownDevice},
  };
  for (const Case& c : cases) {
    Start s;
    // The real entry point, with no test body. The empty key asks for a default input, prefixed
    // keys report not connected, and a key without a prefix is unknown.
    auto got = start_input_capture(c.key, s.mixer, s.levels, s.error_slot, s.stop);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.key;
    EXPECT_EQ(std::get<std::string>(got), c.want) << c.key;
    EXPECT_TRUE(s.stop->load());
    EXPECT_FALSE(s.feed_installed());
  }
}

}  // namespace
}  // namespace vade::audio
