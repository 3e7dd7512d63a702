/*
 * Fetches a media link for the page and turns the upstream's answer into a ProxyAnswer.
 * MediaProxy::serve waits for a transfer slot, then fetch builds the upstream address and asks for
 * at most one range piece. Connections go only to addresses that address_allowed accepts, and
 * fetch checks the upstream's head before answering. The answer carries the first piece read and,
 * when more may follow, a Body that streams the rest and keeps the slot until it closes. The
 * allowed-hosts list is fixed at construction and only read afterwards.
 */
#include "video/media_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/http_client.h"
#include "platform/text.h"

namespace vade::video {
namespace {

using std::chrono::milliseconds;

constexpr const char* kBadLink = "bad link";
constexpr const char* kUnreachable = "can't reach that link";
constexpr const char* kSaidNo = "the other site said no";
constexpr const char* kStopped = "the link stopped";
// Read before the head is answered, so an upstream that breaks before its
// first byte is still a 502.
constexpr std::size_t kFirstPiece = 64 * 1024;
// How often a request waiting for a slot looks at its stop flag.
constexpr milliseconds kSlotPoll{100};

// A decimal with an optional "+", digits only, fitting 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
  // Example: " +42 " → 42; "4 2", "-1" or a number past 2^64 − 1 → none, since from_chars must
  // reach the end without overflow.
  text = platform::trim(text, platform::Blank::http);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Caps at the maximum instead of wrapping, so a start near 2^64 still gives a last byte not
  // below it.
  return a > max - b ? max : a + b;
}

// Whether a header value can go out as it is: no control characters, so
// nothing an upstream sends can break the answer's head apart.
bool clean_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is the only control byte let through; CR and LF are refused.
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// The first byte a "bytes first-last/size" Content-Range names.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  value = platform::trim(value, platform::Blank::http);
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return read_number(value.substr(0, dash));
}

bool refused_v4(const std::uint8_t* a) {
  return a[0] == 127                    // loopback
         || a[0] == 0                   // unspecified, "this network"
         || (a[0] == 169 && a[1] == 254)  // link-local, the cloud metadata address
         || a[0] >= 224;                // multicast, reserved, broadcast
}

bool refused_v6(const std::uint8_t* a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t kZero[12] = {};
  // An IPv4 address inside IPv6 (mapped, compatible, or the well-known
  // translation prefix) reaches that IPv4 address: check it as one.
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kZero, 12) == 0 ||
      std::memcmp(a, kNat64, 12) == 0) {
    return refused_v4(a + 12);
  }
  if (a[0] == 0xff) return true;                         // multicast
  // fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // link-local
  return false;
}

}  // namespace

std::optional<ProxyRange> usable_range(std::string_view header) {
  // Only tab and visible ASCII may appear; anything else makes the whole header unusable.
  for (char c : header) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7f))) return std::nullopt;
  }
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  header.remove_prefix(kUnit.size());
  const std::size_t dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The start is required, so a suffix range such as "bytes=-500" is not used.
  const std::optional<std::uint64_t> start = read_number(header.substr(0, dash));
  if (!start) return std::nullopt;
  // The range never covers more than kRangePiece bytes: an open "bytes=500-" asks for 500 through
  // 500 + kRangePiece − 1, and a stated end only lowers that last byte.
  ProxyRange range{*start, saturating_add(*start, kRangePiece - 1)};
  if (const std::optional<std::uint64_t> end = read_number(header.substr(dash + 1))) {
    range.last = std::min(*end, range.last);
  }
  return range;
}

std::optional<std::string> upstream_address(const ProxyRequest& request) {
  if (request.scheme != "http" && request.scheme != "https") return std::nullopt;
  std::string_view rest = request.rest;
  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty()) return std::nullopt;
  std::string url = request.scheme + "://" + std::string(rest);
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

std::vector<AllowedHost> parse_allowed_hosts(std::string_view list) {
  std::vector<AllowedHost> hosts;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = platform::trim(list.substr(0, comma), platform::Blank::ascii);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // The last ":" splits off the port, so bracketed IPv6 works: "[::1]:8080" → "::1" and 8080.
    // Items without a port, with an empty address, or with a port outside 1..65535 are skipped
    // silently.
    const std::size_t colon = item.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view ip = item.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    const std::optional<std::uint64_t> port = read_number(item.substr(colon + 1));
    if (ip.empty() || !port || *port == 0 || *port > 65535) continue;
    hosts.push_back({std::string(ip), static_cast<std::uint16_t>(*port)});
  }
  return hosts;
}

