// Unsigned 32-bit numbers as four little-endian bytes, the order the page
// writes its raw bodies in. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vade::platform {

// The number in the four bytes of `b` from `at` on; the caller checks that
// they are there.
inline std::uint32_t u32_le(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// `v` appended to `out` as four bytes.
inline void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace vade::platform
