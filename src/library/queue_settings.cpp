/*
 * Turns one keyed JSON value from the page or the scheduler into a queue switch, then chooses next
 * again and saves with the waiting save.
 */
#include "library/queue_settings.h"

#include <algorithm>

namespace vade::library {

namespace {

// Only a JSON true counts: the string "true" and the number 1 give false.
bool flag_of(const json::Value& value) { return value.is_bool() && value.boolean; }

float crossfade_of(const json::Value& value) {
  if (!value.is_number()) return kDefaultCrossfade;
  // A literal beyond the double range reads as infinite and clamps like one.
  const double seconds = json::literal_to_double(value.text);
  // Example: 25 gives 20, -3 gives 0, and 2.5 stays 2.5.
  return static_cast<float>(std::clamp(seconds, 0.0, static_cast<double>(kMaxCrossfade)));
}

}  // namespace

std::optional<std::string> apply_autodj_setting(Queue& queue, std::string_view key,
                                                const json::Value& value) {
  if (key == "enabled") {
    queue.enabled = flag_of(value);
  } else if (key == "shuffle") {
    queue.shuffle = flag_of(value);
    // The played set restarts with just the current song, so a new shuffle round begins from it.
    queue.played.clear();
    if (queue.index) queue.played.insert(*queue.index);
  } else if (key == "repeat") {
    queue.repeat = flag_of(value);
  } else if (key == "crossfade") {
    queue.crossfade = crossfade_of(value);
  } else {
    return "Unknown AutoDJ setting " + std::string(key);
  }
  choose_next_index(queue);
  save_queue(queue);
  return std::nullopt;
}

}  // namespace vade::library
