#include "video/rtmp_link.h"

#include <cstdint>
#include <optional>
#include <utility>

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

}  // namespace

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
