// The page's deck commands: load a file into deck A or B, play, pause,
// seek and cue it, change its pitch, volume and EQ, and draw a file's
// loudness overview (measuring its real length for the library).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/commands.h"
#include "audio/deck/deck.h"
#include "audio/mixer/mixer.h"

namespace vade::audio {

inline constexpr const char* kNoSuchDeck = "No such deck";

// Deck A (0) or deck B (1) of the mixer; null for any other index.
std::shared_ptr<platform::Locked<audio::Deck>> deck_by_index(audio::Mixer& mixer,
                                                          std::uint64_t index);

// Runs as an asynchronous task: opens the file on the calling worker.
Answer deck_load(const AudioContext& state, std::uint64_t deck, const std::string& path);
Answer deck_cmd(const AudioContext& state, std::uint64_t deck, const std::string& cmd,
                std::optional<double> value);
Answer deck_set(const AudioContext& state, std::uint64_t deck, const std::string& key,
                float value);
// Runs as an asynchronous task: decodes the whole file on the calling worker.
Answer deck_waveform(const AudioContext& state, const std::string& path);

}  // namespace vade::audio
