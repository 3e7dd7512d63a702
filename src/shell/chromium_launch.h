// Starting the browser that shows the studio window, and ending a stray
// one left on its profile.
//
// The browser runs as a child whose descriptors 3 (its input) and 4 (its
// output) are the debugging pipe; the program holds the other ends alone.
// No lock: called from one thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace vade::shell {

struct BrowserChild {
  pid_t pid = -1;
  int to_browser = -1;    // written by the program, the browser's fd 3
  int from_browser = -1;  // read by the program, the browser's fd 4
};

// The browser's command line, without the program name.
std::vector<std::string> browser_arguments(const std::string& start_url,
                                           const std::filesystem::path& profile);

// Starts `chromium` from PATH; the cause when it cannot be started.
std::variant<BrowserChild, std::string> launch_browser(const std::string& start_url,
                                                       const std::filesystem::path& profile);

// Ends the browser process that holds `profile` (its SingletonLock names
// "host-pid") when it runs on this host with that profile; waits until it
// is gone. Nothing happens when there is none.
void end_stray_browser(const std::filesystem::path& profile);

}  // namespace vade::shell
