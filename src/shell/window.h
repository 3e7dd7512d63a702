// The studio window: a browser app window on the bridge's page, started
// and watched by the program.
//
// The browser is a child process reached over its debugging pipe only
// (see chromium_launch.h); a thread of its own speaks to it and watches
// it. The key reaches the page through a script added over that pipe, on
// the bridge's own origin only, never through a command line, an address
// or a file. The browser's profile is <data folder>/browser (mode 0700).
#pragma once

#include <optional>
#include <string>

namespace vade::shell {

class Bridge;

// Called once on the main thread. Initialises GTK for the dialogs, starts
// the browser and the thread that opens the page in it. Returns the cause
// when there is no display or the browser cannot be started. When the
// window closes (the pipe or the browser process ends) the process ends at
// once with code 0.
std::optional<std::string> open_main_window(const Bridge& bridge);

// Any thread: restores the window if it is minimised and brings it to the
// front, once the page is open. Nothing happens before open_main_window.
void show_main_window();

}  // namespace vade::shell
