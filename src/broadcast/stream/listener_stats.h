// Listener counts of one stream output, read from the streaming server's
// public statistics pages (Shoutcast "7.html", the Shoutcast version 2 JSON
// statistics, Icecast "status-json.xsl") over HTTP/1.0 on the configured
// port.
//
// Thread rules: listener_poll_thread runs detached and is never joined. It
// polls 3 s after it starts, then every 10 s while the output is live, and
// ends within 200 ms of `stop` (a poll under way finishes first: at most
// 10 s to connect and 6 s per read). It takes only its output's status
// lock, briefly, to read the state and to write the three counts; every
// failure of a poll is silent and leaves the counts as they were. A poll's
// counts are written only while the live connection it began under is
// still live, so a count never outlives its connection (the sender clears
// them when the output goes down).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broadcast/stream/output_threads.h"
#include "broadcast/stream/server_connection.h"
#include "json/value.h"
#include "settings/settings.h"

namespace vade::broadcast {

struct ListenerCounts {
  std::uint32_t listeners = 0;
  std::optional<std::uint32_t> peak;
  std::optional<std::uint32_t> max;

  bool operator==(const ListenerCounts&) const = default;
};

// The page's body (after the header section) when its status line holds
// " 200"; else the status line (as reply_excerpt gives it), or the
// connection's failure text. Reads at
// most 512 KiB, 6 s per read.
Result<std::string> fetch_stats_page(const settings::ServerSettings& server,
                                     std::string_view path);

// The counts of a Shoutcast "7.html" page: "current,?,peak,max,..." inside
// its body; nothing when the first field is not a count.
std::optional<ListenerCounts> parse_7html(std::string_view page);

// A count as the Shoutcast version 2 statistics give it: a non-negative
// integer number, or a text of decimal digits with at most one leading "+".
std::optional<std::uint32_t> parse_shoutcast2_count(const json::Value& value);

// The counts of a Shoutcast version 2 JSON statistics page; nothing when it
// is not JSON or its current count is missing or refused.
std::optional<ListenerCounts> parse_shoutcast2_stats(std::string_view body);

// The counts of the source mounted at `mount` in an Icecast status-json
// page (the only source when none matches); no maximum.
std::optional<ListenerCounts> parse_icecast_stats(std::string_view body, std::string_view mount);

// One poll by the server type; nothing when it failed.
std::optional<ListenerCounts> read_listener_counts(const settings::ServerSettings& server);

// The thread body.
void listener_poll_thread(settings::ServerSettings server, SharedStreamStatus status,
                          StopFlag stop);

}  // namespace vade::broadcast
