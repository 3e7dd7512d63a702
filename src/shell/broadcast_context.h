// What the broadcast engine's users need from the program: the engine
// slot, the Mixer, the data folder and the stand-alone capture's hooks.
// The engine commands and the scheduler's go-live and stop share it, so
// both follow the same one-engine and input-capture rules.
//
// Lock rules: none taken here; the hooks take the input_capture lock (and,
// to sync, the video and engine locks one at a time) when called.
#pragma once

#include "broadcast/engine_commands.h"
#include "shell/app_state.h"

namespace vade::shell {

// The hooks run on the calling thread (an engine command's worker or the
// scheduler thread), which waits for them.
broadcast::BroadcastContext broadcast_context(AppState& state);

}  // namespace vade::shell
