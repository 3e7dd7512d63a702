// The jingle pad: its stored contents and the jingle player.
#pragma once

#include <string>

#include "audio/commands.h"
#include "json/value.h"

namespace vade::audio {

Answer jingles_get(const AudioContext& state);
Answer jingles_save(const AudioContext& state, const json::Value& data);
// Runs as an asynchronous task: opens the file on the calling worker.
Answer jingle_play(const AudioContext& state, const std::string& path);
Answer jingle_stop(const AudioContext& state);

}  // namespace vade::audio
