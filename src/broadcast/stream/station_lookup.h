// Hosted stations and video channels looked up by the code the maker's web
// service gave the DJ: stream_lookup and tv_lookup send {"code": trimmed
// code} to "/lic/stream.php" or "/lic/tv.php" and answer the reply's
// "station" or "channel" value unchanged (null when it has none) when the
// reply's "ok" is the boolean true. Otherwise they fail with the reply's
// "error" when it is a text (without its control characters), else with
// the built-in not-found sentence; a failed exchange answers post_json's
// own sentence.
//
// Thread rules: no state and no lock; both commands run on a worker and
// wait on the network there.
#pragma once

#include <string>
#include <string_view>

#include "json/command.h"
#include "json/value.h"
#include "online/service_client.h"

namespace vade::broadcast {

struct LookupKind {
  std::string_view path;       // "/lic/stream.php"
  std::string_view key;        // "station"
  std::string_view not_found;  // "That station code was not found."
};

inline constexpr LookupKind kStationLookup{"/lic/stream.php", "station",
                                           "That station code was not found."};
inline constexpr LookupKind kChannelLookup{"/lic/tv.php", "channel",
                                           "That channel code was not found."};

// The command's answer for one exchange's outcome.
json::Answer lookup_answer(const LookupKind& kind, const online::ServiceReply& reply);

// One whole lookup against the service in force (other limits: tests).
json::Answer lookup_code(const LookupKind& kind, std::string_view code,
                         const online::PostLimits& limits = {});

void register_lookup_commands(json::CommandRegistry& registry);

}  // namespace vade::broadcast
