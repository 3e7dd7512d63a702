// The bridge key of a program running in window mode. Window mode prints
// the key nowhere; the program holds it in the script it hands its window,
// so a test reads it from the program's own memory (/proc/<pid>/mem, which
// a process of the same user may read). Also the calls a test makes over
// that program's bridge with the key. No state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vade::testing {

// The key as it stands in the window's script, or none when the script is
// not in the program's memory (yet).
std::optional<std::string> window_key_in_memory(pid_t pid);

// A loopback port free at the moment, for the program's bridge: window
// mode prints no address to read it from.
int free_port();

// The key percent-encoded as the key header carries it.
std::string header_form(const std::string& key);

// One command over the bridge at `port` with the key header `key_header`;
// the answer's body, or none when it did not succeed.
std::optional<std::string> window_call(int port, const std::string& key_header,
                                       const std::string& name, const std::string& body);

}  // namespace vade::testing
