/*
 * Builds the browser's command line from the start URL and profile folder, and hands it to the
 * platform launcher, which returns the running child or the cause it could not start.
 */
#include "shell/chromium_launch.h"

#include <unistd.h>

#include "shell/app_info.h"

namespace vade::shell {

namespace fs = std::filesystem;

std::vector<std::string> browser_arguments(const std::string& start_url,
                                           const fs::path& profile) {
  // The window opens as an app at start_url, sized from the program's constants, and is driven
  // over a debugging pipe rather than a network port.
  std::vector<std::string> args = {
      "--app=" + start_url,
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      "--window-size=" + std::to_string(kWindowWidth) + "," + std::to_string(kWindowHeight),
      "--class=VorellVade",
      "--no-first-run",
      "--no-default-browser-check",
  };
  // The browser refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

std::variant<BrowserChild, std::string> launch_browser(const std::string& start_url,
                                                       const fs::path& profile) {
  return platform::launch_chromium(browser_arguments(start_url, profile));
}

}  // namespace vade::shell
