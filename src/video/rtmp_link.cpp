#include "video/rtmp_link.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "json/utf8.h"
#include "platform/text.h"

namespace vade::video {

namespace {

constexpr std::string_view kRtmps = "rtmps://";
constexpr std::string_view kRtmp = "rtmp://";
constexpr std::uint16_t kRtmpsPort = 443;
constexpr std::uint16_t kRtmpPort = 1935;

std::string needs_app_text() {
  return "The server link needs the app part, like " + std::string(kYoutubeLink);
}

// Schemes are compared without regard to letter case ("RTMP://" is one).
bool starts_with_scheme(std::string_view link, std::string_view scheme) {
  if (link.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = link[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

std::string_view default_link(std::string_view kind) {
  if (kind == "youtube") return kYoutubeLink;
  if (kind == "facebook") return kFacebookLink;
  return {};
}

// A decimal port with an optional leading "+"; none when it is not one.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The target, or the failure's message without the name.
std::variant<RtmpTarget, std::string> parse_link(const settings::VideoDest& dest) {
  RtmpTarget t;
  std::string_view link = platform::trim(dest.url);
  if (link.empty()) link = default_link(dest.kind);

  if (starts_with_scheme(link, kRtmps)) {
    t.tls = true;
    link.remove_prefix(kRtmps.size());
  } else if (starts_with_scheme(link, kRtmp)) {
    t.tls = false;
    link.remove_prefix(kRtmp.size());
  } else {
    return std::string("The server link must start with rtmp:// or rtmps://");
  }

  const std::size_t slash = link.find('/');
  const std::string_view host_part = link.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : link.substr(slash + 1);

  if (const std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
    const std::optional<std::uint16_t> port = parse_port(host_part.substr(colon + 1));
    if (!port) return std::string("Bad port in the server link");
    t.host = std::string(host_part.substr(0, colon));
    t.port = *port;
  } else {
    t.host = std::string(host_part);
    t.port = t.tls ? kRtmpsPort : kRtmpPort;
  }
  if (t.host.empty()) return std::string("The server link has no address");

  while (path.ends_with('/')) path.remove_suffix(1);

  const std::string_view key = platform::trim(dest.key);
  if (!key.empty()) {
    if (path.empty()) return needs_app_text();
    t.app = std::string(path);
    t.key = std::string(key);
  } else {
    const std::size_t last = path.rfind('/');
    if (last == std::string_view::npos) return std::string("Add the stream key");
    if (last == 0) return needs_app_text();
    t.app = std::string(path.substr(0, last));
    t.key = std::string(path.substr(last + 1));
  }
  t.tc_url = rtmp_tc_url(t.tls, t.host, t.port, t.app);
  return t;
}

// What one place of a text or key reads as: a character, case-folded,
// or a byte that is not UTF-8, which only that byte spells.
struct Unit {
  char32_t value = 0;
  bool byte = false;
  bool operator==(const Unit&) const = default;
};

struct Reading {
  Unit unit;
  std::size_t end = 0;
};

Reading read_plain(std::string_view s, std::size_t at) {
  const json::Utf8Char c = json::decode_utf8(s, at);
  if (!c.valid) return {{static_cast<unsigned char>(s[at]), true}, at + 1};
  return {{platform::fold_case(c.code_point), false}, at + c.size};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = platform::lower_ascii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A run of "%XX" from `at` read as the UTF-8 of one character, else as its
// first byte alone; nothing when no "%XX" stands there.
std::optional<Reading> read_escaped(std::string_view s, std::size_t at) {
  std::string bytes;
  for (std::size_t i = at; bytes.size() < 4 && i + 2 < s.size() && s[i] == '%'; i += 3) {
    const int high = hex_digit(s[i + 1]);
    const int low = hex_digit(s[i + 2]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  if (bytes.empty()) return std::nullopt;
  const Reading r = read_plain(bytes, 0);
  return Reading{r.unit, at + 3 * r.end};
}

// Where spellings of one key end in a text. A '%' of the key may stand as
// itself or as "%25", so every way is followed; the lists are kept between
// calls, as a server's words may run to a mebibyte.
class KeySpelling {
 public:
  explicit KeySpelling(std::string_view key) {
    for (std::size_t i = 0; i < key.size();) {
      const Reading r = read_plain(key, i);
      key_.push_back(r.unit);
      i = r.end;
    }
  }

  // Where the longest spelling that starts at `at` ends; `at` when none does.
  std::size_t end(std::string_view text, std::size_t at) {
    ends_.assign(1, at);
    for (const Unit& k : key_) {
      next_.clear();
      for (const std::size_t i : ends_) {
        if (i >= text.size()) continue;
        if (const Reading r = read_plain(text, i); r.unit == k) next_.push_back(r.end);
        if (const auto r = read_escaped(text, i); r && r->unit == k) next_.push_back(r->end);
      }
      if (next_.empty()) return at;
      std::sort(next_.begin(), next_.end());
      next_.erase(std::unique(next_.begin(), next_.end()), next_.end());
      ends_.swap(next_);
    }
    return ends_.back();
  }

 private:
  std::vector<Unit> key_;
  std::vector<std::size_t> ends_;
  std::vector<std::size_t> next_;
};

}  // namespace

std::string without_key(std::string text, std::string_view key) {
  static constexpr std::string_view kHidden = "\xE2\x80\xA6";
  if (key.empty()) return text;
  KeySpelling spelling(key);
  // Passes go on while they change the text, so an "…" that completes a key
  // with its neighbours is caught too. They end: a spelling of a key of two
  // characters or more becomes one character, so each pass that finds one
  // shortens the text, and a one-character key's "…" spells it again only
  // when the key is "…", which the next pass leaves as it is.
  for (;;) {
    std::string out;
    std::size_t kept = 0;  // text before it is in out or hidden
    for (std::size_t at = 0; at < text.size(); ++at) {
      const std::size_t end = spelling.end(text, at);
      if (end == at) continue;
      if (at >= kept) {
        out.append(text, kept, at - kept);
        out.append(kHidden);
      }
      kept = std::max(kept, end);
    }
    if (kept == 0) return text;
    out.append(text, kept);
    if (out == text) return text;
    text = std::move(out);
  }
}

std::string target_name(const settings::VideoDest& dest) {
  const std::string_view name = platform::trim(dest.name);
  return name.empty() ? dest.kind : std::string(name);
}

std::variant<RtmpTarget, std::string> parse_rtmp_target(const settings::VideoDest& dest) {
  std::string name = target_name(dest);
  auto parsed = parse_link(dest);
  if (auto* message = std::get_if<std::string>(&parsed)) return name + ": " + *message;
  RtmpTarget& t = std::get<RtmpTarget>(parsed);
  t.name = std::move(name);
  return std::move(t);
}

}  // namespace vade::video