bool address_allowed(const sockaddr& address, const std::vector<AllowedHost>& allowed) {
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  // Starts refused, and any family other than IPv4 and IPv6 returns false outright.
  bool refused = true;
  if (address.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    refused = refused_v4(reinterpret_cast<const std::uint8_t*>(&in.sin_addr));
    port = ntohs(in.sin_port);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    refused = refused_v6(in6.sin6_addr.s6_addr);
    port = ntohs(in6.sin6_port);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  } else {
    return false;
  }
  // An address outside the refused ranges passes. A refused one passes only when an allowed entry
  // matches its port and its text as inet_ntop writes it, so "::1" can match but "0:0:0:0:0:0:0:1"
  // never does.
  if (!refused) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const AllowedHost& h) { return h.port == port && h.ip == text; });
}

ProxyAnswer proxy_error(int status, std::string_view text) {
  ProxyAnswer a;
  a.status = status;
  a.content_type = "text/plain";
  a.body = std::string(text);
  // Error bodies are plain text with nosniff and a sandbox policy, the same two headers fetch adds
  // to every answer.
  a.headers = {{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", "sandbox"}};
  return a;
}

// The list comes from VORELL_TEST_MEDIA_HOSTS; when it is unset the list is empty, so no refused
// address is let through.
MediaProxy::MediaProxy()
    : MediaProxy([] {
        const char* list = std::getenv("VORELL_TEST_MEDIA_HOSTS");
        return parse_allowed_hosts(list ? list : "");
      }()) {}

MediaProxy::MediaProxy(std::vector<AllowedHost> allowed) : allowed_(std::move(allowed)) {}

// One of the transfer slots, given back when the object goes.
class MediaProxy::Slot {
 public:
  explicit Slot(std::counting_semaphore<kMaxFetchesAtOnce>& slots) : slots_(&slots) {}
  // A moved-from Slot holds null, so each acquired slot is released once, by whichever Slot ends
  // up owning it.
  Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (slots_ != nullptr) slots_->release();
  }

 private:
  std::counting_semaphore<kMaxFetchesAtOnce>* slots_;
};

// The upstream's body after its first piece, cut at the request's limit;
// it keeps its transfer's slot until the transfer is closed.
class MediaProxy::Body final : public platform::ByteSource {
 public:
  Body(Slot slot, std::unique_ptr<platform::HttpStream> stream, std::size_t left,
       std::optional<std::uint64_t> length)
      : slot_(std::move(slot)), stream_(std::move(stream)), left_(left), length_(length) {}

  // Never reads past left_, the bytes still allowed under the request's limit, and returns 0 once
  // that runs out.
  long read(std::uint8_t* buf, std::size_t n) override {
    if (left_ == 0 || n == 0) return 0;
    const long got = stream_->read(buf, std::min(n, left_));
    if (got > 0) left_ -= static_cast<std::size_t>(got);
    return got;
  }
  std::optional<std::uint64_t> size() const override { return length_; }

 private:
  // Declared before stream_, so it is destroyed after it: the slot frees only once the upstream is
  // closed.
  Slot slot_;  // given back after the stream has closed
  std::unique_ptr<platform::HttpStream> stream_;
  std::size_t left_;
  std::optional<std::uint64_t> length_;
};

ProxyAnswer MediaProxy::serve(const ProxyRequest& request, const std::atomic<bool>* stop) {
  // A request whose page has gone stops waiting for its turn.
  while (!slots_.try_acquire_for(kSlotPoll)) {
    if (stop != nullptr && stop->load()) return proxy_error(502, kStopped);
  }
  // Made only after the acquire succeeded; when fetch moves it into a Body, this one releases
  // nothing as serve returns.
  Slot slot(slots_);
  try {
    return fetch(request, stop, slot);
  } catch (const std::exception&) {
    // Any exception from fetch becomes a plain 500, and the slot is given back.
    return proxy_error(500, "error");
  }
}

ProxyAnswer MediaProxy::fetch(const ProxyRequest& request, const std::atomic<bool>* stop,
                               Slot& slot) {
  const std::optional<std::string> url = upstream_address(request);
  if (!url) return proxy_error(400, kBadLink);
  const std::optional<ProxyRange> asked =
      request.range.empty() ? std::nullopt : usable_range(request.range);
  const bool ranged = asked.has_value();
  const ProxyRange range = asked.value_or(ProxyRange{});

  platform::HttpRequest up;
  up.url = *url;
  up.user_agent = "Mozilla/5.0 VORELL-Vade";
  up.headers.emplace_back("Accept", "*/*");
  if (ranged) {
    up.headers.emplace_back("Range", "bytes=" + std::to_string(range.start) + "-" +
                                         std::to_string(range.last));
  }
  up.connect_timeout = milliseconds(10000);
  up.read_timeout = milliseconds(25000);
  up.total_timeout = milliseconds(0);
  up.max_redirects = 5;
  up.stop = stop;
  // Every address the upstream connection would use is judged by address_allowed with this proxy's
  // list.
  up.allow_address = [this](const sockaddr& a) { return address_allowed(a, allowed_); };

  auto opened = platform::http_open_stream(up);
  if (std::holds_alternative<platform::HttpFailure>(opened)) return proxy_error(502, kUnreachable);
  std::unique_ptr<platform::HttpStream> stream =
      std::move(std::get<std::unique_ptr<platform::HttpStream>>(opened));
  const platform::HttpHead& head = stream->head();
  // An upstream error status is passed on with its own number and a short text, not with the
  // upstream's body.
  if (head.status >= 400) return proxy_error(static_cast<int>(head.status), kSaidNo);
  // A leftover 1xx and any status beyond three digits become 500.
  if (head.status < 200 || head.status > 999) return proxy_error(500, "error");

  const std::optional<std::string> content_range = head.header("content-range");
  // Bytes from the start of the file are never an answer to a range that
  // starts further on.
  if (ranged && range.start > 0) {
    const std::optional<std::uint64_t> first =
        content_range ? content_range_start(*content_range) : std::nullopt;
    // Example: asked for bytes from 1000 on, the upstream must answer 206 with a Content-Range of
    // "bytes 1000-…"; a 200 carrying the whole file is refused.
    if (head.status != 206 || !first || *first != range.start) return proxy_error(502, kUnreachable);
  }

  ProxyAnswer answer;
  answer.status = static_cast<int>(head.status);
  answer.content_type = head.header("content-type").value_or("application/octet-stream");
  if (answer.content_type.empty()) answer.content_type = "application/octet-stream";
  answer.headers = {{"Access-Control-Expose-Headers", "Content-Range, Content-Length"},
                    {"Accept-Ranges", "bytes"},
                    {"Cache-Control", "no-store"}};
  if (content_range) answer.headers.emplace_back("Content-Range", *content_range);
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Content-Security-Policy", "sandbox");
  // Every header, the upstream's Content-Range included, is checked for control bytes before
  // anything goes out.
  for (const auto& [name, value] : answer.headers) {
    if (!clean_header_value(value)) return proxy_error(500, "error");
  }
  if (!clean_header_value(answer.content_type)) return proxy_error(500, "error");

  // limit is the most body bytes this answer may carry in all, first piece and Body together.
  const std::size_t limit = ranged ? static_cast<std::size_t>(kRangePiece) : kWholeLimit;
  std::optional<std::uint64_t> length;
  if (const std::optional<std::string> given = head.header("content-length")) {
    // An unreadable Content-Length is left out; a readable one is lowered to the limit.
    if (const std::optional<std::uint64_t> n = read_number(*given)) length = std::min<std::uint64_t>(*n, limit);
  }
  // Only the first piece is read now; a read error here still gives a 502, because nothing has
  // been answered yet.
  answer.body.resize(std::min(kFirstPiece, limit));
  const long got = stream->read(reinterpret_cast<std::uint8_t*>(answer.body.data()), answer.body.size());
  if (got < 0) return proxy_error(502, kStopped);
  const auto have = static_cast<std::size_t>(got);
  answer.body.resize(have);
  // A Body follows only when the first piece got bytes and neither the limit nor the announced
  // length has been reached. Example: a 64 KiB first piece of a 100 KiB answer leaves a Body with
  // 36 KiB announced.
  if (have > 0 && have < limit && (!length || have < *length)) {
    std::optional<std::uint64_t> left;
    if (length) left = *length - have;
    // The slot moves into the Body, so it stays taken while the rest streams.
    answer.rest = std::make_unique<Body>(std::move(slot), std::move(stream), limit - have, left);
  }
  return answer;
}

}  // namespace vade::video
