// The FLV-style bodies of H.264 and AAC messages, byte for byte.
#include "video/rtmp/flv_bodies.h"

#include <gtest/gtest.h>

#include "video/rtmp_test_stream.h"

namespace vade::video {
namespace {

using test::hex;

// Each body opens with a byte for frame type and codec (0x17 key AVC, 0x27 inter AVC, 0xAF AAC),
// then a packet-type byte: 00 for configuration, 01 for data. Video adds a three-byte zero
// composition time. A sequence header comes out as a key frame even when the key flag is false.
TEST(FlvBodies, VideoAndAudioBodies) {
  const auto data = hex("0102 03");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
    const char* hex;
  };
  const Case cases[] = {
      {"AVC sequence header", flv_video_body(true, true, data), "17 00 000000 010203"},
      {"AVC sequence header, key not set", flv_video_body(false, true, data),
       "17 00 000000 010203"},
      {"key frame", flv_video_body(true, false, data), "17 01 000000 010203"},
      {"inter frame", flv_video_body(false, false, data), "27 01 000000 010203"},
      {"AAC configuration", flv_audio_body(true, hex("1190")), "AF 00 1190"},
      {"AAC frame", flv_audio_body(false, data), "AF 01 010203"},
      {"empty frame", flv_video_body(false, false, {}), "27 01 000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.body, hex(c.hex));
  }
}

}  // namespace
}  // namespace vade::video
