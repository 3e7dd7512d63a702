// The status of one stream output, as its sender keeps it, and its JSON
// form in the status answers.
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
