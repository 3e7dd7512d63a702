// The AutoDJ switches kept in the queue: on/off, shuffle, repeat and the
// crossfade, as the page and the scheduler set them by key.
//
// Runs with the AutoDJ lock held by the caller, like every queue operation
// (queue.h); touches nothing but the queue and its file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "library/queue.h"

namespace vade::library {

inline constexpr float kMaxCrossfade = 20.0f;  // s, as set from the page

// Sets one switch from a JSON value: "enabled", "shuffle" and "repeat" take
// a boolean (anything else is false); "crossfade" takes a number, 5 s when
// the value is not one, clamped to 0..20 s. A change of shuffle starts the
// played set again from the current song. Then next is chosen again and
// the queue saved. Any other key changes nothing and gives
// "Unknown AutoDJ setting <key>".
std::optional<std::string> apply_autodj_setting(Queue& queue, std::string_view key,
                                                const json::Value& value);

}  // namespace vade::library
