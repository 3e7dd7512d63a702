/*
 * Turns the audio server's source list into the keyed capture devices the page offers, and fetches
 * that list on a short-lived connection with one-second limits.
 */
#include "audio/capture/input_devices.h"

#include <chrono>
#include <memory>
#include <utility>

namespace vade::audio {

namespace {

// The list is read on the event-loop thread, so a stuck server must not hold
// it for long.
constexpr std::chrono::milliseconds kConnectTimeout{1000};
constexpr std::chrono::milliseconds kRequestTimeout{1000};

}  // namespace

// A source named mic gives "in:mic"; an empty name gives no key, and such a source is left out of
// the list.
std::optional<std::string> input_device_key(std::string_view source_name) {
  if (source_name.empty()) return std::nullopt;
  return "in:" + std::string(source_name);
}

InputDeviceList input_device_list(const platform::PulseSourceList& sources) {
  InputDeviceList list;
  list.default_key = input_device_key(sources.default_source);
  for (const platform::PulseSource& source : sources.sources) {
    // The default key above is set before this filter, so it can still name a skipped monitor.
    if (source.is_monitor) continue;
    auto key = input_device_key(source.name);
    if (!key) continue;
    list.devices.push_back(InputDeviceInfo{std::move(*key), source.description});
  }
  return list;
}

InputDeviceList list_input_devices() {
  auto connection =
      platform::PulseConnection::connect("VORELL Vade", "vorell-inputs", kConnectTimeout);
  // A failed connection or list request both give an empty list with no default key.
  if (!connection) return {};
  const auto sources = connection->list_sources(kRequestTimeout);
  if (!sources) return {};
  return input_device_list(*sources);
}

}  // namespace vade::audio
