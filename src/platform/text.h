// Text from outside the program (paths, tags, links) made valid UTF-8.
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

}  // namespace vade::platform
