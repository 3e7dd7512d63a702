// The media proxy: the page's media elements and HLS player fetch outside
// media through the bridge's vrelay route, and this fetches it for them
// with the program's HTTP client and answers with the same bytes.
//
// Every connection, redirect hops included, is checked on the address it
// is about to reach: loopback, unspecified, link-local, multicast and
// broadcast addresses are refused (a 502 like any unreachable link); LAN
// addresses pass. Loopback ports pass only when listed in the test
// variable VORELL_TEST_MEDIA_HOSTS ("127.0.0.1:<port>,[::1]:<port>,…").
// A range request reads at most 4 MiB, any other at most 64 MiB; an
// upstream that ignores a range starting above 0 is a 502, never bytes
// from offset 0. Playlists pass as bytes: their links come back through
// the proxy and are checked then.
//
// Bodies are not gathered: serve() answers with the upstream's head and
// first piece, and the rest is read from the answer's stream as its reader
// takes it, so a slow reader holds back the upstream, not the program's
// memory.
//
// Thread rules: serve() blocks its caller (one thread per request) until
// the head and first piece are in; a stream is read by one thread. At most
// eight transfers run at once, each holding its slot until its stream is
// destroyed; the others wait their turn. A request's stop flag ends its
// wait for a slot, its fetch and its stream within a second. The object is
// shared by every request thread and must outlive them and their streams.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_source.h"

namespace vade::video {

inline constexpr std::uint64_t kRangePiece = 4u << 20;   // 4 MiB
inline constexpr std::size_t kWholeLimit = 64u << 20;    // 64 MiB
inline constexpr std::ptrdiff_t kMaxFetchesAtOnce = 8;

struct ProxyRequest {
  std::string scheme;  // what the page put before the first "/"
  std::string rest;    // host, port, path and any "?query", as sent
  std::string range;   // the page's Range header, or empty
};

struct ProxyAnswer {
  int status = 500;
  std::string content_type;
  std::string body;
  // Besides Content-Type, in the order they are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The rest of the body after `body`, when there is more to read: within
  // the request's limit; size() is its length when the upstream gave one.
  // It ends with -ECANCELED once the request's stop flag is set.
  std::unique_ptr<platform::ByteSource> rest;
};

// The upstream range a page's Range header asks for: start, and the last
// byte, at most 4 MiB on (saturating at 2^64 - 1).
struct ProxyRange {
  std::uint64_t start = 0;
  std::uint64_t last = 0;
};
std::optional<ProxyRange> usable_range(std::string_view header);

// scheme "://" rest, with the query only when it is not empty; nullopt
// for a link the proxy does not take ("bad link").
std::optional<std::string> upstream_address(const ProxyRequest& request);

// A listed "ip:port" (IPv6 in brackets) that passes whatever its kind.
struct AllowedHost {
  std::string ip;  // numeric, as inet_ntop writes it
  std::uint16_t port = 0;
};
std::vector<AllowedHost> parse_allowed_hosts(std::string_view list);

// Whether the proxy may connect to this address.
bool address_allowed(const sockaddr& address, const std::vector<AllowedHost>& allowed);

class MediaProxy {
 public:
  // Reads VORELL_TEST_MEDIA_HOSTS once.
  MediaProxy();
  explicit MediaProxy(std::vector<AllowedHost> allowed);

  // `stop`, when given, must outlive the answer's stream.
  ProxyAnswer serve(const ProxyRequest& request, const std::atomic<bool>* stop = nullptr);

 private:
  class Slot;
  class Body;
  ProxyAnswer fetch(const ProxyRequest& request, const std::atomic<bool>* stop, Slot& slot);

  const std::vector<AllowedHost> allowed_;
  std::counting_semaphore<kMaxFetchesAtOnce> slots_{kMaxFetchesAtOnce};
};

// The error answer: the status and the text as a plain-text body.
ProxyAnswer proxy_error(int status, std::string_view text);

}  // namespace vade::video
