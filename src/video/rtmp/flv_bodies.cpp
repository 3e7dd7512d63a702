/*
 * Builds the bodies of RTMP video and audio messages by putting the fixed header bytes in front of
 * a copy of the given data. Each call returns a new vector sized up front and keeps nothing
 * between calls.
 */
#include "video/rtmp/flv_bodies.h"

namespace vade::video {

std::vector<std::uint8_t> flv_video_body(bool key, bool sequence_header,
                                         std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> body;
  body.reserve(5 + data.size());
  body.push_back(key || sequence_header ? 0x17 : 0x27);
  body.push_back(sequence_header ? 0 : 1);
  body.insert(body.end(), {0, 0, 0});
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

std::vector<std::uint8_t> flv_audio_body(bool sequence_header, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> body;
  body.reserve(2 + data.size());
  body.push_back(0xAF);
  body.push_back(sequence_header ? 0 : 1);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

}  // namespace vade::video
