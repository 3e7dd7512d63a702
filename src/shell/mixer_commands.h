// The DJ's mixer controls and the one status answer the page polls.
#pragma once

#include <string>

#include "shell/app_state.h"
#include "shell/dispatcher.h"

namespace vade::shell {

Answer mixer_set(AppState& state, const std::string& key, float value);
Answer mixer_status(AppState& state);

}  // namespace vade::shell
