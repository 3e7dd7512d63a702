// The relay's stream client: a link (http:// over our own sockets, https://
// through the program's HTTP client) opened as a byte stream, following
// redirects and playlist links, and IcyReader, which takes the in-band
// stream titles out of the body.
//
// Outside text never shapes a request: the host loses its control
// characters, spaces and control characters in the path are percent-
// encoded, a reply's header section is read up to 64 KiB only, and
// redirects lead to http and https links only. Four redirects or playlist
// hops succeed, the fifth fails ("Too many redirects"); redirects the HTTP
// client followed by itself count too.
//
// Text a server sends never reaches the DJ with control characters in it:
// stream titles lose them.
//
// Thread rules: no shared state but the TitleCell, which has its own lock.
// A RelayStream's reader belongs to the one thread that reads it; reads
// block that thread up to the 20 s read time-out (which restarts with every
// byte), and end within a second once `stop` turns true, over http, https
// and HLS alike. A playlist body is read within a minute altogether.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/decoder.h"
#include "platform/mutex.h"

namespace vade::broadcast {

// Where a relay link points.
struct RelayAddress {
  bool https = false;
  // As the link writes it (an IPv6 literal keeps its brackets), without
  // control characters.
  std::string host;
  std::uint16_t port = 80;
  // From the first "/" after the host, query included; "/" when none.
  std::string path;
};

// Reads the link up to its first "#", trimmed; or the failure text.
std::variant<RelayAddress, std::string> parse_relay_address(std::string_view link);

// The plain-HTTP request for `address`, byte for byte.
std::string relay_request(const RelayAddress& address);

// The decoder hint: "aac", "ogg" or "mp3", from the content type and the
// end of the link without its "#" part.
std::string relay_decoder_hint(std::string_view content_type, std::string_view link);

struct RelayStream {
  // As sent ("" when absent); "audio/mpeg" or "audio/aac" for HLS.
  std::string content_type;
  std::unique_ptr<platform::ByteSource> reader;
  // Body bytes between two metadata blocks; 0 = none.
  std::uint64_t metaint = 0;
};

// Hop count at which a link is refused with "Too many redirects".
inline constexpr unsigned kRelayHopLimit = 5;

// Opens `link` after `hops` redirects or playlist hops; the stream, or the
// failure text the relay shows. `stop` (may be null) cuts the opening, the
// body's reads and an HLS reader's fetches and waits short.
std::variant<RelayStream, std::string> open_relay_stream(std::string_view link, unsigned hops,
                                                         const std::atomic<bool>* stop = nullptr);

// The current stream title of one relay connection, written by its
// IcyReader and read by the relay's thread.
class TitleCell {
 public:
  std::string get() const {
    platform::MutexLock lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    platform::MutexLock lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable platform::Mutex mutex_;
  std::string text_ GUARDED_BY(mutex_);
};

// The title a metadata block's text names (after "StreamTitle='", up to
// the first "';", else to the last "'"), without control characters and
// trimmed; none when it names none or an empty one.
std::optional<std::string> icy_stream_title(std::string_view text);

// A stream body without its metadata blocks: every `metaint` body bytes
// come one length byte L and L × 16 bytes of metadata, whose title goes to
// the cell. Cannot seek. Errors and the end of `inner` pass through.
class IcyReader final : public platform::ByteSource {
 public:
  IcyReader(std::unique_ptr<platform::ByteSource> inner, std::shared_ptr<TitleCell> title,
            std::uint64_t metaint)
      : inner_(std::move(inner)), title_(std::move(title)), metaint_(metaint), remaining_(metaint) {}

  long read(std::uint8_t* buf, std::size_t n) override;

 private:
  // Reads exactly `n` bytes; 0 when they all came, else the end (0 read)
  // as -EPIPE or the inner error.
  long read_exactly(std::uint8_t* buf, std::size_t n);

  std::unique_ptr<platform::ByteSource> inner_;
  std::shared_ptr<TitleCell> title_;
  std::uint64_t metaint_;
  std::uint64_t remaining_;
};

}  // namespace vade::broadcast
