// Starting a browser child spoken to over its debugging pipe, and ending a
// stray one left on a profile.
//
// The browser runs as a child whose descriptors 3 (its input) and 4 (its
// output) are the debugging pipe; the program holds the other ends alone
// and nothing else of the program's reaches the child.
// No lock: each call stands alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace vade::platform {

struct BrowserChild {
  pid_t pid = -1;
  int to_browser = -1;    // written by the program, the browser's fd 3
  int from_browser = -1;  // read by the program, the browser's fd 4
};

// Starts `chromium` from PATH with `args` (without the program name); the
// cause when it cannot be started.
std::variant<BrowserChild, std::string> launch_chromium(const std::vector<std::string>& args);

// Ends the browser process that holds `profile` (its SingletonLock names
// "host-pid") when it runs on this host with that profile; waits until it
// is gone. Nothing happens when there is none.
void end_stray_browser(const std::filesystem::path& profile);

}  // namespace vade::platform
