// The fatal stop: for errors the program cannot go on after.
#pragma once

#include <string_view>

namespace vade::platform {

// Writes `message` as one line to standard error and ends the process at
// once with code 1: no unwinding, no destructors, nothing saved.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace vade::platform
