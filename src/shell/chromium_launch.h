// Starting the browser that shows the studio window (see
// platform/chromium_process.h for the child and its pipe).
// No lock: called from one thread at a time.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "platform/chromium_process.h"

namespace vade::shell {

using platform::BrowserChild;
using platform::end_stray_browser;

// The browser's command line, without the program name.
std::vector<std::string> browser_arguments(const std::string& start_url,
                                           const std::filesystem::path& profile);

// Starts `chromium` from PATH; the cause when it cannot be started.
std::variant<BrowserChild, std::string> launch_browser(const std::string& start_url,
                                                       const std::filesystem::path& profile);

}  // namespace vade::shell
