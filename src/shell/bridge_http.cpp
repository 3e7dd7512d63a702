/*
 * Parses pieces of the bridge's HTTP requests. percent_decode turns %XX escapes into bytes and
 * refuses cut-off or non-hex escapes and %00. read_range turns one Range header into an inclusive
 * byte span against a file size, and falls back to the whole file for anything it cannot read.
 * media_mime_type maps a file extension to a Content-Type. Two small helpers read one hex digit
 * and a whole decimal string.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/text.h"
#include "shell/bridge_internal.h"

namespace vade::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A run of decimal digits, nothing else; none when empty or too large.
std::optional<std::uint64_t> read_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars stops at the first non-digit and reports result_out_of_range on overflow; the end
  // check then refuses trailing bytes, so "12a", "+5" and " 5" all give none.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Fewer than three bytes left means the escape is cut off: in "ab%4" the '%' at i=2 leaves
    // only two.
    if (text.size() - i < 3) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char decoded = static_cast<char>(hi * 16 + lo);
    // Decoding is refused rather than yielding a string that holds a NUL.
    if (decoded == '\0') return std::nullopt;
    out.push_back(decoded);
    i += 2;
  }
  return out;
}

RangeKind read_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  header = platform::trim(header, platform::Blank::http);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !platform::equals_ascii_nocase(header.substr(0, kUnit.size()), kUnit)) {
    return RangeKind::whole;
  }
  std::string_view value = platform::trim(header.substr(kUnit.size()), platform::Blank::http);
  // A comma means several ranges; they are not served, so the whole file goes out.
  if (value.find(',') != std::string_view::npos) return RangeKind::whole;
  std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return RangeKind::whole;
  std::string_view first_text = platform::trim(value.substr(0, dash), platform::Blank::http);
  std::string_view last_text = platform::trim(value.substr(dash + 1), platform::Blank::http);

  if (first_text.empty()) {
    // "-N": the last N bytes.
    auto suffix = read_decimal(last_text);
    if (!suffix) return RangeKind::whole;
    if (*suffix == 0 || size == 0) return RangeKind::unsatisfiable;
    // A suffix at least as long as the file covers all of it: on a 100-byte file "-500" gives
    // 0..99 and "-10" gives 90..99.
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return RangeKind::partial;
  }
  auto first = read_decimal(first_text);
  if (!first) return RangeKind::whole;
  // An open end "N-" runs to the last byte, and a given end past the file is clamped:
  // "bytes=10-999" on 100 bytes gives 10..99. An end below the start, as in "20-10", makes the
  // header unreadable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = read_decimal(last_text);
    if (!given || *given < *first) return RangeKind::whole;
    last = std::min(*given, last);
  }
  // A start at or past the end cannot be served, and every "N-" range on an empty file lands here:
  // "bytes=0-" with size 0 gives unsatisfiable.
  if (*first >= size) return RangeKind::unsatisfiable;
  range.first = *first;
  range.last = last;
  return RangeKind::partial;
}

std::string_view media_mime_type(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory name, so "a.d/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot + 1);
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Entry kTypes[] = {
      {"mp3", "audio/mpeg"},    {"m4a", "audio/mp4"},   {"mp4", "video/mp4"},
      {"webm", "video/webm"},   {"ogg", "audio/ogg"},   {"wav", "audio/wav"},
      {"flac", "audio/flac"},   {"png", "image/png"},   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},   {"webp", "image/webp"}, {"m3u8", "application/vnd.apple.mpegurl"},
  };
  for (const Entry& e : kTypes) {
    if (platform::equals_ascii_nocase(ext, e.ext)) return e.mime;
  }
  return "application/octet-stream";
}

}  // namespace vade::shell
