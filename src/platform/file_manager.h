// Asks the desktop's file manager to show an item: its folder opens with
// the item selected (org.freedesktop.FileManager1.ShowItems on the session
// bus).
//
// The bus is the one DBUS_SESSION_BUS_ADDRESS names, else the socket
// $XDG_RUNTIME_DIR/bus when it exists; a bus is never started for this.
// Each call opens its own connection and closes it, so the variables are
// read at every call (tests point them at a private bus).
//
// Thread rules: no state and no lock; a call blocks its caller for at most
// kShowItemsTimeout and may come from any thread (the bus's own worker
// thread carries the exchange, not the event loop).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vade::platform {

inline constexpr std::chrono::milliseconds kShowItemsTimeout{5000};

// `item` must be absolute; it is sent as a percent-encoded file URI. The
// failure as one sentence (no bus, no file manager, a refusal), or none
// when the file manager took the request.
std::optional<std::string> show_in_file_manager(const std::filesystem::path& item);

}  // namespace vade::platform
