// The second start's knock on the running program's door: a Unix socket
// beside the instance lock, in the folder that lock guards.
//
// The socket is mode 0600, a connection counts only when its peer runs as
// this user (SO_PEERCRED), and a knock is one fixed byte: nothing it
// carries can steer the program, it only asks for the window to be shown.
//
// Only the lock's holder listens (it alone may remove a socket left by an
// earlier holder). The listener's thread calls `on_knock` once per knock,
// never concurrently with itself; it lives until the process ends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vade::platform {

// Replaces a socket left at `file`, listens there and starts the thread.
// Returns the cause when the socket cannot be made.
std::optional<std::string> listen_for_knocks(const std::filesystem::path& file,
                                             std::function<void()> on_knock);

// Knocks once; false when nobody listens at `file`.
bool knock(const std::filesystem::path& file);

}  // namespace vade::platform
