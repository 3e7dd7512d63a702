// Plain playlist links, relative links and the master playlist's choice.
#include <algorithm>
#include <limits>

#include "broadcast/relay/hls_reader.h"
#include "platform/text.h"

namespace vade::broadcast {

namespace {

// An empty prefix always matches, and a prefix longer than s never does.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_web_link(std::string_view s) { return starts_with(s, "http://") || starts_with(s, "https://"); }


// An unsigned decimal with an optional leading "+"; none for anything else
// (empty, a lone sign, other characters, too large).
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // The sign is taken off first, so a lone "+" is then empty and gives none.
  if (starts_with(s, "+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying, so 18446744073709551615 is still read but any longer number
    // gives none.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::string> read_playlist_link(std::string_view text) {
  for (std::string_view line : hls::playlist_lines(text)) {
    std::string_view candidate = line;
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      const std::string key = platform::lower_ascii(line.substr(0, eq));
      if (key.size() > 3 && starts_with(key, "file")) candidate = platform::trim(line.substr(eq + 1));
    }
    // The first web link wins whether it is a PLS value or a bare M3U line; comment lines never
    // start with http.
    if (is_web_link(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

std::string resolve_link(std::string_view base, std::string_view link) {
  // An absolute link is kept as it is whatever the base.
  if (is_web_link(link)) return std::string(link);
  const auto scheme_end = base.find("://");
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t origin_end = std::min(base.find('/', host_start), base.size());
  if (starts_with(link, "//")) {
    return std::string(base.substr(0, scheme_end)) + "://" + std::string(link.substr(2));
  }
  if (starts_with(link, "/")) return std::string(base.substr(0, origin_end)) + std::string(link);
  // The query is dropped before the last slash is sought, so a '/' inside "?a=b/c" is not taken
  // for a directory.
  const std::string_view no_query = base.substr(0, base.find('?'));
  const auto last_slash = no_query.rfind('/');
  if (last_slash != std::string_view::npos && last_slash >= origin_end) {
    return std::string(no_query.substr(0, last_slash + 1)) + std::string(link);
  }
  std::string dir(no_query);
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + std::string(link);
}

namespace hls {

std::vector<std::string_view> playlist_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    // CR LF and LF endings give the same lines; blank lines are dropped, so callers never see an
    // empty line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = platform::trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::optional<std::string> choose_variant(std::string_view text) {
  constexpr std::string_view kTag = "#EXT-X-STREAM-INF:";
  constexpr std::string_view kBandwidth = "BANDWIDTH=";
  std::optional<std::uint64_t> pending;
  std::optional<std::uint64_t> chosen_bandwidth;
  std::optional<std::string> chosen;
  for (std::string_view line : playlist_lines(text)) {
    if (starts_with(line, kTag)) {
      // A variant tag without a readable BANDWIDTH counts as the highest bandwidth, so any variant
      // that gives one is preferred to it.
      pending = std::numeric_limits<std::uint64_t>::max();
      std::string_view rest = line.substr(kTag.size());
      for (;;) {
        const auto comma = rest.find(',');
        const std::string_view part = platform::trim(rest.substr(0, comma));
        if (starts_with(part, kBandwidth)) {
          // The first BANDWIDTH attribute ends the scan; an unreadable value keeps the
          // highest-bandwidth default.
          pending = parse_unsigned(part.substr(kBandwidth.size())).value_or(*pending);
          break;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      continue;
    }
    if (starts_with(line, "#")) continue;
    // A URI line with no tag before it is not a variant and is passed over.
    if (!pending) continue;
    // The lowest bandwidth wins and ties keep the earlier variant: 128000 then 64000 then 64000
    // chooses the second.
    if (!chosen || *pending < *chosen_bandwidth) {
      chosen = std::string(line);
      chosen_bandwidth = pending;
    }
    pending.reset();
  }
  return chosen;
}

void parse_media_playlist(MediaPlaylist& list, std::string_view text, bool first_reading) {
  constexpr std::string_view kSequence = "#EXT-X-MEDIA-SEQUENCE:";
  constexpr std::string_view kTarget = "#EXT-X-TARGETDURATION:";
  std::uint64_t s = 0;
  bool numbers_left = true;  // false once a piece took the top number
  std::vector<Piece> pieces;
  for (std::string_view line : playlist_lines(text)) {
    if (starts_with(line, kSequence)) {
      // A missing or unreadable number starts the count at 0.
      s = parse_unsigned(platform::trim(line.substr(kSequence.size()))).value_or(0);
      numbers_left = true;
    } else if (starts_with(line, kTarget)) {
      if (const auto n = parse_unsigned(platform::trim(line.substr(kTarget.size())))) {
        // The target duration is kept within 1 to 30 s: 0 gives 1 s and 60 gives 30 s; an
        // unreadable value leaves the last target.
        list.target = std::chrono::seconds(std::clamp<std::uint64_t>(*n, 1, 30));
      }
    } else if (starts_with(line, "#EXT-X-ENDLIST")) {
      list.ended = true;
    } else if (starts_with(line, "#")) {
      // Other tags and comments say nothing the reader needs.
    } else if (numbers_left) {
      // Pieces past the top number cannot be told apart and are left out.
      pieces.push_back({s, resolve_link(list.playlist_url, line)});
      // The piece that takes the highest number stops numbering, so s never wraps back to 0 and
      // repeats a number already queued.
      if (s == std::numeric_limits<std::uint64_t>::max()) {
        numbers_left = false;
      } else {
        ++s;
      }
    }
  }
  std::size_t skip = 0;
  // On the first reading of a live playlist only its last three pieces are queued, so playback
  // starts close to the live edge; a finished playlist is queued whole.
  if (first_reading && !list.ended && pieces.size() > 3) skip = pieces.size() - 3;
  for (std::size_t i = skip; i < pieces.size(); ++i) {
    // Pieces at or below the last number queued were taken on an earlier reading, so each reload
    // adds only the new ones, in the playlist's order.
    if (list.last_seq && pieces[i].seq <= *list.last_seq) continue;
    list.last_seq = pieces[i].seq;
    list.queue.push_back(std::move(pieces[i]));
  }
  // Stamped on every parse, even one that added no piece.
  list.refreshed = Clock::now();
}

}  // namespace hls
}  // namespace vade::broadcast
