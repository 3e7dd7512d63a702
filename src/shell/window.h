// The studio window: one GTK window holding the WebKit view of the page.
#pragma once

#include <optional>
#include <string>

namespace vade::shell {

class Bridge;

// Initialises GTK on the calling (main) thread and opens the window "main"
// on the bridge's page. Returns the cause when there is no display to open
// it on or the view cannot be made. Closing the window ends the process at
// once with code 0.
std::optional<std::string> open_main_window(const Bridge& bridge);

}  // namespace vade::shell
