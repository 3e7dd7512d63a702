// The status of one stream output, as its sender keeps it; the status
// answers write it through its fields (json/record.h).
//
// Lock rules: a StreamStatus is shared under one lock (audio::Locked) by
// its sender (writer of everything but the counts), its listener-count
// thread (writer of the counts) and the status answer (reader of a copy).
// Each change is made whole under one hold of that lock, so a copy never
// mixes two moments: "vade" always comes with an empty message and a live
// time, any other state with no live time and no listener counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vade::broadcast {

struct StreamStatus {
  // "idle", "connecting", "reconnecting" or "vade"; empty in the empty status.
  std::string state;
  std::string message;
  std::uint64_t bytes_sent = 0;
  // Unix seconds of the moment the output went live.
  std::optional<std::uint64_t> vade_since;
  std::uint32_t reconnects = 0;
  // Unknown until the server has reported them.
  std::optional<std::uint32_t> listeners;
  std::optional<std::uint32_t> listeners_peak;
  std::optional<std::uint32_t> listeners_max;

  bool operator==(const StreamStatus&) const = default;

  static constexpr std::string_view json_name = "StreamStatus";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("state", self.state);
    f("message", self.message);
    f("bytes_sent", self.bytes_sent);
    f("vade_since", self.vade_since);
    f("reconnects", self.reconnects);
    f("listeners", self.listeners);
    f("listeners_peak", self.listeners_peak);
    f("listeners_max", self.listeners_max);
  }
};

}  // namespace vade::broadcast
