/*
 * Fills a broadcast context from the app state: the engine's address, the Mixer, the data folder,
 * and hooks that run input-capture work on that state.
 */
#include "shell/broadcast_context.h"

#include "shell/input_sync.h"

namespace vade::shell {

broadcast::BroadcastContext broadcast_context(AppState& state) {
  broadcast::BroadcastContext context;
  context.engine = &state.engine;
  context.mixer = state.mixer;
  context.data_dir = state.data_dir;
  // The hooks keep only this pointer, so the state must outlive the returned context.
  AppState* s = &state;
  context.release_input_capture = [s] { release_input_capture(*s); };
  context.sync_input_capture = [s] { sync_input_capture(*s); };
  context.sync_input_task = [s] { sync_input_capture(*s); };
  return context;
}

}  // namespace vade::shell
