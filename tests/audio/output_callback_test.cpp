// The speakers data callback and its sample conversions, over plain buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "audio/mixer/output.h"

namespace vade::audio {
namespace {

// Non-finite inputs are checked in every format and each must come out as that format's silence: 0
// for the signed and float formats, 32768 for unsigned 16-bit.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One input sample and what each integer format must give for it. The expected values scale by
// 32768 for 16-bit and by 2^31 for 32-bit, clamp to the type's range, and give unsigned 16-bit as
// the signed value plus 32768. For example, 0.5 gives 16384, 49152 and 1073741824.
struct ConversionCase {
  float x;
  std::int16_t i16;
  std::uint16_t u16;
  std::int32_t i32;
};

TEST(OutputConversion, EveryIntegerFormatScalesClampsAndTruncates) {
  const ConversionCase cases[] = {
      {0.0f, 0, 32768, 0},
      {1.0f, 32767, 65535, 2147483647},
      {-1.0f, -32768, 0, -2147483647 - 1},
      {0.5f, 16384, 49152, 1073741824},
      {-0.5f, -16384, 16384, -1073741824},
      {2.0f, 32767, 65535, 2147483647},
      {-2.0f, -32768, 0, -2147483647 - 1},
      // Truncation toward zero, not rounding and not flooring.
      {1.75f / 32768.0f, 1, 32769, 114688},
      {-1.75f / 32768.0f, -1, 32767, -114688},
      {-1.5f / 2147483648.0f, 0, 32768, -1},
      // Non-finite samples never reach an integer conversion.
      {kNaN, 0, 32768, 0},
      {kInf, 0, 32768, 0},
      {-kInf, 0, 32768, 0},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(output_sample_i16(c.x), c.i16);
    EXPECT_EQ(output_sample_u16(c.x), c.u16);
    EXPECT_EQ(output_sample_i32(c.x), c.i32);
  }
}

// Float output is not clamped: 1.5 and -3.25 come out unchanged, and only NaN and the infinities
// are replaced by zero.
TEST(OutputConversion, FloatFormatsPassSamplesThroughAndZeroNonFinite) {
  for (float x : {0.0f, 0.3f, -1.0f, 1.5f, -3.25f}) {
    EXPECT_EQ(output_sample_f32(x), x);
    EXPECT_EQ(output_sample_f64(x), static_cast<double>(x));
  }
  for (float x : {kNaN, kInf, -kInf}) {
    EXPECT_EQ(output_sample_f32(x), 0.0f);
    EXPECT_EQ(output_sample_f64(x), 0.0);
  }
}

// A ring, a volume and a progress counter, as the stream holds them.
struct Callback {
  // The default capacity is 48000 floats (checked at the end of this file), enough for every queue
  // call in these tests.
  DeviceRing ring;
  VolumeCell volume{1.0f};
  // Counts callback invocations, not frames (see ProgressCountsCallsNotFrames).
  std::atomic<std::uint64_t> progress{0};

  // Fails the test if the ring takes fewer samples than offered, so later expectations never rest
  // on a silently truncated queue.
  void queue(const std::vector<float>& samples) { ASSERT_EQ(ring.push(samples), samples.size()); }

