// The page's relay commands: relay_test checks that sound arrives from a
// station's link, relay_listen plays it for 15 seconds in the speakers only
// (the mixer's relay preview, never on air), relay_listen_stop ends that
// preview early.
//
// Lock rules: relay_listen and relay_listen_stop take only the preview
// lock of the Mixer, and hold it over no network work; the waits run on the
// command's worker before it, polling the relay every 150 ms.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/mixer/mixer.h"
#include "broadcast/relay/relay.h"
#include "json/command.h"

namespace vade::broadcast {

inline constexpr std::chrono::seconds kRelayPreviewLength{15};

// Starts a relay of `url` and waits up to 12 s for half a second of sound;
// "Works! Playing now: <title>" (or "Works! The stream is playing."), or the
// failure. The relay is stopped either way.
json::Answer relay_test(std::string_view url);

// Waits for one second of sound from a started relay; the failure text, or
// nothing. Does not stop it.
std::optional<std::string> relay_listen_wait(const Relay& relay);

// Starts a relay of `url`, waits for its sound and puts it into the preview
// for 15 s, replacing (and stopping) a relay the preview held.
json::Answer relay_listen(audio::Mixer& mixer, std::string_view url);

// Ends the preview's relay, if any, and its deadline; always null.
json::Answer relay_listen_stop(audio::Mixer& mixer);

// Binds the three commands; without a mixer the preview ones answer
// "Not available yet.".
void register_relay_commands(json::CommandRegistry& registry, std::shared_ptr<audio::Mixer> mixer);

}  // namespace vade::broadcast
