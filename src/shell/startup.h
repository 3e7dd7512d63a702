// The program's entry: arguments, the page bridge, the window or the
// browser address, the setup step and the event loop.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vade::shell {

struct StartOptions {
  bool version = false;    // --version: print the version and end
  bool no_window = false;  // --no-window: browser mode
  std::uint16_t port = 0;  // --port N (0: any free port)
  bool port_given = false;
};

// The options, or the sentence saying what is wrong with the arguments.
std::variant<StartOptions, std::string> parse_arguments(int argc, char** argv);

// Window mode is the default where a display is named (DISPLAY or
// WAYLAND_DISPLAY), unless --no-window.
bool wants_window(const StartOptions& options);

// Runs the program. Returns only for --version; otherwise the process ends
// inside (the event loop's end, the window closed, a signal or a fatal stop).
int run(int argc, char** argv);

}  // namespace vade::shell
