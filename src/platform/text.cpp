/*
 * Turns raw bytes into valid UTF-8, then trims, searches, case-folds and encodes text, using
 * json/utf8.h's decode_utf8 for every character walk and ICU for case folding. The trims and
 * cut_chars return views into the caller's text; the rest build new strings. without_controls runs
 * lossy_utf8 first so its byte-wise filter only sees well-formed sequences.
 */
#include "platform/text.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "json/utf8.h"

namespace vade::platform {

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // The decoder reports how many bytes it consumed: a valid character is copied unchanged, an
    // invalid run becomes one replacement, and adding ch.size moves past either.
    const json::Utf8Char ch = json::decode_utf8(bytes, i);
    if (ch.valid) {
      out.append(bytes.substr(i, ch.size));
    } else {
      out.append(kReplacement);
    }
    i += ch.size;
  }
  return out;
}

namespace {

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_bytes(std::string_view text, std::string_view blank) {
  const std::size_t first = text.find_first_not_of(blank);
  // Blank or empty text gives an empty view; for "  ab " with blank " ", first is 2, the last kept
  // byte is 3, and the view is "ab".
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

std::string_view trim_unicode(std::string_view text, json::Utf8Forms forms) {
  // Bytes that are not UTF-8 decode as U+FFFD, which is no space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const json::Utf8Char ch = json::decode_utf8(text, begin, forms);
    if (!is_white_space(ch.code_point)) break;
    begin += ch.size;
  }
  // The scan runs forward: end moves just past each non-space character, so trailing white space
  // is dropped without decoding backwards. All-blank text leaves begin at the end and the view
  // empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const json::Utf8Char ch = json::decode_utf8(text, i, forms);
    i += ch.size;
    if (!is_white_space(ch.code_point)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trim(std::string_view text, Blank blank) {
  switch (blank) {
    case Blank::unicode:
      return trim_unicode(text, json::Utf8Forms::lenient);
    case Blank::unicode_valid:
      return trim_unicode(text, json::Utf8Forms::strict);
    case Blank::ascii:
      return trim_bytes(text, " \t\r\n");
    case Blank::http:
      return trim_bytes(text, " \t");
    case Blank::space:
      return trim_bytes(text, " ");
  }
  // Reached only for a value outside the enum, which returns the text whole.
  return text;
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const json::Utf8Char ch = json::decode_utf8(text, i);
    if (is_white_space(ch.code_point)) return true;
    i += ch.size;
  }
  return false;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // A space (0x20) becomes "%20", and "é" (C3 A9) becomes "%C3%A9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A leftover byte or two is padded: "M" (0x4D) gives v = 0x4D0000, digits 19 and 16, so "TQ==";
  // two bytes give three digits and one "=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Only whole groups of four are accepted; empty text gives an empty string, not nothing.
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // "=" counts only in the last group's last two places; anywhere else it has no value below,
    // and the text is refused; "ab=c" is refused on the next line.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places add zero bits: "TQ==" gives v = 0x4D0000 and, with pad 2, the one byte 0x4D.
      const int d = k >= 4 - pad ? 0 : value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::optional<std::string> base64_decode_loose(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=' || c == '\r' || c == '\n') continue;
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else return std::nullopt;
    // Before this step held is below 8, so afterwards it is at most 13, and 24 bits keep every
    // unwritten bit. For "TQ", bits is 19 after T; after Q it is 1232 with held 12, so 1232 >> 4 =
    // 0x4D is written and 4 bits stay, dropped at the end.
    bits = (bits << 6 | static_cast<std::uint32_t>(d)) & 0xFFFFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(bits >> held & 0xFF));
    }
  }
  return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  // Only the text's letters are lowered, so a prefix holding an upper-case letter never matches;
  // an empty prefix always does.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Bytes outside A-Z, including every byte of a multi-byte character, come back unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char32_t fold_case(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string without_controls(std::string_view text) {
  // Every sequence here is well-formed, so dropping a byte below 0x20 or 0x7F never splits a
  // character; lead and continuation bytes are all 0x80 or above.
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // Both bytes are dropped: U+0085 (C2 85) goes, while U+00A0 (C2 A0) is kept.
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // Each turn steps over one lead byte and its continuation bytes, so count is characters: "aé"
  // (61 C3 A9) with max 1 gives "a", and text under the limit comes back whole.
  for (std::size_t count = 0; i < text.size(); ++count) {
    if (count == max_chars) return text.substr(0, i);
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text;
}

}  // namespace vade::platform
