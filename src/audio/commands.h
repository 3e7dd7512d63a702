// The audio engine's page commands: the decks, the mixer controls and
// status, the master EQ, the processor, the EQ presets and the jingle pad.
//
// register_audio_commands binds them to the program's command table; each
// reads its arguments in the page's order and then works on the mixer of
// the context. Mixer state is reached through the mixer's own locks, one
// at a time; deck_load, deck_waveform and jingle_play open files on the
// worker that runs them, never under a mixer lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "audio/mixer/mixer.h"
#include "json/command.h"

namespace vade::audio {

using json::Answer;

// What the audio commands work on. A context without a mixer stands for
// the program before its setup: each command still reads its arguments,
// then answers "Not available yet.".
struct AudioContext {
  std::shared_ptr<Mixer> mixer;
  std::filesystem::path data_dir;
  // Keeps a file's measured length in the music library, which the audio
  // engine does not own; may be empty.
  std::function<void(const std::string& path, double seconds)> store_duration;
};

void register_audio_commands(json::CommandRegistry& registry, AudioContext context);

}  // namespace vade::audio
