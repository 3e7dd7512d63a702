// Names the calling thread as the system shows it (top, /proc). Linux
// keeps 15 bytes of a name; longer names are cut there, never inside a
// UTF-8 character. Records and status texts keep the full name.
//
// Pure functions and a call on the calling thread; no lock.
#pragma once

#include <string>
#include <string_view>

namespace vade::platform {

// At most 15 bytes of `name`, cut at a UTF-8 character boundary.
std::string cut_thread_name(std::string_view name);

// Names the calling thread with cut_thread_name(name); a failure is
// ignored, since a name is never worth an error.
void set_thread_name(std::string_view name);

}  // namespace vade::platform
