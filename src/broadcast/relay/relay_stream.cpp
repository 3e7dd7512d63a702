/*
 * Opens a relay link as one byte stream of audio: the link is parsed, asked for over a plain
 * socket (http) or the HTTP client (https), and any 3xx answer or plain playlist is followed by
 * calling open_relay_stream again with one more hop, up to kRelayHopLimit. A 200 answer whose type
 * or link ending marks a playlist is read whole, then handed to open_hls when it holds HLS tags,
 * or searched for its first web link otherwise. Any other 200 answer's body becomes the stream
 * itself, with its icy-metaint so that IcyReader can take the in-band title blocks out of the
 * audio.
 */
#include "broadcast/relay/relay_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "broadcast/relay/hls_reader.h"
#include "broadcast/relay/relay_playlists.h"
#include "broadcast/stream/server_connection.h"
#include "platform/http_client.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::broadcast {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest wait for the next bytes of any one read before it fails with ETIMEDOUT.
constexpr milliseconds kReadTimeout{20'000};
// How often a blocked read looks at the stop flag.
constexpr milliseconds kStopPoll{100};
constexpr std::size_t kReadBuffer = 8192;
// Status line and header lines together.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A playlist body is cut at this many bytes without failing; what lies beyond is never seen.
constexpr std::size_t kPlaylistLimit = 256'000;

using Headers = std::vector<std::pair<std::string, std::string>>;
using Opened = std::variant<RelayStream, std::string>;

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The link up to its first "#", trimmed.
std::string_view without_fragment(std::string_view link) {
  return platform::trim(link.substr(0, link.find('#')));
}

// A port as the link writes it: digits with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars for an unsigned type takes no sign, so "-1" fails there; "8000" gives 8000 and
  // "70000" none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An unsigned number, whole text only.
std::optional<std::uint64_t> whole_unsigned(std::string_view text) {
  // No sign is taken, and a number past 2^64-1 makes from_chars report out of range, which gives
  // none.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Spaces and control characters as "%XX"; the rest as written.
std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes of 0x80 and up pass unchanged; for example "a b" becomes "a%20b" and a tab becomes
    // "%09".
    if (b <= 0x20 || b == 0x7F) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Compares names exactly, so callers pass lower-case names, as Answer stores them; of repeated
// headers the first wins.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Whether a redirect target carries a scheme of its own ("ftp:", "http:");
// one without is relative to the link that was asked for.
bool has_scheme(std::string_view link) {
  if (link.empty() || !std::isalpha(static_cast<unsigned char>(link.front()))) return false;
  for (char c : link) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// An answer's body, whose remaining bytes can be given an overall deadline
// (a playlist's, which the read time-out alone would let drip forever).
class Body : public platform::ByteSource {
 public:
  virtual void finish_by(Clock::time_point deadline) = 0;
};

// The body of a plain-HTTP answer over our own socket: the bytes the header
// reading already took come first.
class SocketBody final : public Body {
 public:
  SocketBody(Connection connection, const std::atomic<bool>* stop)
      : connection_(std::move(connection)), stop_(stop), buffer_(kReadBuffer) {}

  long read(std::uint8_t* buf, std::size_t n) override {
    // A zero-byte request answers 0 without touching the socket or the buffer.
    if (n == 0) return 0;
    // Only an empty buffer is refilled, so bytes left over from header reading are handed out
    // first.
    if (at_ == held_) {
      const long got = fill();
      if (got <= 0) return got;
    }
    const std::size_t take = std::min(n, held_ - at_);
    std::memcpy(buf, buffer_.data() + at_, take);
    at_ += take;
    return static_cast<long>(take);
  }

  void finish_by(Clock::time_point deadline) override { finish_by_ = deadline; }

  enum class Line { ok, end, too_long, failed };

  // The next line up to its line feed (the end of the body ends it too),
  // CR LF included, counted against `budget`. `error` holds the errno of a
  // failed read.
  Line read_line(std::string& line, std::size_t& budget, int& error) {
    // The budget is shared by the status line and all header lines, so 64 KiB of headers in total
    // ends the answer as too long whatever the line lengths.
    line.clear();
    for (;;) {
      if (at_ == held_) {
        const long got = fill();
        // A body that ends mid-line still answers its partial line as ok; only a body that ends
        // with nothing gathered answers end.
        if (got == 0) return line.empty() ? Line::end : Line::ok;
        if (got < 0) {
          error = static_cast<int>(-got);
          return Line::failed;
        }
      }
      const auto start = buffer_.begin() + static_cast<long>(at_);
      const auto stop = buffer_.begin() + static_cast<long>(held_);
      const auto lf = std::find(start, stop, '\n');
      const bool whole = lf != stop;
      const std::size_t take = static_cast<std::size_t>((whole ? lf + 1 : stop) - start);
      // The check is made before appending, so a piece that would overrun the budget leaves it and
      // at_ unchanged.
      if (take > budget) return Line::too_long;
      budget -= take;
      line.append(reinterpret_cast<const char*>(&*start), take);
      at_ += take;
      if (whole) return Line::ok;
    }
  }

 private:
  // Reads what the socket has into the empty buffer, waiting up to the read
  // time-out; the count, 0 at the end, or a negative errno value.
  long fill() {
    at_ = held_ = 0;
    // The overall deadline from finish_by can only shorten the 20 s wait, never lengthen it.
    const Clock::time_point deadline = std::min(Clock::now() + kReadTimeout, finish_by_);
    for (;;) {
      if (stop_ != nullptr && stop_->load()) return -ECANCELED;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return -ETIMEDOUT;
      pollfd p{connection_.fd(), POLLIN, 0};
      // Each poll waits at most 100 ms, so the stop flag is seen within that time even when the
      // server sends nothing.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kStopPoll).count()));
      // EINTR falls through to the continue below and the poll is simply tried again.
      if (ready < 0 && errno != EINTR) return -errno;
      if (ready <= 0) continue;
      const ssize_t got = ::recv(connection_.fd(), buffer_.data(), buffer_.size(), 0);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -errno;
      }
      // recv answering 0 means the peer closed; that 0 reaches callers as the end of the body.
      held_ = static_cast<std::size_t>(got);
      return got;
    }
  }

  Connection connection_;
  const std::atomic<bool>* stop_;
  // No overall deadline until finish_by sets one.
  Clock::time_point finish_by_ = Clock::time_point::max();
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t held_ = 0;
};

// The body of an https answer, from the HTTP client.
class HttpsBody final : public Body {
 public:
  explicit HttpsBody(std::unique_ptr<platform::HttpStream> stream) : stream_(std::move(stream)) {}
  long read(std::uint8_t* buf, std::size_t n) override { return stream_->read(buf, n); }
  void finish_by(Clock::time_point deadline) override { stream_->finish_by(deadline); }

 private:
  std::unique_ptr<platform::HttpStream> stream_;
};

// What either client read of an answer.
struct Answer {
  long status = 0;
  // Values are trimmed by ask_plain and passed as the client gave them by ask_https.
  Headers headers;  // names in lower case
  std::unique_ptr<Body> body;
  // Where the answer came from, for relative links.
  std::string url;
};

std::variant<Answer, std::string> ask_plain(std::string_view link, const RelayAddress& address,
                                            const std::atomic<bool>* stop) {
  std::variant<Connection, ConnectFailure> connected = connect_host(address.host, address.port);
  if (auto* failure = std::get_if<ConnectFailure>(&connected)) {
    // Whether the name resolved decides which of the two texts is shown.
    return std::string(failure->resolved ? "Can't connect to that server" : "Can't find that server");
  }
  Connection connection = std::move(std::get<Connection>(connected));
  connection.set_read_timeout(kReadTimeout);
  // send_all answers a failure text when sending fails, none when all was sent.
  if (auto failed = connection.send_all(relay_request(address))) return *failed;

  auto body = std::make_unique<SocketBody>(std::move(connection), stop);
  std::size_t budget = kHeaderLimit;
  std::string line;
  int error = 0;
  // The first line must be the status line; an empty answer and a read failure both count as no
  // answer.
  switch (body->read_line(line, budget, error)) {
    case SocketBody::Line::ok:
      break;
    case SocketBody::Line::too_long:
      return std::string("That link is not a stream");
    case SocketBody::Line::end:
    case SocketBody::Line::failed:
      return std::string("No answer from that server");
  }

  // The second word is the status, so a status line that begins with ICY
  // is as good as one that begins with HTTP/1.x.
  Answer answer;
  {
    // The second whitespace-separated word is the status: "ICY 200 OK" gives 200 and "HTTP/1.0 302
    // Found" gives 302; a missing or non-numeric word refuses the link.
    const std::string status_line = platform::lossy_utf8(line);
    std::size_t at = status_line.find_first_not_of(" \t\r\n");
    at = status_line.find_first_of(" \t\r\n", at);
    at = status_line.find_first_not_of(" \t\r\n", at);
    const std::size_t end = status_line.find_first_of(" \t\r\n", at);
    const std::string_view word =
        at == std::string::npos ? std::string_view{}
                                : std::string_view(status_line).substr(at, end == std::string::npos ? end : end - at);
    const std::optional<std::uint64_t> status = whole_unsigned(word);
    if (!status || *status > 65535) return std::string("That link is not a stream");
    answer.status = static_cast<long>(*status);
  }

  for (;;) {
    switch (body->read_line(line, budget, error)) {
      case SocketBody::Line::ok:
        break;
      case SocketBody::Line::end:
        // A body that ends inside the headers is taken as their end: the cleared line trims to
        // empty and breaks the loop.
        line.clear();
        break;
      case SocketBody::Line::too_long:
        return std::string("That link is not a stream");
      case SocketBody::Line::failed:
        return platform::os_error_text(error);
    }
    const std::string text = platform::lossy_utf8(line);
    const std::string_view trimmed = platform::trim(text);
    if (trimmed.empty()) break;
    const std::size_t colon = text.find(':');
    // Header lines without a colon are passed over rather than refused.
    if (colon == std::string::npos) continue;
    answer.headers.emplace_back(platform::lower_ascii(platform::trim(std::string_view(text).substr(0, colon))),
                                std::string(platform::trim(std::string_view(text).substr(colon + 1))));
  }
  // The socket body now stands just past the blank line, so its next bytes are the answer's body.
  answer.body = std::move(body);
  answer.url = std::string(link);
  return answer;
}

std::variant<Answer, std::string> ask_https(std::string_view link, unsigned hops,
                                            const std::atomic<bool>* stop) {
  platform::HttpRequest request;
  request.url = std::string(link);
  request.stop = stop;
  request.headers.emplace_back("Icy-MetaData", "1");
  request.connect_timeout = milliseconds(10'000);
  request.read_timeout = kReadTimeout;
  // The client's own redirects count as hops: it may follow as many as
  // are left, and answers the next one as it came when none are.
  request.max_redirects = static_cast<long>(kRelayHopLimit - 1 - hops);
  auto opened = platform::http_open_stream(request);
  if (auto* failure = std::get_if<platform::HttpFailure>(&opened)) {
    return std::string(failure->too_many_redirects ? "Too many redirects" : "Can't reach that stream");
  }
  std::unique_ptr<platform::HttpStream> stream = std::move(std::get<std::unique_ptr<platform::HttpStream>>(opened));
  const platform::HttpHead& head = stream->head();
  Answer answer;
  answer.status = head.status;
  for (const auto& [name, value] : head.headers) answer.headers.emplace_back(platform::lower_ascii(name), value);
  // The client's final URL, after the redirects it followed, is what relative links in the body
  // resolve against.
  answer.url = head.final_url.empty() ? std::string(link) : head.final_url;
  answer.body = std::make_unique<HttpsBody>(std::move(stream));
  return answer;
}

// At most kPlaylistLimit bytes of a playlist body, read within the fetch
// limit; none when a read fails or runs over it.
std::optional<std::string> read_playlist_body(Body& body) {
  // The deadline covers every remaining read, so a server sending a byte at a time cannot hold the
  // fetch open past hls::kFetchTotal.
  body.finish_by(Clock::now() + hls::kFetchTotal);
  std::string text(kPlaylistLimit, '\0');
  std::size_t have = 0;
  // Stops when the buffer is full as well as at the end, so a longer body is cut at
  // kPlaylistLimit.
  while (have < text.size()) {
    const long got = body.read(reinterpret_cast<std::uint8_t*>(text.data() + have), text.size() - have);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  return platform::lossy_utf8(text);
}

}  // namespace

std::variant<RelayAddress, std::string> parse_relay_address(std::string_view link) {
  link = without_fragment(link);
  RelayAddress address;
  std::string_view rest;
  if (link.starts_with("https://")) {
    address.https = true;
    // A port written in the link replaces this default below.
    address.port = 443;
    rest = link.substr(8);
  } else if (link.starts_with("http://")) {
    rest = link.substr(7);
  } else {
    return std::string("The link must start with http:// or https://");
  }

  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  address.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  std::string_view host = authority;
  const std::size_t colon = authority.rfind(':');
  // A ":" inside a bracketed IPv6 literal is not the port's.
  const bool in_brackets = authority.find(']') != std::string_view::npos &&
                           (colon == 0 || colon == std::string_view::npos || authority[colon - 1] != ']');
  if (colon != std::string_view::npos && !in_brackets) {
    const std::optional<std::uint16_t> port = parse_port(authority.substr(colon + 1));
    if (!port) return std::string("Bad port in the link");
    address.port = *port;
    host = authority.substr(0, colon);
  }
  address.host = request_field(host);
  if (address.host.empty()) return std::string("The link has no server name");
  return address;
}

std::string relay_request(const RelayAddress& address) {
  // Icy-MetaData: 1 asks the server for in-band title blocks, which IcyReader takes out again;
  // HTTP/1.0 with Connection: close lets the body run until the socket closes.
  return "GET " + encode_path(address.path) + " HTTP/1.0\r\n" + "Host: " + request_field(address.host) +
         "\r\n"
         "User-Agent: VORELL-Vade\r\n"
         "Icy-MetaData: 1\r\n"
         "Accept: */*\r\n"
         "Connection: close\r\n"
         "\r\n";
}

std::string relay_decoder_hint(std::string_view content_type, std::string_view link) {
  const std::string type = platform::lower_ascii(content_type);
  const std::string_view bare = without_fragment(link);
  // The AAC test comes first, so "audio/aacp" gives "aac", "application/ogg" gives "ogg" and
  // "audio/mpeg" or no type at all gives "mp3".
  if (type.find("aac") != std::string::npos || type.find("mp4") != std::string::npos ||
      ends_with(bare, ".aac")) {
    return "aac";
  }
  if (type.find("ogg") != std::string::npos || type.find("opus") != std::string::npos ||
      ends_with(bare, ".ogg")) {
    return "ogg";
  }
  return "mp3";
}

std::variant<RelayStream, std::string> open_relay_stream(std::string_view link_text, unsigned hops,
                                                         const std::atomic<bool>* stop) {
  // Checked before any connect, so each redirect and playlist hop costs one of kRelayHopLimit
  // tries.
  if (hops >= kRelayHopLimit) return std::string("Too many redirects");
  const std::string link(without_fragment(link_text));
  std::variant<RelayAddress, std::string> parsed = parse_relay_address(link);
  if (auto* failure = std::get_if<std::string>(&parsed)) return *failure;
  const RelayAddress& address = std::get<RelayAddress>(parsed);

  std::variant<Answer, std::string> asked = address.https ? ask_https(link, hops, stop) : ask_plain(link, address, stop);
  if (auto* failure = std::get_if<std::string>(&asked)) return *failure;
  Answer& answer = std::get<Answer>(asked);

  if (answer.status >= 300 && answer.status <= 399) {
    const std::string* location = find_header(answer.headers, "location");
    if (location == nullptr || location->empty()) {
      return std::string("The server moved the stream without saying where");
    }
    // A target with another scheme is opened as it is, and refused there.
    const std::string next = has_scheme(*location) ? *location : resolve_link(answer.url, *location);
    // The answer's connection is let go before the next hop opens its own.
    answer.body.reset();
    return open_relay_stream(next, hops + 1, stop);
  }
  if (answer.status != 200) return "The server answered " + std::to_string(answer.status);

  const std::string* type_header = find_header(answer.headers, "content-type");
  std::string content_type = type_header != nullptr ? *type_header : std::string();
  const std::string type = platform::lower_ascii(content_type);
  const std::string lower_link = platform::lower_ascii(link);
  // The lower-cased link is matched with its query left on, so only a link that ends in the
  // extension counts.
  const bool playlist = type.find("mpegurl") != std::string::npos || type.find("scpls") != std::string::npos ||
                        ends_with(lower_link, ".pls") || ends_with(lower_link, ".m3u") ||
                        ends_with(lower_link, ".m3u8");
  if (!playlist) {
    RelayStream stream;
    stream.content_type = std::move(content_type);
    stream.reader = std::move(answer.body);
    if (const std::string* metaint = find_header(answer.headers, "icy-metaint")) {
      // A missing or unreadable icy-metaint leaves metaint 0, which makes IcyReader pass every
      // byte through.
      stream.metaint = whole_unsigned(*metaint).value_or(0);
    }
    return stream;
  }

  std::optional<std::string> text = read_playlist_body(*answer.body);
  answer.body.reset();
  if (!text) return std::string("Can't read that playlist link");
  // Either tag marks an HLS playlist (media or master); a text with neither is read as a PLS or
  // plain M3U.
  if (text->find("#EXTINF") != std::string::npos || text->find("#EXT-X-STREAM-INF") != std::string::npos) {
    auto hls = open_hls(answer.url, *text, stop);
    if (auto* failure = std::get_if<std::string>(&hls)) return *failure;
    auto reader = std::move(std::get<std::unique_ptr<HlsReader>>(hls));
    RelayStream stream;
    stream.content_type = reader->kind() == "mp3" ? "audio/mpeg" : "audio/aac";
    stream.reader = std::move(reader);
    return stream;
  }
  std::optional<std::string> next = read_playlist_link(*text);
  if (!next) return std::string("That playlist link has no stream in it");
  // The link from a plain playlist is opened as one more hop, so playlists pointing at playlists
  // end at the hop limit.
  return open_relay_stream(*next, hops + 1, stop);
}

std::optional<std::string> icy_stream_title(std::string_view text) {
  static constexpr std::string_view kKey = "StreamTitle='";
  const std::size_t key = text.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(key + kKey.size());
  std::size_t end = after.find("';");
  // Without a closing "';" the last quote ends the title, so "StreamTitle='Song'" still gives
  // "Song".
  if (end == std::string_view::npos) end = after.rfind('\'');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string clean = platform::without_controls(after.substr(0, end));
  const std::string_view title = platform::trim(clean);
  // A blank title gives none, so the title already shown is kept.
  if (title.empty()) return std::nullopt;
  return std::string(title);
}

long IcyReader::read_exactly(std::uint8_t* buf, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    const long got = inner_->read(buf + have, n - have);
    // Answers 0 only when all n bytes came; an early end becomes -EPIPE, which callers turn back
    // into an end of stream.
    if (got <= 0) return got == 0 ? -EPIPE : got;
    have += static_cast<std::size_t>(got);
  }
  return 0;
}

long IcyReader::read(std::uint8_t* buf, std::size_t n) {
  // Without a metadata interval the stream holds no title blocks and passes through unchanged.
  if (metaint_ == 0) return inner_->read(buf, n);
  if (remaining_ == 0) {
    std::uint8_t length = 0;
    if (const long got = read_exactly(&length, 1); got < 0) return got == -EPIPE ? 0 : got;
    // The length byte counts 16-byte units: a length of 2 reads a 32-byte block, and 0 reads an
    // empty block that sets no title.
    std::string block(std::size_t{length} * 16, '\0');
    if (const long got = read_exactly(reinterpret_cast<std::uint8_t*>(block.data()), block.size()); got < 0) {
      return got == -EPIPE ? 0 : got;
    }
    if (std::optional<std::string> title = icy_stream_title(platform::lossy_utf8(block))) {
      title_->set(std::move(*title));
    }
    remaining_ = metaint_;
  }
  // Reads are clamped to the audio bytes left before the next block, so a metadata byte never
  // reaches the decoder.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  const long got = inner_->read(buf, want);
  if (got > 0) remaining_ -= static_cast<std::uint64_t>(got);
  return got;
}

}  // namespace vade::broadcast
