// Helpers of the bridge's HTTP handling, apart so they can be read
// (and tested) on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vade::shell {

// Decodes %XX escapes ('+' stays '+'). None for a broken escape or an
// escaped NUL, which no file name or command name holds.
std::optional<std::string> percent_decode(std::string_view text);

// One byte range of a Range header, both ends inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

enum class RangeKind {
  whole,          // no usable Range header: send the whole file
  partial,        // send `range` with 206
  unsatisfiable,  // 416
};

// Reads a Range header against a file of `size` bytes. Only a single
// "bytes=" range is honoured; a header we cannot read, or one with several
// ranges, is ignored and the whole file is sent, as HTTP allows.
RangeKind read_range(std::string_view header, std::uint64_t size, ByteRange& range);

// The Content-Type of a local media or picture file, by its extension in
// any letter case.
std::string_view media_mime_type(std::string_view path);

}  // namespace vade::shell
