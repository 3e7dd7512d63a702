// The jingle pad: its stored contents and the jingle player.
#pragma once

#include <string>

#include "json/value.h"
#include "shell/app_state.h"
#include "shell/dispatcher.h"

namespace vade::shell {

Answer jingles_get(AppState& state);
Answer jingles_save(AppState& state, const json::Value& data);
// Runs as an asynchronous task: opens the file on the calling worker.
Answer jingle_play(AppState& state, const std::string& path);
Answer jingle_stop(AppState& state);

}  // namespace vade::shell
