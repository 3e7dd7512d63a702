// Text from outside the program (paths, tags, links, header lines) made
// valid UTF-8, trimmed, case-folded and percent-encoded. The UTF-8 decoder itself is
// json/utf8.h's, one layer down, which the JSON reader shares.
//
// Pure functions; no state and no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vade::platform {

// The bytes read as UTF-8, each invalid sequence replaced by one U+FFFD:
// the longest start of a valid sequence counts as one, so a character cut
// short is one replacement and a stray byte is one.
std::string lossy_utf8(std::string_view bytes);

// What `trim` takes off the ends.
enum class Blank {
  // Unicode's White_Space (tabs, line ends, spaces, no-break spaces ...),
  // also written in an overlong form (E0 80 A0); other bytes that are not
  // UTF-8 count as text.
  unicode,
  // Unicode's White_Space in well-formed UTF-8 only.
  unicode_valid,
  ascii,  // space, tab, CR and LF
  http,   // space and tab: a header's optional white space
  space,  // the space alone
};

// The text without `blank` characters at either end.
std::string_view trim(std::string_view text, Blank blank = Blank::unicode);

// Whether any character is Unicode White_Space (text read as UTF-8; bytes
// that are not UTF-8 are no space).
bool has_white_space(std::string_view text);

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);
// Its reverse; nothing when the text is not Base64 of that form.
std::optional<std::string> base64_decode(std::string_view text);
// A looser reverse for data a page wrote: "=", CR and LF are skipped
// wherever they stand and bits left over at the end (fewer than 8) are
// dropped; any other character outside the standard alphabet gives nothing.
std::optional<std::string> base64_decode_loose(std::string_view text);

// True when `text` starts with `prefix` (lower-case ASCII), ASCII letters
// compared in any case.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

// True when both texts are equal with ASCII letters compared in any case.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// The text with ASCII letters in lower case; every other byte as it is.
std::string lower_ascii(std::string_view text);
// One byte the same way.
char lower_ascii(char c);

// The character's simple case folding (Unicode's CaseFolding.txt, the C
// and S mappings): one character for one, the same for every case of a
// letter ("Σ", "σ" and "ς" all give "σ"; the Kelvin sign gives "k").
char32_t fold_case(char32_t c);

// Two lower-case hex digits per byte, high nibble first, no separators.
std::string hex_encode(std::string_view bytes);

// Text a peer sent (a title, a server's reply), as valid UTF-8 without
// control characters (C0, DEL and C1), so a sentence shown to the DJ holds
// no terminal escapes or invisible bytes. Invalid bytes become U+FFFD.
std::string without_controls(std::string_view text);

// At most `max_chars` characters of valid UTF-8 text, cut at a character
// boundary.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace vade::platform
