// The setup step: everything the program needs before it answers its first
// command.
#pragma once

#include "shell/app_state.h"

namespace vade::shell {

// Links the track opener to the library's accepted fixes, finds the data
// folder, builds the Mixer and starts the vorell-mixer thread, brings back
// the saved state (restore.h) and hands the queue and the relay starter to
// the AutoDJ, registers the AppState and starts the scheduler on its
// vorell-schedule thread. Missing or bad files and a missing output
// device fall back to defaults; a mixer thread that cannot start is a
// fatal stop, a scheduler thread that cannot start is left out. Runs once,
// on the main thread, before the event loop.
AppState& setup_app();

}  // namespace vade::shell
