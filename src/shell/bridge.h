// The page bridge: a loopback HTTP server that serves the page's files and
// carries the page's command calls to the program.
//
//   GET  /<file>                   page files from the compiled table
//   POST /ipc/<name>               a command: header X-Vade-Key (the key
//                                  percent-encoded), a JSON body or
//                                  application/octet-stream raw bytes
//   POST /bridge/prefixes          (keyed) the media routes' prefixes
//   GET  /m/<token>/asset/<path>   a local file the program admitted (Range)
//   GET  /m/<token>/vrelay/<http|https>/<rest>   the media proxy
//
// Every request must name this server as its Host (127.0.0.1:<port> or
// localhost:<port>) and carry no foreign Origin; commands must carry the
// key and media routes the media token, else 403 before anything runs.
// A refused request's body is never read; its connection closes after the
// answer. The server is one event-driven thread (bridge_net.h): a command
// waiting for its answer, a slow client or an idle one holds back no other.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_source.h"
#include "platform/text.h"
#include "shell/dispatcher.h"

namespace vade::shell {

// Hands a command to the program; the default wiring posts it to the
// event-loop thread and calls dispatch_command there. Returns false when
// the name is not in the table.
using DispatchFn = std::function<bool(Request, Reply)>;

// Answers a media-proxy request on a thread of its own; while it is unset
// the route answers 503. `stop` turns true when the page's request is
// gone (its connection closed): the handler and its `rest` stop within a
// second. It outlives `rest`.
struct MediaRequest {
  std::string scheme;  // "http" or "https"
  std::string rest;    // what follows "<scheme>/"
  std::string range;   // the Range header, or empty
};
struct MediaResponse {
  int status = 503;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The rest of the body, when it is still to come: sent after `body` as
  // the client takes it, through a bounded buffer, read on the handler's
  // thread. Its size(), when known, is what follows `body`.
  std::unique_ptr<platform::ByteSource> rest;
};
using MediaFn = std::function<MediaResponse(const MediaRequest&, const std::atomic<bool>& stop)>;

struct BridgeSecrets {
  std::string key;          // 20 Z85 characters, compared in constant time
  std::string media_token;  // for the /m/ routes
};

// 16 random bytes in Z85 (20 characters). Throws std::runtime_error when
// the system's random source fails.
std::string draw_key();
// 16 random bytes as 32 lower-case hex digits: it travels in URL paths,
// where some Z85 characters ('/', '?', '#', '%') would not survive.
std::string draw_media_token();
// Z85 of a byte string whose length is a multiple of 4 (else
// std::invalid_argument).
std::string z85_encode(std::string_view bytes);
bool constant_time_equal(std::string_view a, std::string_view b);
// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
using platform::percent_encode;

class Bridge {
 public:
  // An empty key or media token is drawn here, so neither can be empty.
  Bridge(BridgeSecrets secrets, DispatchFn dispatch);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1:port and starts serving on its own thread. When the
  // port is taken (or 0), a free port is used. Returns the error text when
  // no port can be bound.
  std::optional<std::string> start(std::uint16_t port);
  void stop();
  std::uint16_t port() const;

  // http://127.0.0.1:<port>/
  std::string origin_url() const;
  // The address printed in browser mode: origin_url() + "#k=" + the
  // percent-encoded key.
  std::string browser_url() const;
  // The script that hands the key to the bridge script in window mode; it
  // is injected at document start into the main view only.
  std::string window_key_script() const;

  // Admits one local file for the asset route; returns its URL path.
  std::string admit_file(const std::filesystem::path& file);
  void set_media_handler(MediaFn fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vade::shell
