// The one UTF-8 codec. Writing: the JSON reader's escapes, the tag reader's
// UTF-16 and Latin-1 texts and the playlist reader's code pages all end
// here. Reading: the JSON reader's check, and through platform/text every
// other reader of outside text. It lives in the JSON layer, the lowest,
// because platform builds on json and the JSON reader needs it too.
// Pure functions, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vade::json {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends `cp` (at most U+10FFFF; the caller has refused surrogates) as
// one to four UTF-8 bytes.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Which sequences read as characters. Both take lead bytes C2..F4 only and
// need every continuation byte; `lenient` also reads overlong three- and
// four-byte forms, surrogates and values past U+10FFFF as their value.
enum class Utf8Forms { strict, lenient };

struct Utf8Char {
  char32_t code_point = kReplacementChar;  // U+FFFD where not valid
  // Bytes taken: the character's, or where not valid the longest start of
  // a valid sequence (at least 1), so a character cut short or a stray
  // byte is taken as one piece.
  std::size_t size = 1;
  bool valid = false;
};

// The character that starts at `at` (less than text.size()).
constexpr Utf8Char decode_utf8(std::string_view text, std::size_t at,
                               Utf8Forms forms = Utf8Forms::strict) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return {c, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  const bool strict = forms == Utf8Forms::strict;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (strict && c == 0xE0) lo = 0xA0;  // overlong
    if (strict && c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (strict && c == 0xF0) lo = 0x90;  // overlong
    if (strict && c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {};
  }
  const std::size_t avail = text.size() - at;
  std::size_t good = 1;
  for (; good < len && good < avail; ++good) {
    const auto d = static_cast<unsigned char>(text[at + good]);
    const bool ok = good == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    if (!ok) break;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (good < len) return {kReplacementChar, good, false};
  return {cp, len, true};
}

}  // namespace vade::json
