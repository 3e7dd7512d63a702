// Text from outside the program (paths, tags, links) made valid UTF-8,
// trimmed and percent-encoded.
//
// Pure functions; no state and no lock.
#pragma once

#include <string>
#include <string_view>

namespace vade::platform {

// The bytes read as UTF-8, each invalid sequence replaced by one U+FFFD:
// the longest start of a valid sequence counts as one, so a character cut
// short is one replacement and a stray byte is one.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space (tabs, line ends, spaces, no-break
// spaces ...) at either end. Bytes that are not UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace vade::platform
