// The deck's EQ sections checked against ffmpeg's own biquad filter, run as
// a separate process on the same noise with the same coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/dsp/biquad.h"
#include "audio/deck/deck.h"
#include "fixtures.h"

namespace vade::audio {
namespace {

constexpr int kRate = 48000;

// Half a second of stereo noise at half scale, different on each channel.
std::vector<float> noise() {
  std::vector<float> v(kRate);
  std::uint32_t x = 12345;
  for (float& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
  }
  return v;
}

std::string as_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

TEST(BiquadAgainstFfmpeg, DeckBandsMatchAtTheirExtremes) {
  struct Case {
    BiquadKind kind;
    float freq;
    float gain;
  };
  const Case cases[] = {
      {BiquadKind::low_shelf, kDeckLowHz, 12.0f},   {BiquadKind::low_shelf, kDeckLowHz, -26.0f},
      {BiquadKind::peaking, kDeckMidHz, 12.0f},     {BiquadKind::peaking, kDeckMidHz, -26.0f},
      {BiquadKind::high_shelf, kDeckHighHz, 12.0f}, {BiquadKind::high_shelf, kDeckHighHz, -7.5f},
  };
  constexpr std::size_t kCases = std::size(cases);

  testing::TempDir dir;
  const std::vector<float> in = noise();
  testing::write_bytes(dir / "in.raw", as_bytes(in));

  // One ffmpeg run with one filtered output per case.
  Biquad sections[kCases];
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f f32le -ar 48000 -ac 2 -i " +
                    testing::shell_quote((dir / "in.raw").string());
  for (std::size_t i = 0; i < kCases; ++i) {
    set_biquad(sections[i], cases[i].kind, cases[i].freq, cases[i].gain, kDeckEqQ, static_cast<float>(kRate));
    const Biquad& bq = sections[i];
    char filter[256];
    std::snprintf(filter, sizeof filter, "biquad=b0=%.9g:b1=%.9g:b2=%.9g:a0=1:a1=%.9g:a2=%.9g", bq.b0, bq.b1,
                  bq.b2, bq.a1, bq.a2);
    cmd += std::string(" -af ") + filter + " -f f32le " +
           testing::shell_quote((dir / ("out" + std::to_string(i) + ".raw")).string());
  }
  ASSERT_TRUE(testing::run_command(cmd)) << cmd;

  for (std::size_t c = 0; c < kCases; ++c) {
    SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(cases[c].kind) << " at " << cases[c].freq
                                      << " Hz, " << cases[c].gain << " dB");
    const std::string bytes = testing::read_bytes(dir / ("out" + std::to_string(c) + ".raw"));
    ASSERT_EQ(bytes.size(), in.size() * sizeof(float));
    std::vector<float> want(in.size());
    std::memcpy(want.data(), bytes.data(), bytes.size());

    Biquad bq = sections[c];
    std::vector<float> got = in;
    for (std::size_t i = 0; i < got.size(); i += 2) bq.process(got[i], got[i + 1]);

    double worst = 0.0;
    double peak = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
      peak = std::max(peak, std::fabs(static_cast<double>(want[i])));
    }
    EXPECT_GT(peak, 0.01);
    // What is left is 32-bit rounding, which builds up most in the low
    // shelf whose poles sit close to the unit circle; a wrong coefficient or
    // sign is off by orders of magnitude more.
    EXPECT_LT(worst, 2e-4 * peak) << "peak " << peak;
  }
}

}  // namespace
}  // namespace vade::audio
