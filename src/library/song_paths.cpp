/*
 * Builds Song records from paths: relay links get their name and play time from the "#vorell="
 * fragment, paths already in the library are copied from it, and other files get tags from the
 * caller's reader plus a stat time. make_relay_link writes the fragment that parse_relay_link
 * reads back, percent-encoding the name that percent_decode restores.
 */
#include "library/song_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "library/fixed_info.h"
#include "platform/text.h"

namespace vade::library {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkTag = "vorell=";

// Only well-formed UTF-8 counts as white space here.
constexpr platform::Blank kBlank = platform::Blank::unicode_valid;

// The stream's host: after the first "://" up to the next "://", then cut
// at the first "/" or "?". Port and user part included.
std::string host_of(std::string_view url) {
  std::string_view rest = url;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find("://"));
  }
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte by byte: "%" and two hex digits become that byte, anything else
// ("+" and a stray "%" included) stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digit bytes must lie inside the text; "%41" gives 4*16+1 = 65, the byte "A", and skips
    // the two digits.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// An unsigned 32-bit decimal: optional "+", then digits only.
std::optional<std::uint32_t> parse_minutes(std::string_view s) {
  // from_chars takes no "+" itself and no "-", so "-5" fails; values past 2^32-1 fail as out of
  // range, and "30m" fails the end check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), n);
  if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

bool is_link(std::string_view path) {
  // Only ASCII bytes can match, so invalid UTF-8 needs no replacing first.
  return platform::starts_with_ascii_nocase(path, "http://") || platform::starts_with_ascii_nocase(path, "https://");
}

RelayLink parse_relay_link(std::string_view link) {
  const std::string valid = platform::lossy_utf8(link);
  const std::string_view text = platform::trim(valid, kBlank);
  const std::size_t hash = text.find('#');
  const std::string_view url = text.substr(0, hash);
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view{} : text.substr(hash + 1);

  RelayLink out;
  out.url = std::string(url);
  out.name = host_of(url);
  if (!fragment.starts_with(kLinkTag)) return out;
  const std::string_view rest = fragment.substr(kLinkTag.size());
  const std::size_t semi = rest.find(';');
  // Without ";" neither part is read, so "#vorell=30" still plays 60 minutes under the host.
  if (semi == std::string_view::npos) return out;

  // Decoded bytes may form invalid UTF-8, so they are made valid again; a blank name keeps the
  // host, while a kept name stays untrimmed.
  std::string name = platform::lossy_utf8(percent_decode(rest.substr(semi + 1)));
  if (!platform::trim(name, kBlank).empty()) out.name = std::move(name);

  // Minutes that do not parse leave 60; parsed ones are clamped, so 0 gives 1 and 5000 gives 1440.
  if (auto minutes = parse_minutes(rest.substr(0, semi))) {
    out.minutes = std::clamp<std::uint32_t>(*minutes, 1, kMaxRelayMinutes);
  }
  return out;
}

std::string make_relay_link(std::string_view address, std::int64_t minutes,
                            std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string_view url = platform::trim(address, kBlank);
  url = url.substr(0, url.find('#'));
  const std::int64_t clamped = std::clamp<std::int64_t>(minutes, 1, kMaxRelayMinutes);

  std::string out(url);
  out += '#';
  out += kLinkTag;
  out += std::to_string(clamped);
  out += ';';
  // Left as they are by URI component encoding: letters, digits, -_.!~*'()
  for (char ch : platform::trim(name, kBlank)) {
    // Taken unsigned so that a UTF-8 byte such as 0xC3 indexes kHex by its two nibbles and becomes
    // "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') ||
                       std::string_view("-_.!~*'()").find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Song link_song(std::string_view link) {
  RelayLink parsed = parse_relay_link(link);
  Song song;
  song.path = platform::lossy_utf8(link);
  song.title = std::move(parsed.name);
  song.album = std::string(kRelayAlbum);
  // 30 minutes give 1800 seconds; artist stays empty and mtime stays 0.
  song.duration = static_cast<double>(parsed.minutes) * 60.0;
  return song;
}

SongTags names_only_tags(const fs::path& path) {
  SongTags tags;
  // The fix is looked up by the path made valid UTF-8; without one the title is the file name less
  // its last extension.
  if (auto fixed = find_fixed_info(platform::lossy_utf8(path.native()))) {
    tags.title = std::move(fixed->title);
    tags.artist = std::move(fixed->artist);
    tags.album = std::move(fixed->album);
  } else {
    tags.title = platform::lossy_utf8(path.stem().native());
  }
  return tags;
}

std::uint64_t file_mtime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The nanoseconds of st_mtim are dropped, which is what rounds the time down.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

Song song_for_path(const std::vector<Song>& songs, std::string_view path,
                   SongTagReader read_tags) {
  // Links are rebuilt from their own text before any library search, even when the library holds
  // that path.
  if (is_link(path)) return link_song(path);
  for (const Song& song : songs) {
    if (song.path == path) return song;
  }
  // read_tags and stat get the raw path while the song keeps it made valid UTF-8, so a file whose
  // name holds invalid UTF-8 is still opened by its real name.
  const fs::path file{std::string(path)};
  SongTags tags = read_tags(file);
  Song song;
  song.path = platform::lossy_utf8(path);
  song.title = std::move(tags.title);
  song.artist = std::move(tags.artist);
  song.album = std::move(tags.album);
  song.duration = tags.duration;
  song.mtime = file_mtime(file);
  return song;
}

}  // namespace vade::library