  template <typename T>
  std::vector<T> run(std::size_t samples, std::uint16_t channels) {
    // Prefilled with 42 so that any slot the callback forgot to write shows up as 42 instead of
    // passing for silence.
    std::vector<T> out(samples, T{42});
    on_output_data(std::span<T>(out), channels, ring, volume, progress);
    return out;
  }
};

TEST(OutputCallback, StereoDeviceGetsTheFramesInOrder) {
  Callback cb;
  cb.queue({0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f});
  EXPECT_EQ(cb.run<float>(6, 2), (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}));
  EXPECT_EQ(cb.ring.size(), 0u);
}

TEST(OutputCallback, ChannelMappingFromStereo) {
  {
    SCOPED_TRACE("mono gets the average of left and right");
    Callback cb;
    cb.queue({0.5f, 0.25f, -1.0f, 0.0f});
    // (0.5 + 0.25) / 2 = 0.375 and (-1.0 + 0.0) / 2 = -0.5.
    EXPECT_EQ(cb.run<float>(2, 1), (std::vector<float>{0.375f, -0.5f}));
  }
  {
    SCOPED_TRACE("six channels get left and right first and silence on the rest");
    Callback cb;
    cb.queue({0.5f, 0.25f, -0.5f, -0.25f});
    EXPECT_EQ(cb.run<float>(12, 6), (std::vector<float>{0.5f, 0.25f, 0, 0, 0, 0,  //
                                                        -0.5f, -0.25f, 0, 0, 0, 0}));
  }
  {
    SCOPED_TRACE("a short last frame still takes a whole stereo frame");
    Callback cb;
    cb.queue({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
    // Four slots at three channels: the first frame is 0.1, 0.2 and silence; the second has room
    // only for 0.3, yet the pair 0.3, 0.4 is consumed, so 0.5 and 0.6 remain.
    EXPECT_EQ(cb.run<float>(4, 3), (std::vector<float>{0.1f, 0.2f, 0, 0.3f}));
    EXPECT_EQ(cb.ring.size(), 2u);
  }
  {
    SCOPED_TRACE("a zero channel count is taken as one");
    Callback cb;
    cb.queue({0.5f, 0.25f});
    // With one channel the single slot gets the stereo average (0.5 + 0.25) / 2.
    EXPECT_EQ(cb.run<float>(1, 0), (std::vector<float>{0.375f}));
  }
}

TEST(OutputCallback, VolumeIsClampedAndSquared) {
  struct Case {
    float volume;
    float gain;
  };
  // Gain is the volume clamped to 0..1 and then squared: 0.5 gives 0.25, 1.5 and infinity give 1,
  // while -0.5 and NaN give 0.
  const Case cases[] = {{1.0f, 1.0f}, {0.5f, 0.25f}, {0.0f, 0.0f}, {1.5f, 1.0f},
                        {-0.5f, 0.0f}, {kNaN, 0.0f}, {kInf, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    Callback cb;
    cb.volume.store(c.volume);
    cb.queue({0.8f, -0.4f});
    std::vector<float> out = cb.run<float>(2, 2);
    EXPECT_FLOAT_EQ(out[0], 0.8f * c.gain);
    EXPECT_FLOAT_EQ(out[1], -0.4f * c.gain);
    // A muted monitor still drains the ring: the mixer keeps rendering.
    EXPECT_EQ(cb.ring.size(), 0u);
  }
}

TEST(OutputCallback, UnderrunFillsSilenceInEveryFormat) {
  {
    Callback cb;
    cb.queue({0.5f, 0.5f});
    // One frame queued for three requested: the last two frames are filled with zeros.
    EXPECT_EQ(cb.run<float>(6, 2), (std::vector<float>{0.5f, 0.5f, 0, 0, 0, 0}));
  }
  {
    Callback cb;
    cb.queue({1.0f, -1.0f});
    EXPECT_EQ(cb.run<std::int16_t>(4, 2), (std::vector<std::int16_t>{32767, -32768, 0, 0}));
  }
  {
    // Unsigned silence is the midpoint.
    Callback cb;
    cb.queue({1.0f, -1.0f});
    EXPECT_EQ(cb.run<std::uint16_t>(4, 2), (std::vector<std::uint16_t>{65535, 0, 32768, 32768}));
  }
  {
    Callback cb;
    cb.queue({0.5f, -0.5f});
    EXPECT_EQ(cb.run<std::int32_t>(4, 2),
              (std::vector<std::int32_t>{1073741824, -1073741824, 0, 0}));
  }
  {
    Callback cb;
    cb.queue({0.25f, -0.25f});
    EXPECT_EQ(cb.run<double>(4, 2), (std::vector<double>{0.25, -0.25, 0, 0}));
  }
}

TEST(OutputCallback, LoneFloatIsTakenAndPlayedAsSilence) {
  Callback cb;
  cb.queue({0.1f, 0.2f, 0.3f});
  // The third float has no partner, so it is removed from the ring but produces no output; the
  // slots after the first frame stay silent.
  EXPECT_EQ(cb.run<float>(6, 2), (std::vector<float>{0.1f, 0.2f, 0, 0, 0, 0}));
  EXPECT_EQ(cb.ring.size(), 0u);
}

TEST(OutputCallback, LongBuffersKeepTheOrderAcrossChunks) {
  // More frames than one internal chunk, with the ring running dry in the
  // middle of the second chunk.
  Callback cb;
  std::vector<float> in;
  for (int i = 0; i < 700; ++i) {
    // Multiples of 1/1024 are exact in float, so exact equality holds after the copy.
    in.push_back(static_cast<float>(i) / 1024.0f);
    in.push_back(-static_cast<float>(i) / 1024.0f);
  }
  cb.queue(in);
  std::vector<float> out = cb.run<float>(2 * 1000, 2);
  for (int i = 0; i < 1000; ++i) {
    float expect = i < 700 ? static_cast<float>(i) / 1024.0f : 0.0f;
    ASSERT_EQ(out[2 * i], expect) << i;
    ASSERT_EQ(out[2 * i + 1], -expect) << i;
  }
}

TEST(OutputCallback, ProgressCountsCallsNotFrames) {
  Callback cb;
  cb.run<float>(512, 2);
  cb.run<std::int16_t>(0, 2);
  // A zero-length call and a one-sample call at six channels each count as one call.
  cb.run<std::uint16_t>(1, 6);
  EXPECT_EQ(cb.progress.load(), 3u);
}

TEST(OutputCallback, ErrorFlagIgnoresUnderrunsAndOverruns) {
  std::atomic<bool> flag{false};
  // Underruns and overruns leave the flag clear; only a failure sets it.
  on_output_error(OutputError::underrun, flag);
  on_output_error(OutputError::overrun, flag);
  EXPECT_FALSE(flag.load());
  on_output_error(OutputError::failed, flag);
  EXPECT_TRUE(flag.load());
}

TEST(DeviceRing, HoldsAtMostItsCapacityAndWrapsAround) {
  // Worked trace: 6 pushed, 4 popped leaves {5, 6}; the next push fits only 6 of 7 values and
  // wraps; once full, a push takes 0; a pop into ten slots returns the 8 held values in order.
  DeviceRing ring(8);
  std::vector<float> a{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.push(a), 6u);
  std::vector<float> out(4);
  EXPECT_EQ(ring.pop(out), 4u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
  // Six free places: the tail of this push goes round to the start.
  std::vector<float> b{7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(ring.push(b), 6u);
  EXPECT_EQ(ring.size(), 8u);
  EXPECT_EQ(ring.push(b), 0u);
  std::vector<float> all(10);
  EXPECT_EQ(ring.pop(all), 8u);
  EXPECT_EQ(std::vector<float>(all.begin(), all.begin() + 8),
            (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(DeviceRing().capacity(), 48000u);
}

TEST(DeviceRing, OneProducerAndOneConsumerSeeEverySampleOnceInOrder) {
  DeviceRing ring(1000);
  constexpr int kTotal = 200000;
  std::thread producer([&] {
    // Block sizes 97 and 61 share no factor with the capacity of 1000, so pushes and pops meet the
    // wrap point at ever-changing offsets.
    std::vector<float> block(97);
    int next = 0;
    while (next < kTotal) {
      int n = std::min<int>(static_cast<int>(block.size()), kTotal - next);
      // Values below 2^24 are exact in float, so the consumer's equality check sees no rounding.
      for (int i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
      std::size_t pushed = ring.push(std::span<const float>(block.data(), n));
      next += static_cast<int>(pushed);
      if (pushed == 0) std::this_thread::yield();
    }
  });
  std::vector<float> out(61);
  int expect = 0;
  bool in_order = true;
  // The loop stops at the first sample out of order, and the producer is still joined afterwards.
  while (expect < kTotal && in_order) {
    std::size_t got = ring.pop(out);
    for (std::size_t i = 0; i < got; ++i) {
      if (out[i] != static_cast<float>(expect)) in_order = false;
      ++expect;
    }
    if (got == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(expect, kTotal);
}

}  // namespace
}  // namespace vade::audio
