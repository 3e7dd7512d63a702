// One stream output's sender: logs in to the streaming server as a source
// (Shoutcast version 1 or 2, or Icecast), writes the MP3 blocks of its
// output queue, reconnects by itself after 2, 3, 5, 10, 15, then every 30 s,
// and keeps the output's StreamStatus up to date.
//
// Each change of the status is whole: going live sets state "vade", clears
// the message and counts the reconnect at once; losing the connection sets
// "reconnecting" with the "Connection lost (...)" message and clears the
// live time and the listener counts at once. A server that stops taking
// bytes is a lost connection 15 s after the last byte it acknowledged.
// Whenever the output goes live and the engine's title holds one, that
// title is put on the server again once audio flows.
//
// Thread rules: sender_thread runs on its own thread and is joined by the
// engine. It takes its output's status lock, briefly, for each change, and
// the title's lock only to copy it; the title update itself runs on a short
// detached thread of its own (at most three tries, ending with `stop`). It
// polls `stop` at least every 500 ms while live and every 100 ms while
// waiting to reconnect (a connection attempt under way finishes first).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "broadcast/stream/output_queue.h"
#include "broadcast/stream/output_threads.h"
#include "broadcast/stream/server_connection.h"
#include "settings/settings.h"

namespace vade::broadcast {

// The wait after a failed or lost connection, by the number of waits since
// the last live connection (later ones use the last entry).
inline constexpr std::array<int, 6> kReconnectDelaySeconds{2, 3, 5, 10, 15, 30};

// The program's name in the Icecast log-in and title update.
inline constexpr std::string_view kSourceUserAgent = "VORELL-Vade/0.8.0";

// The header block sent after a Shoutcast "OK": content type, station name,
// genre, address, public flag and the bitrate as set.
std::string icy_headers(const settings::ServerSettings& server, std::uint16_t bitrate);

// The Shoutcast password line; version 2 with stream id 2 or more adds
// ":#<id>".
std::string shoutcast_password_line(const settings::ServerSettings& server);

// The whole Icecast SOURCE request, ended by its empty line.
std::string icecast_source_request(const settings::ServerSettings& server, std::uint16_t bitrate,
                                   std::uint8_t channels);

// Connects and logs in by the server type; a connection ready for MP3
// bytes, or the failure text the status shows.
Result<Connection> log_in(const settings::ServerSettings& server, std::uint16_t bitrate,
                          std::uint8_t channels);

// The thread body; returns when `stop` is seen or the queue is closed.
void sender_thread(settings::ServerSettings server, std::uint16_t bitrate, std::uint8_t channels,
                   OutputReceiver receiver, SharedStreamStatus status, StopFlag stop,
                   SharedTitle title);

}  // namespace vade::broadcast
