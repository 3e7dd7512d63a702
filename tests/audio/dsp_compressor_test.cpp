/*
 * Checks the dynamics processor: how its three settings map to threshold, ratio, attack, release
 * and makeup, the soft-knee gain curve, how the envelope moves at its attack and release times,
 * that output never passes the ceiling, and that processor_stage in loopback compresses the
 * monitor while leaving the program bit-exact. Each test builds a compressor with new_compressor,
 * may call update_compressor, then runs interleaved stereo through process_compressor, often block
 * by block through test::in_blocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "audio/dsp/dsp.h"
#include "audio/dsp_signals.h"

namespace vade::audio {
namespace {

// Frame counts below are 48 kHz samples: 768 frames is 16 ms and 14400 is 300 ms.
constexpr float kFs = 48000.0f;
constexpr float kCeiling = 0.8912509f;
// The limiter divides by the peak; the product may round one step above.
constexpr float kCeilingSlack = kCeiling * (1.0f + 2.0f * std::numeric_limits<float>::epsilon());

// One-pole smoothing coefficient for a time constant in ms: 16 ms is 768 samples, giving
// exp(-1/768).
float coefficient(float ms) { return std::exp(-1.0f / (ms / 1000.0f * kFs)); }

// Both channels at +level then -level, switching every `half` frames.
std::vector<float> square(float level, std::size_t frames, std::size_t half = 240) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    // With half = 240, frames 0..239 are +level and 240..479 are -level; the magnitude never
    // changes, which the steady-state test uses to hold a fixed input level.
    const float v = (i / half) % 2 == 0 ? level : -level;
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

TEST(Compressor, StartsWithTheDefaultSettings) {
  const Compressor c = new_compressor(kFs);
  EXPECT_TRUE(c.settings_applied);
  // These equal what the {0.5, 0.5, 0} case yields below, so a new compressor starts as if given
  // those settings.
  EXPECT_FLOAT_EQ(c.threshold, -17.0f);
  EXPECT_FLOAT_EQ(c.ratio, 3.75f);
  EXPECT_NEAR(c.makeup, 9.97f, 0.01f);
  EXPECT_FLOAT_EQ(c.attack_coefficient, coefficient(16.0f));
  EXPECT_FLOAT_EQ(c.release_coefficient, coefficient(300.0f));
  EXPECT_FLOAT_EQ(c.limiter_release_coefficient, coefficient(60.0f));
  EXPECT_EQ(c.knee, 6.0f);
  EXPECT_EQ(c.envelope, 0.0f);
  EXPECT_EQ(c.limiter_gain, 1.0f);
  EXPECT_EQ(c.ceiling, kCeiling);
  EXPECT_EQ(c.reduction_peak, 0.0f);
}

TEST(Compressor, SettingsGiveItsNumbers) {
  struct Case {
    CompSettings settings;
    float threshold, ratio, attack_ms, release_ms, makeup;
  } cases[] = {
      {{0.5f, 0.5f, 0.0f}, -17.0f, 3.75f, 16.0f, 300.0f, 9.973333f},
      {{0.0f, 0.0f, 0.0f}, -4.0f, 1.5f, 2.0f, 500.0f, 1.066667f},
      {{1.0f, 1.0f, 0.0f}, -30.0f, 6.0f, 30.0f, 100.0f, 20.0f},
      {{0.5f, 0.5f, -6.0f}, -17.0f, 3.75f, 16.0f, 300.0f, 3.973333f},
      // Out of range values are limited here, not by whoever stored them.
      {{2.0f, -1.0f, 20.0f}, -30.0f, 6.0f, 2.0f, 500.0f, 32.0f},
      {{-0.5f, 3.0f, -40.0f}, -4.0f, 1.5f, 30.0f, 100.0f, -10.933333f},
  };
  // From the table, amount moves threshold from -4 to -30 dB and ratio from 1.5 to 6, and punch
  // moves attack from 2 to 30 ms and release from 500 to 100 ms. Each makeup is 0.8 times the
  // full-ratio reduction at 0 dB plus output_db held to ±12: 17 × (1 − 1/3.75) × 0.8 = 9.973333,
  // and with amount 1 and output 20 it is 20 + 12 = 32.
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.settings.amount << "/" << k.settings.punch << "/"
                                    << k.settings.output_db);
    Compressor c = new_compressor(kFs);
    update_compressor(c, k.settings);
    EXPECT_NEAR(c.threshold, k.threshold, 1e-5f);
    EXPECT_NEAR(c.ratio, k.ratio, 1e-5f);
    EXPECT_NEAR(c.attack_coefficient, coefficient(k.attack_ms), 1e-6f);
    EXPECT_NEAR(c.release_coefficient, coefficient(k.release_ms), 1e-6f);
    EXPECT_NEAR(c.makeup, k.makeup, 1e-4f);
    // Stored as given.
    EXPECT_EQ(c.amount, k.settings.amount);
    EXPECT_EQ(c.output_db, k.settings.output_db);
  }
}

TEST(Compressor, UnchangedSettingsKeepTheComputedValues) {
  Compressor c = new_compressor(kFs);
  // The test relies on a default CompSettings matching what new_compressor applied, so nothing is
  // recomputed and -99 survives; output_db 1 differs and restores -17.
  c.threshold = -99.0f;  // marks whether anything was recomputed
  update_compressor(c, CompSettings{});
  EXPECT_EQ(c.threshold, -99.0f);
  update_compressor(c, CompSettings{0.5f, 0.5f, 1.0f});
  EXPECT_FLOAT_EQ(c.threshold, -17.0f);
}

TEST(Compressor, GainCurveWithSoftKnee) {
  const Compressor c = new_compressor(kFs);
  struct Case {
    float level, gain;
  } cases[] = {
      {-180.0f, 0.0f},
      {-20.0f, 0.0f},      // knee starts 3 dB below the threshold
      {-17.0f, -0.55f},    // halfway into the knee
      {-14.0f, -2.2f},     // knee ends 3 dB above
      {0.0f, -12.466667f}, // full ratio: 17 dB over becomes 4.53
  };
  // The expected gains trace a 6 dB quadratic knee centred on -17 with slope 1/3.75 − 1 = −0.7333:
  // at -17 the input is 3 dB in, −0.7333 × 9 / 12 = −0.55; at -14 it is 6 dB in, −0.7333 × 36 / 12
  // = −2.2.
  for (const Case& k : cases) {
    EXPECT_NEAR(compressor_gain(c, k.level), k.gain, 1e-4f) << k.level << " dB";
  }
}

TEST(Compressor, SteadyStateGain) {
  // After two seconds the envelope should equal the static gain and the last frame should be the
  // input scaled by gain plus makeup; at 0 dB that is −12.47 + 9.97 = −2.49 dB, about 0.75, which
  // the ASSERT_LT keeps under the ceiling so the limiter stays out of the check.
  for (float level_db : {-20.0f, -17.0f, -14.0f, 0.0f}) {
    SCOPED_TRACE(::testing::Message() << level_db << " dB in");
    Compressor c = new_compressor(kFs);
    const float level = std::pow(10.0f, level_db / 20.0f);
    std::vector<float> buf = square(level, 2 * 48000);
    test::in_blocks(buf, [&](std::span<float> b) { process_compressor(c, b); });
    const float target = compressor_gain(c, level_db);
    EXPECT_NEAR(c.envelope, target, 1e-3f);
    const float expected = level * std::pow(10.0f, (target + c.makeup) / 20.0f);
    ASSERT_LT(expected, kCeiling);
    EXPECT_NEAR(std::fabs(buf[buf.size() - 2]), expected, expected * 1e-3f);
    EXPECT_NEAR(std::fabs(buf.back()), expected, expected * 1e-3f);
  }
}

TEST(Compressor, AttacksAndReleasesWithTheirTimes) {
  Compressor c = new_compressor(kFs);
  const float target = compressor_gain(c, 0.0f);
  // 16 ms of full scale: about 63 % of the way down.
  std::vector<float> loud = square(1.0f, 768);
  process_compressor(c, loud);
  EXPECT_NEAR(c.envelope, target * (1.0f - std::exp(-1.0f)), 0.05f);

  std::vector<float> settle = square(1.0f, 48000);
  process_compressor(c, settle);
  // A block of silence is at -180 dB: no compression, the envelope heads
  // back to 0 at the release rate (300 ms to 37 %).
  std::vector<float> quiet(2 * 14400, 0.0f);
  process_compressor(c, quiet);
  EXPECT_NEAR(c.envelope, target * std::exp(-1.0f), 0.05f);
  EXPECT_LT(c.envelope, 0.0f);
  for (float x : quiet) ASSERT_EQ(x, 0.0f);
}

TEST(Compressor, LimiterHoldsTheCeiling) {
  struct Case {
    const char* name;
    CompSettings settings;
    std::vector<float> input;
  };
  std::vector<Case> cases;
  cases.push_back({"full-scale square", {}, square(1.0f, 48000)});
  cases.push_back({"square, fast alternation", {1.0f, 1.0f, 12.0f}, square(1.0f, 48000, 1)});
  // Quiet, then a sudden full-scale step: caught at once.
  std::vector<float> step(2 * 48000, 0.01f);
  // i counts samples, so i % 4 < 2 sets both channels of one frame to +1 and the next frame's to
  // −1.
  for (std::size_t i = step.size() / 2; i < step.size(); ++i) step[i] = (i % 4 < 2) ? 1.0f : -1.0f;
  cases.push_back({"step", {1.0f, 1.0f, 12.0f}, step});
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> bursts(2 * 48000);
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    // i / 3000 over samples gives loud stretches of 1500 frames, each followed by two at 5 %; the
    // fixed seed keeps them repeatable.
    bursts[i] = dist(gen) * ((i / 3000) % 3 == 0 ? 1.0f : 0.05f);
  }
  cases.push_back({"noise bursts", {0.0f, 1.0f, 12.0f}, bursts});

  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    Compressor c = new_compressor(kFs);
    update_compressor(c, k.settings);
    float top = 0.0f;
    test::in_blocks(k.input, [&](std::span<float> b) {
      process_compressor(c, b);
      for (float x : b) top = std::max(top, std::fabs(x));
    });
    EXPECT_LE(top, kCeilingSlack);
    EXPECT_GT(top, kCeiling * 0.999f);  // the limiter did work
  }
}

TEST(ProcessorStage, ReportsTheProgramsReductionOrTheMonitorsInLoopback) {
  for (bool loopback : {false, true}) {
    SCOPED_TRACE(loopback ? "loopback" : "normal");
    CompressorPair comp = new_compressor_pair(kFs);
    // processor_stage writes its reduction reading here; take_meter reads it and leaves 0, as the
    // second take checks.
    MeterCell comp_gr{0.0f};
    const std::vector<float> silent(1024, 0.0f);
    std::vector<float> prog = silent;
    std::vector<float> mon = square(1.0f, 512, 4);
    for (int block = 0; block < 20; ++block) {
      prog = silent;
      mon = square(1.0f, 512, 4);
      // Both reduction_peak fields are zero after every call, so the reading is found only in
      // comp_gr.
      processor_stage(comp, CompSettings{}, prog, mon, loopback, comp_gr);
      EXPECT_EQ(comp.program.reduction_peak, 0.0f);
      EXPECT_EQ(comp.monitor.reduction_peak, 0.0f);
    }
    const float gr = take_meter(comp_gr);
    if (loopback) {
      EXPECT_GT(gr, 6.0f);  // the monitor is loud
      EXPECT_EQ(comp.program.envelope, 0.0f);
    } else {
      EXPECT_EQ(gr, 0.0f);  // the program is silent
    }
    EXPECT_EQ(std::memcmp(prog.data(), silent.data(), silent.size() * sizeof(float)), 0);
    EXPECT_EQ(take_meter(comp_gr), 0.0f);
  }
}

TEST(ProcessorStage, LoopbackLeavesTheProgramBitExact) {
  CompressorPair comp = new_compressor_pair(kFs);
  MeterCell comp_gr{0.0f};
  const std::vector<float> p0 = square(0.3f, 512, 7);
  std::vector<float> p = p0, m = p0;
  // Same input on both: loopback must hand the program back bit for bit while the monitor is
  // changed.
  processor_stage(comp, CompSettings{}, p, m, true, comp_gr);
  EXPECT_EQ(std::memcmp(p.data(), p0.data(), p0.size() * sizeof(float)), 0);
  EXPECT_NE(std::memcmp(m.data(), p0.data(), p0.size() * sizeof(float)), 0);
}

TEST(Compressor, NonFiniteInputLeavesNoNaNInItsState) {
  Compressor c = new_compressor(kFs);
  std::vector<float> buf = square(0.5f, 512);
  buf[0] = std::numeric_limits<float>::quiet_NaN();
  buf[3] = std::numeric_limits<float>::quiet_NaN();
  buf[100] = std::numeric_limits<float>::infinity();
  buf[201] = -std::numeric_limits<float>::infinity();
  process_compressor(c, buf);
  EXPECT_TRUE(std::isfinite(c.envelope));
  EXPECT_TRUE(std::isfinite(c.limiter_gain));
  EXPECT_TRUE(std::isfinite(c.reduction_peak));
  for (float x : buf) ASSERT_TRUE(std::isfinite(x));

  // Settings that are not numbers fall back to the defaults.
  update_compressor(c, CompSettings{std::numeric_limits<float>::quiet_NaN(), 0.2f, 0.0f});
  // Threshold follows amount alone, so a NaN amount falling back to its default gives -17 even
  // with punch at 0.2.
  EXPECT_FLOAT_EQ(c.threshold, -17.0f);
  std::vector<float> more = square(0.5f, 512);
  process_compressor(c, more);
  EXPECT_TRUE(std::isfinite(c.envelope));
}

}  // namespace
}  // namespace vade::audio
