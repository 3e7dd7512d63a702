// The FLV-style bodies of RTMP video and audio messages: H.264 (AVC) and
// AAC, each either its decoder configuration (a sequence header) or one
// frame. Container framing only; the chunk layer carries the result.
//
// Video: byte 0 is 0x17 (key frame, AVC) or 0x27 (inter frame, AVC), byte
// 1 is 0 for the sequence header and 1 for a frame, then a composition
// time of 0 (three bytes) and the avcC record or the access unit. Audio:
// byte 0 is 0xAF (AAC, and the 44 kHz 16-bit stereo flags every AAC body
// carries whatever the real format), byte 1 is 0 for the
// AudioSpecificConfig and 1 for a raw frame, then those bytes.
//
// Pure functions; no state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vade::video {

// A sequence header is always marked as a key frame; `key` is not read
// for it.
std::vector<std::uint8_t> flv_video_body(bool key, bool sequence_header,
                                         std::span<const std::uint8_t> data);

std::vector<std::uint8_t> flv_audio_body(bool sequence_header, std::span<const std::uint8_t> data);

}  // namespace vade::video
