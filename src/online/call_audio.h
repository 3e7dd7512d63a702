// The caller's sound between the page and the mixer's caller line.
//
// call_audio_in takes a raw audio body (sample rate as u32 little-endian,
// then mono f32 little-endian samples) and queues it on the caller line
// while the line is open; call_audio_out hands the page what the caller
// should hear, drained from the line's return feed, as a body of the same
// form at the engine rate; call_set opens, switches and closes the line
// (set_caller_audio).
//
// Lock rules: each command takes the mixer's caller lock once, for a short
// copy, and nothing else; bodies are decoded and encoded outside it. They
// run on the event-loop thread; the mixer thread takes the same lock once
// per block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audio/mixer/mixer.h"
#include "json/command.h"

namespace vade::online {

// What the caller commands need from the program. Without a mixer (before
// setup) they read their arguments, then answer "Not available yet.".
struct CallAudioContext {
  std::shared_ptr<audio::Mixer> mixer;
};

// Below this rate the caller's sound is thrown away.
inline constexpr std::uint32_t kLowestCallerRate = 8000;

// Bodies shorter than the rate and one sample change nothing; 1 to 3
// trailing bytes are ignored, non-finite samples become silence.
void call_audio_in(audio::Mixer& mixer, std::string_view body);
// The engine rate, then every sample of the return feed, oldest first.
std::string call_audio_out(audio::Mixer& mixer);

void register_call_audio_commands(json::CommandRegistry& registry, CallAudioContext context);

}  // namespace vade::online
