// The caller line in the real program, over its bridge: the caller's sound
// reaches the mixer, and the return feed comes back as raw audio while
// the line is open.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/program.h"
#include "json/value.h"

namespace {

using namespace std::chrono_literals;
using vade::testing::Program;
using vade::testing::TempDir;

// Without a sound server the mixer runs on its own clock at this rate.
constexpr std::uint32_t kRate = 48000;

std::string le32(std::uint32_t v) {
  std::string b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return b;
}

// 40 ms of a 440 Hz tone at half scale, as the page sends it.
std::string tone_body() {
  std::string b = le32(kRate);
  for (int i = 0; i < 1920; ++i) {
    const double s = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate);
    b += le32(std::bit_cast<std::uint32_t>(static_cast<float>(s)));
  }
  return b;
}

TEST(CallAudioProgram, TheCallerReachesTheMixerAndTheReturnComesBack) {
  TempDir root;
  Program program(root);
  ASSERT_NO_FATAL_FAILURE(program.start());

  auto out = program.call("call_audio_out");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, le32(kRate)) << "a closed line has nothing for the caller";

  const auto refused = program.call("call_audio_in", R"({"samples":[0.5]})");
  EXPECT_NE(refused.status, 200);
  EXPECT_EQ(refused.body, "expected raw audio");

  const auto opened = program.call("call_set", R"({"mode":2,"gain":1,"dip":true})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, "null");

  // The mixer reports the caller's peak once it plays their sound.
  const std::string tone = tone_body();
  double level = 0.0;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       level < 0.45 && std::chrono::steady_clock::now() < until;) {
    const auto in = program.call_raw("call_audio_in", tone);
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.body, "null");
    const auto status = program.call("mixer_status");
    ASSERT_EQ(status.status, 200) << status.body;
    level = std::stod(vade::json::parse(status.body).find("caller_level")->text);
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_GE(level, 0.45);
  EXPECT_LE(level, 0.5001);

  out = program.call("call_audio_out");
  ASSERT_EQ(out.status, 200);
  ASSERT_GT(out.body.size(), 4u) << "the open line collects the program for the caller";
  EXPECT_EQ(out.body.substr(0, 4), le32(kRate));
  EXPECT_EQ((out.body.size() - 4) % 4, 0u);
  EXPECT_LE(out.body.size(), 4u + 4u * kRate) << "never more than a second";

  ASSERT_EQ(program.call("call_set", R"({"mode":0,"gain":1,"dip":true})").status, 200);
  EXPECT_EQ(program.call("call_audio_out").body, le32(kRate)) << "closing empties the return";
}

}  // namespace
