/*
 * Checks the ten-band master EQ: flat gains pass audio bit-exact, any boost lowers the input by a
 * pre-gain before the biquads, each band reaches its gain at its own frequency, loopback leaves
 * the program alone, and NaN input or gains leave the filter state finite. eq_stage drives a
 * program/monitor pair, while single-EQ tests call update_master_eq and process_master_eq
 * directly.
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

using test::in_blocks;
using test::stereo_sine;
using test::to_db;
using test::tone_amplitude;

// Fixed seed so each buffer is repeatable; samples stay within ±0.9.
std::vector<float> noise(std::size_t samples, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  std::vector<float> out(samples);
  for (float& x : out) x = dist(gen);
  return out;
}

// Compares bit patterns, stricter than ==: 0.0 and −0.0 differ.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(MasterEq, StartsFlatWithUnityPreGain) {
  const MasterEq eq = new_master_eq(48000.0f);
  EXPECT_TRUE(master_eq_flat(eq));
  EXPECT_EQ(eq.pre_gain, 1.0f);
  for (const Biquad& bq : eq.bands) {
    EXPECT_EQ(bq.s1l, 0.0f);
    EXPECT_EQ(bq.s2r, 0.0f);
    // Computed at 0 dB: numerator equals denominator.
    EXPECT_NEAR(bq.b0, 1.0f, 1e-6f);
    EXPECT_NEAR(bq.b1, bq.a1, 1e-6f);
    EXPECT_NEAR(bq.b2, bq.a2, 1e-6f);
  }
}

TEST(MasterEq, FlatGainsPassBitExactEvenAfterFiltering) {
  MasterEqPair eq = new_master_eq_pair(48000.0f);
  EqGains boosted{};
  boosted[3] = 6.0f;
  std::vector<float> prog = noise(1024, 1), mon = noise(1024, 2);
  eq_stage(eq, boosted, prog, mon, false);  // leaves filter state behind

  for (unsigned seed = 3; seed < 6; ++seed) {
    const std::vector<float> p0 = noise(1024, seed), m0 = noise(1024, seed + 10);
    std::vector<float> p = p0, m = m0;
    // The filters still hold state from the boosted pass, so bit-exact output shows the flat case
    // does not depend on that state.
    eq_stage(eq, EqGains{}, p, m, false);
    EXPECT_TRUE(same_bits(p, p0));
    EXPECT_TRUE(same_bits(m, m0));
  }
}

TEST(MasterEq, OneBoostLowersTheInputAndFilters) {
  MasterEqPair eq = new_master_eq_pair(48000.0f);
  EqGains gains{};
  gains[5] = 6.0f;
  const std::vector<float> p0 = noise(1024, 7);
  std::vector<float> p = p0, m = p0;
  eq_stage(eq, gains, p, m, false);
  // Pre-gain is −0.6 dB per dB of the largest boost: 6 dB gives −3.6 dB, 10^(−3.6/20) = 10^(−0.18)
  // ≈ 0.661.
  EXPECT_NEAR(eq.program.pre_gain, std::pow(10.0f, -0.18f), 1e-6f);
  EXPECT_NEAR(eq.program.pre_gain, 0.661f, 1e-3f);
  EXPECT_FALSE(same_bits(p, p0));
  // Program and monitor run the same filter on their own states.
  EXPECT_TRUE(same_bits(p, m));
}

TEST(MasterEq, PreGainFollowsTheLargestBoostOnly) {
  struct Case {
    EqGains gains;
    float pre_gain;
  } cases[] = {
      {{0, 0, 0, 0, 0, -6, 0, 0, 0, 0}, 1.0f},
      {{-12, -12, -12, -12, -12, -12, -12, -12, -12, -12}, 1.0f},
      {{6, -3, 9, 0, 0, 0, 0, 0, 0, 0}, std::pow(10.0f, -0.27f)},
      // The band is held to +12 dB, the pre-gain still sees the stored 20.
      {{0, 0, 0, 20, 0, 0, 0, 0, 0, 0}, std::pow(10.0f, -0.6f)},
  };
  // Cuts never push the pre-gain above 1; with 6, −3 and 9 only the 9 counts, giving 10^(−5.4/20)
  // = 10^(−0.27).
  for (const Case& c : cases) {
    MasterEq eq = new_master_eq(48000.0f);
    update_master_eq(eq, c.gains);
    EXPECT_NEAR(eq.pre_gain, c.pre_gain, 1e-6f);
  }
}

// Response of the bands alone (pre-gain taken out) to a sine.
double band_response_db(float fs, std::size_t band, float gain_db, float freq) {
  MasterEq eq = new_master_eq(fs);
  EqGains gains{};
  gains[band] = gain_db;
  update_master_eq(eq, gains);
  const std::size_t frames = static_cast<std::size_t>(fs);  // one second
  const float amplitude = 0.1f;
  std::vector<float> buf = stereo_sine(freq, amplitude, fs, frames);
  in_blocks(buf, [&](std::span<float> b) { process_master_eq(eq, b); });
  const double out = tone_amplitude(buf, freq, fs, frames / 2);
  // Subtracting the pre-gain in dB leaves the bands' own response: for a 6 dB boost its −3.6 dB is
  // added back.
  return to_db(out / amplitude) - to_db(eq.pre_gain);
}

TEST(MasterEq, BandResponseAtItsFrequency) {
  struct Case {
    float fs;
    std::size_t band;
    float gain;
    float freq;
    double expected_db;
  } cases[] = {
      // Peaking bands reach their gain at the centre.
      {48000, 1, 6, 62, 6},
      {48000, 2, 6, 125, 6},
      {48000, 3, 6, 250, 6},
      {48000, 4, 6, 500, 6},
      {48000, 5, 6, 1000, 6},
      {48000, 6, 6, 2000, 6},
      {48000, 7, 6, 4000, 6},
      {48000, 8, 6, 8000, 6},
      {48000, 5, -6, 1000, -6},
      {44100, 8, 6, 8000, 6},
      {48000, 4, 20, 500, 12},   // held to +12 dB
      {48000, 4, -20, 500, -12}, // held to -12 dB
      // Shelves are at half their gain at the corner: 45 Hz low, 12 kHz high,
      // or 0.45 x the rate when that is lower.
      {48000, 0, 6, 45, 3},
      {48000, 9, 6, 12000, 3},
      {22050, 9, 6, 9922.5f, 3},
      {48000, 9, -12, 12000, -6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fs << " Hz, band " << c.band << ", " << c.gain
                                    << " dB at " << c.freq << " Hz");
    // At 22050 Hz the high shelf's corner is 0.45 × 22050 = 9922.5 Hz, below 12 kHz, so that is
    // where half its gain is expected.
    EXPECT_NEAR(band_response_db(c.fs, c.band, c.gain, c.freq), c.expected_db, 0.05);
  }
  // A band well away from the tone leaves it nearly alone.
  EXPECT_NEAR(band_response_db(48000, 8, 6, 125), 0.0, 0.05);
}

TEST(MasterEq, LoopbackLeavesTheProgramAlone) {
  MasterEqPair eq = new_master_eq_pair(48000.0f);
  EqGains gains{};
  gains[2] = -9.0f;
  const std::vector<float> p0 = noise(1024, 11), m0 = noise(1024, 12);
  std::vector<float> p = p0, m = m0;
  eq_stage(eq, gains, p, m, true);
  EXPECT_TRUE(same_bits(p, p0));
  EXPECT_FALSE(same_bits(m, m0));
  EXPECT_EQ(eq.program.bands[0].s1l, 0.0f);  // the program's state was not touched
}

TEST(MasterEq, NonFiniteInputLeavesNoNaNInTheFilters) {
  MasterEqPair eq = new_master_eq_pair(48000.0f);
  EqGains gains{};
  gains[0] = 6.0f;
  gains[4] = -4.0f;
  gains[9] = 3.0f;
  std::vector<float> p = noise(1024, 13);
  p[10] = std::numeric_limits<float>::quiet_NaN();
  p[11] = std::numeric_limits<float>::infinity();
  p[500] = -std::numeric_limits<float>::infinity();
  std::vector<float> m = p;
  // The second, clean pass checks the filters recovered from the NaN and infinite samples of the
  // first: every state and every output sample in both passes must be finite.
  eq_stage(eq, gains, p, m, false);
  std::vector<float> p2 = noise(1024, 14), m2 = p2;
  eq_stage(eq, gains, p2, m2, false);
  for (const MasterEq* e : {&eq.program, &eq.monitor}) {
    for (const Biquad& bq : e->bands) {
      EXPECT_TRUE(std::isfinite(bq.s1l) && std::isfinite(bq.s2l) && std::isfinite(bq.s1r) &&
                  std::isfinite(bq.s2r));
    }
  }
  for (const auto* buf : {&p, &m, &p2, &m2}) {
    for (float x : *buf) ASSERT_TRUE(std::isfinite(x));
  }
}

TEST(MasterEq, NaNGainCountsAsZero) {
  MasterEq eq = new_master_eq(48000.0f);
  EqGains gains{};
  gains[6] = std::numeric_limits<float>::quiet_NaN();
  // A NaN band gain counts as 0 dB: the EQ reads flat, pre-gain stays 1 and the band's
  // coefficients are finite.
  update_master_eq(eq, gains);
  EXPECT_TRUE(master_eq_flat(eq));
  EXPECT_EQ(eq.pre_gain, 1.0f);
  EXPECT_TRUE(std::isfinite(eq.bands[6].b0));
}

}  // namespace
}  // namespace vade::audio
