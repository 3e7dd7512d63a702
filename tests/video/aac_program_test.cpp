// The AAC command through the real program's bridge, as the page calls it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/files.h"
#include "aac_body.h"
#include "common/program.h"

namespace {

using vade::testing::Program;
using vade::testing::put_u32;
using vade::testing::TempDir;

TEST(AacProgram, EncodesARawBodyAndRefusesABadOne) {
  TempDir root;
  Program program(root);
  ASSERT_NO_FATAL_FAILURE(program.start());

  // 0.1 s of a quiet 440 Hz tone at 48000 Hz, 96 kbit/s, flushed.
  std::string body;
  put_u32(body, 48000);
  put_u32(body, 96000);
  put_u32(body, 2);
  for (int i = 0; i < 4800; ++i) {
    const auto s = static_cast<float>(0.25 * std::sin(2 * 3.141592653589793 * 440 * i / 48000.0));
    put_u32(body, std::bit_cast<std::uint32_t>(s));
    put_u32(body, std::bit_cast<std::uint32_t>(s));
  }
  const auto encoded = program.call_raw("video_aac_encode", body);
  ASSERT_EQ(encoded.status, 200) << encoded.body;
  // Whole ADTS frames, back to back.
  std::size_t frames = 0;
  std::size_t at = 0;
  while (at + 7 <= encoded.body.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(encoded.body.data() + at);
    ASSERT_EQ(h[0], 0xFF) << "at " << at;
    ASSERT_EQ(h[1], 0xF1) << "at " << at;
    at += std::size_t{h[3] & 3u} << 11 | std::size_t{h[4]} << 3 | h[5] >> 5;
    ++frames;
  }
  EXPECT_EQ(at, encoded.body.size());
  EXPECT_GE(frames, 5u);

  const auto refused = program.call_raw("video_aac_encode", body.substr(0, 11));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "The sound to encode lacks its rate, bit rate and flags.");
}

}  // namespace
