// Building the raw body of video_aac_encode: little-endian 32-bit fields
// (rate, bit rate, flags), then the samples' bits.
#pragma once

#include <cstdint>
#include <string>

namespace vade::testing {

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

}  // namespace vade::testing
