// The updater's page commands: check_update, install_update and
// update_progress.
//
// install_update takes only the offer of the last check that passed (its
// version, url and sha256 must equal it; a check that passed with nothing
// to offer clears it, a failed one leaves it) and downloads what that
// offer names. It refuses while an engine runs, both before the download
// and again just before the installer starts, and while another install
// is under way. Once the installer has accepted the package, the program
// ends through the shell's own exit 0.8 s later; until then it runs on.
//
// Thread rules: check_update and install_update run on workers; the last
// offer is kept under its own lock, held only to copy it; the progress
// counter is an atomic the commands share with the page's poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "json/command.h"

namespace vade::update {

struct UpdateContext {
  std::string version;  // the running version text
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  // True while a broadcast engine (on air or recording only) is present.
  std::function<bool()> engine_running;
  // Ends the program the way the shell ends it on purpose, exit code 0.
  std::function<void()> end_program;
};

inline constexpr std::string_view kStopFirstText = "Stop the broadcast first, then update.";
inline constexpr std::string_view kInstallingText =
    "Installing… VORELL Vade will reopen by itself in a moment.";
inline constexpr std::string_view kNotOfferedText =
    "This update wasn't offered by the last check, so it wasn't installed.";
inline constexpr std::string_view kBusyText = "An update is already being installed.";

void register_update_commands(json::CommandRegistry& registry, UpdateContext context);

}  // namespace vade::update
