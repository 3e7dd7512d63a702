// The bridge key of a program running in window mode. Window mode prints
// the key nowhere; the program holds it in the script it hands its window,
// so a test reads it from the program's own memory (/proc/<pid>/mem, which
// a process of the same user may read). No state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vade::testing {

// The key as it stands in the window's script, or none when the script is
// not in the program's memory (yet).
std::optional<std::string> window_key_in_memory(pid_t pid);

}  // namespace vade::testing
