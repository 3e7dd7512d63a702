// The DJ's mixer controls and the one status answer the page polls.
#pragma once

#include <string>

#include "audio/commands.h"

namespace vade::audio {

Answer mixer_set(const AudioContext& state, const std::string& key, float value);
Answer mixer_status(const AudioContext& state);

}  // namespace vade::audio
