// The status of one stream output, as its sender keeps it, and its JSON
// form in the status answers.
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

#include "json/writer.h"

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
};

// Adds the member "stream": {...} to the object being written.
void write_stream_status_json(json::Writer& w, const StreamStatus& s);

}  // namespace vade::broadcast
