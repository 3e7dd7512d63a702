/*
 * Checks the master output path: the soft clipper's curve and bounds, master_stage's gain,
 * clipping, zeroing of non-finite samples and per-channel peak meters on interleaved stereo, the
 * meters' rise-until-taken rule, and CompSettings' JSON names, defaults and accepted forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/dsp/dsp.h"
#include "json/record.h"

namespace vade::audio {
namespace {

// Above the 0.9 knee the expected values follow 0.9 + 0.1 * tanh((|x| - 0.9) / 0.1), so 1.2 gives
// tanh(3), about 0.9995, and negative inputs mirror the positive ones.
TEST(SoftClip, Curve) {
  struct Case {
    float in, out;
  } cases[] = {
      {0.0f, 0.0f},
      {0.5f, 0.5f},
      {-0.5f, -0.5f},
      {0.9f, 0.9f},    // the knee itself passes unchanged
      {-0.9f, -0.9f},
      {1.0f, 0.9f + 0.1f * std::tanh(1.0f)},
      {1.2f, 0.9f + 0.1f * std::tanh(3.0f)},
      {-1.2f, -(0.9f + 0.1f * std::tanh(3.0f))},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(soft_clip(c.in), c.out) << c.in;
  EXPECT_NEAR(soft_clip(1.2f), 0.9995f, 1e-4f);
}

TEST(SoftClip, NeverReachesFullScale) {
  float last = 0.0f;
  // Steps of 0.001 up to 20 check that the output stays inside full scale on both signs and never
  // falls as the input rises.
  for (float x = 0.0f; x < 20.0f; x += 0.001f) {
    const float y = soft_clip(x);
    ASSERT_LT(y, 1.0f) << x;
    ASSERT_GT(soft_clip(-x), -1.0f) << x;
    ASSERT_GE(y, last) << x;  // rises with the input
    last = y;
  }
  EXPECT_LT(soft_clip(1e30f), 1.0f);
  EXPECT_GT(soft_clip(-1e30f), -1.0f);
}

TEST(MasterStage, LevelClipAndChannelPeaks) {
  MeterCell left{0.0f}, right{0.0f};
  // The samples are left, right pairs. At gain 1.5 the left 0.8 becomes 1.2 and is clipped, while
  // every right sample stays under the knee, so the right peak is |-0.3 * 1.5| = 0.45.
  std::vector<float> block = {0.8f, 0.2f, -0.4f, -0.3f, 0.1f, 0.0f};
  master_stage(block, 1.5f, left, right);
  EXPECT_NEAR(block[0], 0.9995f, 1e-4f);  // 1.2 before the clip
  EXPECT_FLOAT_EQ(block[1], 0.3f);
  EXPECT_FLOAT_EQ(block[2], -0.6f);
  EXPECT_FLOAT_EQ(block[3], -0.45f);
  EXPECT_FLOAT_EQ(take_meter(left), block[0]);
  EXPECT_FLOAT_EQ(take_meter(right), 0.45f);
  // Taking a meter resets it, so a second take reads zero.
  EXPECT_EQ(take_meter(left), 0.0f);

  std::vector<float> silent(8, 0.0f);
  master_stage(silent, 0.0f, left, right);
  EXPECT_EQ(take_meter(left), 0.0f);
}

TEST(MasterStage, NonFiniteSamplesBecomeSilence) {
  MeterCell left{0.0f}, right{0.0f};
  std::vector<float> block = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), 0.5f,
                              -std::numeric_limits<float>::infinity()};
  master_stage(block, 1.0f, left, right);
  // NaN and both infinities are zeroed, so only the left 0.5 reaches a meter.
  EXPECT_EQ(block, (std::vector<float>{0.0f, 0.0f, 0.5f, 0.0f}));
  EXPECT_FLOAT_EQ(take_meter(left), 0.5f);
  EXPECT_EQ(take_meter(right), 0.0f);
}

TEST(Meters, OnlyRiseUntilTaken) {
  MeterCell cell{0.0f};
  raise_meter(cell, 0.5f);
  raise_meter(cell, 0.2f);
  // A NaN neither lowers nor replaces the stored peak.
  raise_meter(cell, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(cell.load(), 0.5f);
  raise_meter(cell, 0.7f);
  EXPECT_EQ(take_meter(cell), 0.7f);
  EXPECT_EQ(take_meter(cell), 0.0f);
}

TEST(CompSettingsJson, NamesDefaultsAndForms) {
  EXPECT_EQ(json::to_text(CompSettings{}, json::Layout::compact),
            R"({"amount":0.5,"punch":0.5,"output_db":0.0})");
  EXPECT_EQ(json::to_text(CompSettings{0.25f, 1.0f, -3.5f}, json::Layout::compact),
            R"({"amount":0.25,"punch":1.0,"output_db":-3.5})");

  // Missing keys keep the defaults, unknown keys are ignored, and an array fills the fields in
  // order.
  struct Case {
    std::string text;
    CompSettings expected;
  } cases[] = {
      {R"({})", {}},
      {R"({"punch":0.9,"other":1})", {0.5f, 0.9f, 0.0f}},
      {R"({"output_db":-12,"amount":1})", {1.0f, 0.5f, -12.0f}},
      {R"([0.1])", {0.1f, 0.5f, 0.0f}},
      {R"([0.1,0.2,3])", {0.1f, 0.2f, 3.0f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::from_file_text<CompSettings>(c.text), c.expected) << c.text;
  }
  // Duplicate keys, more than three array elements and a wrong value type are all rejected.
  EXPECT_THROW(json::from_file_text<CompSettings>(R"({"amount":1,"amount":1})"),
               json::ReadError);
  EXPECT_THROW(json::from_file_text<CompSettings>(R"([1,2,3,4])"), json::ReadError);
  EXPECT_THROW(json::from_file_text<CompSettings>(R"({"punch":"hard"})"), json::ReadError);
}

}  // namespace
}  // namespace vade::audio
