#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/dsp/dsp.h"
#include "audio/dsp_signals.h"

namespace vade::audio {
namespace {

// Band peaks for a sine, after the filters have settled. `sampled` gets the
// largest |sample| of the tone itself, which is what a band sees at its centre.
std::array<float, kMasterBands> peaks_for_tone(float fs, float freq, float amplitude,
                                               float* sampled = nullptr) {
  SpectrumBank bank = new_spectrum_bank(fs);
  std::vector<float> buf = test::stereo_sine(freq, amplitude, fs, static_cast<std::size_t>(fs));
  // Let the filters settle, then measure.
  test::in_blocks(buf, [&](std::span<float> b) { spectrum_stage(bank, b); });
  take_spectrum_peaks(bank);
  buf = test::stereo_sine(freq, amplitude, fs, static_cast<std::size_t>(fs));
  if (sampled) {
    *sampled = 0.0f;
    for (float x : buf) *sampled = std::max(*sampled, std::fabs(x));
  }
  test::in_blocks(buf, [&](std::span<float> b) { spectrum_stage(bank, b); });
  return take_spectrum_peaks(bank);
}

TEST(Spectrum, ToneLightsItsOwnBand) {
  for (float fs : {48000.0f, 44100.0f}) {
    for (std::size_t b = 0; b < kMasterBands; ++b) {
      SCOPED_TRACE(::testing::Message() << fs << " Hz, tone at " << kBandCentres[b]);
      float sampled = 0.0f;
      const auto peaks = peaks_for_tone(fs, kBandCentres[b], 0.5f, &sampled);
      const auto top = std::max_element(peaks.begin(), peaks.end());
      EXPECT_EQ(static_cast<std::size_t>(top - peaks.begin()), b);
      // 0 dB at the centre.
      EXPECT_NEAR(peaks[b], sampled, 0.005f);
      // Neighbours an octave away are well below.
      if (b > 0) {
        EXPECT_LT(peaks[b - 1], 0.5f * sampled);
      }
      if (b + 1 < kMasterBands) {
        EXPECT_LT(peaks[b + 1], 0.5f * sampled);
      }
    }
  }
}

TEST(Spectrum, TopBandMovesDownAtLowRates) {
  // At 22050 Hz the 16 kHz band listens at 0.45 x the rate.
  float sampled = 0.0f;
  const auto peaks = peaks_for_tone(22050.0f, 9922.5f, 0.5f, &sampled);
  EXPECT_NEAR(peaks[9], sampled, 0.005f);
  EXPECT_EQ(std::max_element(peaks.begin(), peaks.end()) - peaks.begin(), 9);
}

TEST(Spectrum, AnalysesTheMonoSum) {
  SpectrumBank bank = new_spectrum_bank(48000.0f);
  std::vector<float> buf = test::stereo_sine(1000.0f, 0.5f, 48000.0f, 4800);
  for (std::size_t i = 1; i < buf.size(); i += 2) buf[i] = -buf[i];  // cancels in the sum
  spectrum_stage(bank, buf);
  for (float p : take_spectrum_peaks(bank)) EXPECT_EQ(p, 0.0f);
}

TEST(Spectrum, TakingThePeaksStartsThemAgain) {
  SpectrumBank bank = new_spectrum_bank(48000.0f);
  std::vector<float> loud = test::stereo_sine(1000.0f, 0.8f, 48000.0f, 4800);
  spectrum_stage(bank, loud);
  EXPECT_GT(take_spectrum_peaks(bank)[5], 0.7f);
  for (float p : take_spectrum_peaks(bank)) EXPECT_EQ(p, 0.0f);
  // A quieter stretch later reports only its own level.
  std::vector<float> quiet = test::stereo_sine(1000.0f, 0.1f, 48000.0f, 4800);
  spectrum_stage(bank, quiet);
  take_spectrum_peaks(bank);
  spectrum_stage(bank, quiet);
  EXPECT_NEAR(take_spectrum_peaks(bank)[5], 0.1f, 0.005f);
}

TEST(Spectrum, NonFiniteInputLeavesNoNaN) {
  SpectrumBank bank = new_spectrum_bank(48000.0f);
  std::vector<float> buf = test::stereo_sine(250.0f, 0.5f, 48000.0f, 512);
  buf[20] = std::numeric_limits<float>::quiet_NaN();
  buf[41] = std::numeric_limits<float>::infinity();
  buf[42] = -std::numeric_limits<float>::infinity();
  spectrum_stage(bank, buf);
  std::vector<float> more = test::stereo_sine(250.0f, 0.5f, 48000.0f, 512);
  spectrum_stage(bank, more);
  for (const Biquad& bq : bank.bands) {
    EXPECT_TRUE(std::isfinite(bq.s1l) && std::isfinite(bq.s2l));
  }
  for (float p : take_spectrum_peaks(bank)) EXPECT_TRUE(std::isfinite(p));
}

}  // namespace
}  // namespace vade::audio
