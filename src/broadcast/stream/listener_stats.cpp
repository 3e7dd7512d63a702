/*
 * Reads listener counts from a streaming server's public statistics. fetch_stats_page does one
 * capped HTTP/1.0 GET, a parser per server type turns the body into counts, and
 * read_listener_counts chooses both by server type. Shoutcast version 2 tries its JSON statistics
 * first and falls back to its 7.html page. listener_poll_thread repeats this on a schedule and
 * writes the results into the shared stream status. It writes them under that status's lock, and
 * only while the connection the poll began under is still live. The parsers give nothing when the
 * current count is missing or not a 32-bit count.
 */
#include "broadcast/stream/listener_stats.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace vade::broadcast {

namespace {

using Clock = std::chrono::steady_clock;
using settings::ServerSettings;
using settings::ServerType;

constexpr std::chrono::milliseconds kStatsReadTimeout{6'000};
constexpr std::size_t kStatsPageMax = 512 * 1024;
constexpr std::chrono::seconds kFirstPoll{3};
constexpr std::chrono::seconds kPollEvery{10};
// The stop flag and the due time are checked at this step between polls.
constexpr std::chrono::milliseconds kSleep{200};
constexpr std::string_view kStatsUserAgent = "Mozilla/5.0 (VORELL Vade)";

// Decimal digits with at most one leading "+", within 32 bits.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  // from_chars refuses a leading "+", so one is stripped here and a second one fails. Trailing
  // bytes (e.g. "12 ") or values above 4294967295 give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A non-negative integer number of the JSON tree, within 32 bits.
std::optional<std::uint32_t> json_count(const json::Value* v) {
  // Only values the tree marks as integer literals are read, from their literal text.
  if (v == nullptr || !v->is_number() || !v->is_integer_literal()) return std::nullopt;
  // A negative literal gives nothing, except "-0", which counts as 0.
  if (v->text.starts_with('-')) return v->text == "-0" ? std::optional<std::uint32_t>(0) : std::nullopt;
  return parse_count(v->text);
}

std::optional<json::Value> parse_json(std::string_view body) {
  // Any std::exception from the parse means the body is not read as JSON.
  try {
    return json::parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ListenerCounts> shoutcast2_counts(const ServerSettings& server) {
  const std::string sid = std::to_string(server.sid);
  // When the JSON page fails to fetch or lacks a usable current count, the 7.html page of the same
  // sid is tried.
  if (auto page = fetch_stats_page(server, "/stats?sid=" + sid + "&json=1")) {
    if (auto counts = parse_shoutcast2_stats(*page.value)) return counts;
  }
  auto page = fetch_stats_page(server, "/7.html?sid=" + sid);
  if (!page) return std::nullopt;
  return parse_7html(*page.value);
}

}  // namespace

Result<std::string> fetch_stats_page(const ServerSettings& server, std::string_view path) {
  auto connected = tcp_connect(server.host, server.port);
  if (!connected) return Result<std::string>::fail(connected.failure);
  Connection& c = *connected.value;
  // Each recv may wait up to 6 s; the whole read has no total limit while bytes keep arriving.
  c.set_read_timeout(kStatsReadTimeout);

  std::string request;
  request += "GET " + std::string(path) + " HTTP/1.0\r\n";
  request += "Host: " + request_field(server.host) + ":" + std::to_string(server.port) + "\r\n";
  request += "User-Agent: " + std::string(kStatsUserAgent) + "\r\n";
  request += "Connection: close\r\n\r\n";
  if (auto error = c.send_all(request)) return Result<std::string>::fail(*error);

  std::string bytes;
  std::vector<char> buf(16 * 1024);
  // want shrinks near the cap, so the total never passes 512 KiB; a longer page is cut there
  // without error.
  while (bytes.size() < kStatsPageMax) {
    const std::size_t want = std::min(buf.size(), kStatsPageMax - bytes.size());
    const ssize_t n = ::recv(c.fd(), buf.data(), want, 0);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    // A read error or time-out ends the page with what has arrived.
    if (n <= 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  c.close();

  const std::string text = platform::lossy_utf8(bytes);
  const std::string_view status = first_line(text);
  // Any status line holding " 200" passes, e.g. "HTTP/1.0 200 OK" or "ICY 200 OK"; any other fails
  // with an excerpt of the line.
  if (status.find(" 200") == std::string_view::npos) {
    return Result<std::string>::fail(reply_excerpt(status));
  }
  const std::size_t blank = text.find("\r\n\r\n");
  // Without a blank line there is no body boundary, so the body is empty rather than the headers.
  if (blank == std::string::npos) return Result<std::string>::ok({});
  return Result<std::string>::ok(text.substr(blank + 4));
}

std::optional<ListenerCounts> parse_7html(std::string_view page) {
  const std::string lower = platform::lower_ascii(page);
  // The tags are looked up in a lowercased copy, and the offsets found there are used on `page`.
  std::size_t begin = lower.find("<body>");
  // A missing <body> starts at 0 and a missing </body> runs to the end, so a bare "5,1,9,32"
  // parses too.
  begin = begin == std::string::npos ? 0 : begin + 6;
  std::size_t end = lower.find("</body>", begin);
  if (end == std::string::npos) end = page.size();
  const std::string_view body = platform::trim(page.substr(begin, end - begin));

  std::vector<std::string_view> fields;
  std::size_t at = 0;
  // Every comma splits, empty fields included, so the indexes stay positional: "5,1,9,32" gives
  // current 5, peak 9 and max 32.
  for (;;) {
    const std::size_t comma = body.find(',', at);
    fields.push_back(body.substr(at, comma == std::string_view::npos ? body.npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  auto field = [&](std::size_t i) -> std::optional<std::uint32_t> {
    if (i >= fields.size()) return std::nullopt;
    return parse_count(platform::trim(fields[i]));
  };
  const auto current = field(0);
  if (!current) return std::nullopt;
  // Field 1 is skipped; a missing or non-numeric peak or max stays empty without failing the page.
  return ListenerCounts{*current, field(2), field(3)};
}

std::optional<std::uint32_t> parse_shoutcast2_count(const json::Value& value) {
  // A string value is read as decimal digits; any other value must be an integer number.
  if (value.is_string()) return parse_count(value.text);
  return json_count(&value);
}

std::optional<ListenerCounts> parse_shoutcast2_stats(std::string_view body) {
  const auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto count = [&](std::string_view key) -> std::optional<std::uint32_t> {
    const json::Value* v = doc->find(key);
    if (v == nullptr) return std::nullopt;
    return parse_shoutcast2_count(*v);
  };
  const auto current = count("currentlisteners");
  if (!current) return std::nullopt;
  return ListenerCounts{*current, count("peaklisteners"), count("maxlisteners")};
}

std::optional<ListenerCounts> parse_icecast_stats(std::string_view body, std::string_view mount) {
  const auto doc = parse_json(body);
  if (!doc) return std::nullopt;
  const json::Value* stats = doc->find("icestats");
  const json::Value* source = stats == nullptr ? nullptr : stats->find("source");
  if (source == nullptr) return std::nullopt;

  std::vector<const json::Value*> sources;
  if (source->is_array()) {
    for (const json::Value& s : source->items) sources.push_back(&s);
  } else if (source->is_object()) {
    sources.push_back(source);
  }
  const std::string path = mount_path(mount);
  const json::Value* chosen = nullptr;
  // A source matches when its listenurl ends with mount_path(mount); the first match wins.
  for (const json::Value* s : sources) {
    const json::Value* url = s->find("listenurl");
    if (url != nullptr && url->is_string() && url->text.ends_with(path)) {
      chosen = s;
      break;
    }
  }
  // With no match, a page with exactly one source is read anyway; several unmatched sources give
  // nothing.
  if (chosen == nullptr && sources.size() == 1) chosen = sources.front();
  if (chosen == nullptr) return std::nullopt;

  const auto listeners = json_count(chosen->find("listeners"));
  if (!listeners) return std::nullopt;
  // This page gives no maximum, so max stays empty.
  return ListenerCounts{*listeners, json_count(chosen->find("listener_peak")), std::nullopt};
}

std::optional<ListenerCounts> read_listener_counts(const ServerSettings& server) {
  switch (server.server_type) {
    case ServerType::shoutcast1: {
      auto page = fetch_stats_page(server, "/7.html");
      if (!page) return std::nullopt;
      return parse_7html(*page.value);
    }
    case ServerType::shoutcast2:
      return shoutcast2_counts(server);
    case ServerType::icecast: {
      auto page = fetch_stats_page(server, "/status-json.xsl");
      if (!page) return std::nullopt;
      return parse_icecast_stats(*page.value, server.mount);
    }
  }
  // Reached only for a server_type outside the three cases.
  return std::nullopt;
}

void listener_poll_thread(ServerSettings server, SharedStreamStatus status, StopFlag stop) {
  Clock::time_point due = Clock::now() + kFirstPoll;
  // The first poll waits 3 s; a stop already set returns at once.
  if (stop->load()) return;
  for (;;) {
    if (Clock::now() >= due) {
      // due is set before the poll, so the 10 s period runs from the poll's start; a poll that
      // runs longer makes the next one due at once.
      due = Clock::now() + kPollEvery;
      // The live connection a poll belongs to: its counts are written only
      // while that same connection is still live (a reconnect counts up).
      std::optional<std::uint32_t> live_as;
      {
        auto s = status->lock();
        // The status lock is held only to read the state; it is released before the network fetch.
        if (s->state == "vade") live_as = s->reconnects;
      }
      if (live_as) {
        if (auto counts = read_listener_counts(server)) {
          auto s = status->lock();
          // This is checked again after the fetch: if the output went down or reconnected
          // meanwhile, the counts are dropped.
          if (s->state == "vade" && s->reconnects == *live_as) {
            s->listeners = counts->listeners;
            s->listeners_peak = counts->peak;
            s->listeners_max = counts->max;
          }
        }
      }
    }
    // The stop flag is checked every 200 ms, but not during a poll.
    std::this_thread::sleep_for(kSleep);
    if (stop->load()) return;
  }
}

}  // namespace vade::broadcast
