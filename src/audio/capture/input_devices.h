// The capture devices offered to the page: the audio server's sources that
// are not a sink's monitor. What the PC plays is offered through the sinks
// themselves (their "out:" keys), so monitors are never listed as inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pulse.h"

namespace vade::audio {

struct InputDeviceInfo {
  std::string key;   // "in:" and the source's name
  std::string name;  // the source's description
};

struct InputDeviceList {
  std::vector<InputDeviceInfo> devices;  // in the server's order
  // The key of the server's default source; none when there is no default.
  // It may name a source that is not listed (a monitor).
  std::optional<std::string> default_key;
};

// "in:" and the source's name; none when the name is empty.
std::optional<std::string> input_device_key(std::string_view source_name);

// The capture devices of one source list.
InputDeviceList input_device_list(const platform::PulseSourceList& sources);

// Asks the audio server on a short-lived connection; an empty list when no
// server answers within a short time. Never starts a server.
InputDeviceList list_input_devices();

}  // namespace vade::audio
