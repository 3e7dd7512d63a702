/*
 * Table-driven tests of the platform text helpers: lossy UTF-8 repair, trimming by blank set,
 * white-space detection, the json strict and lenient UTF-8 decoder, percent and hex encoding,
 * control stripping, loose Base64 decoding and cutting by character count. Each test loops over
 * its cases and streams the input or expected text on failure, so the failing row can be found.
 * The expected outputs spell out each helper's edge cases, such as which malformed sequences count
 * as one piece and which count as one per byte.
 */
#include "platform/text.h"

#include "json/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vade::platform {
namespace {

// A valid four-byte character, so the cases cover the longest UTF-8 form.
const std::string kRadio = "\xF0\x9F\x93\xBB";  // U+1F4FB
// The replacement character that each rejected piece becomes in the expected outputs.
const std::string kBad = "\xEF\xBF\xBD";        // U+FFFD

// The cases show how a piece is counted. A sequence cut short yields one replacement, whether it
// ends the text or meets ASCII. A sequence rejected by its first bytes (overlong, surrogate, past
// U+10FFFF) yields one per byte: three bytes give three replacements. An embedded NUL passes
// through unchanged.
TEST(LossyUtf8, EachInvalidSequenceBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9" + kRadio, "\xC3\xA9" + kRadio},
      {"\xFF", kBad},
      {"\xC0\x80", kBad + kBad},                   // overlong
      {"\xE0\x80\x80", kBad + kBad + kBad},        // overlong, three bytes
      {"\xED\xA0\x80", kBad + kBad + kBad},        // surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // beyond U+10FFFF
      {"\xF5\x80", kBad + kBad},                   // no lead byte
      {"\xE2\x82", kBad},                          // cut short at the end
      {"\xE2\x82.mp3", kBad + ".mp3"},             // cut short before more text
      {"\xF0\x9F\x93" "A", kBad + "A"},            // cut short before a letter
      {"a\x80" "b", "a" + kBad + "b"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.out;
}

// Each blank set trims only at the ends. unicode also takes overlong forms of spaces.
// unicode_valid takes only well-formed ones. ascii takes space, tab, CR and LF but not vertical
// tab or no-break space. http takes space and tab only, and space takes the space character alone.
// Any byte that is not a blank stops trimming, even a stray or cut sequence.
TEST(Trim, EachBlankSetAtBothEndsOnly) {
  const std::string kNbsp = "\xC2\xA0";
  const std::string kOverlongSpace = "\xE0\x80\xA0";     // U+0020 in three bytes
  const std::string kOverlongNbsp = "\xF0\x80\x82\xA0";  // U+00A0 in four bytes
  const struct {
    Blank blank;
    std::string in, out;
  } cases[] = {
      {Blank::unicode, "  a b  ", "a b"},
      {Blank::unicode, "\t\r\n x \r\n", "x"},
      {Blank::unicode, kNbsp + "nbsp\xE3\x80\x80", "nbsp"},  // no-break and ideographic space
      {Blank::unicode, "\v\f\xC2\x85x\xE1\x9A\x80", "x"},
      {Blank::unicode, "\xFF ", "\xFF"},                      // a stray byte is text
      {Blank::unicode, " \xE2\x80 ", "\xE2\x80"},             // so is a cut sequence
      {Blank::unicode, "\xE2\x80\x80\x80", "\x80"},            // and a byte after a space
      {Blank::unicode, "   ", ""},
      {Blank::unicode, kOverlongSpace + "x" + kOverlongNbsp, "x"},
      {Blank::unicode_valid, " \t" + kNbsp + "x\xE2\x80\xAF\r\n", "x"},
      {Blank::unicode_valid, kOverlongSpace + "x" + kOverlongNbsp, kOverlongSpace + "x" + kOverlongNbsp},
      {Blank::unicode_valid, "\xC0\xA0x\xFF ", "\xC0\xA0x\xFF"},
      {Blank::ascii, " \t\r\nx y\r\n", "x y"},
      {Blank::ascii, kNbsp + "x\v", kNbsp + "x\v"},
      {Blank::http, " \tx\t ", "x"},
      {Blank::http, "\r\n x\r\n", "\r\n x\r\n"},
      {Blank::space, "  x  ", "x"},
      {Blank::space, "\tx ", "\tx"},
      {Blank::space, "", ""},
  };
  for (const auto& c : cases) {
    // The enum is cast to int because gtest cannot stream it directly.
    EXPECT_EQ(trim(c.in, c.blank), c.out) << static_cast<int>(c.blank) << " " << c.in;
  }
}

// A lone continuation byte is not read as part of a no-break space, and zero-width space is not
// counted, so detection follows decoded White_Space code points.
TEST(HasWhiteSpace, AnyUnicodeSpaceAnywhere) {
  const struct {
    std::string text;
    bool has;
  } cases[] = {
      {"https://a.example/x", false}, {"", false},          {"a b", true},
      {"a\tb", true},                 {"\n", true},          {"a\vb", true},
      {"a\fb", true},                 {"x\r", true},         {"\xC2\x85", true},
      {"\xC2\xA0", true},             {"\xE1\x9A\x80", true}, {"\xE2\x80\x8A", true},
      {"\xE2\x80\x8B", false},        // zero-width space is no White_Space
      {"\xE2\x80\xA8", true},         {"\xE2\x80\xA9", true}, {"\xE2\x80\xAF", true},
      {"\xE2\x81\x9F", true},         {"\xE3\x80\x80", true}, {"\xC3\xA9", false},
      {"\xFF\xA0", false},             // bytes that are not UTF-8 are no space
  };
  for (const auto& c : cases) EXPECT_EQ(has_white_space(c.text), c.has) << c.text;
}

// Strict decoding rejects overlong forms, surrogates and values past U+10FFFF with size 1, so the
// caller resumes at the next byte. Lenient decoding returns the raw value with its full length. A
// truncated sequence is reported as one invalid piece covering its bytes.
TEST(DecodeUtf8, StrictAndLenientForms) {
  using json::Utf8Forms;
  constexpr char32_t kNone = json::kReplacementChar;
  const struct {
    std::string in;
    Utf8Forms forms;
    char32_t code_point;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a", Utf8Forms::strict, 'a', 1, true},
      {"\xC3\xA9", Utf8Forms::strict, 0xE9, 2, true},
      {kRadio, Utf8Forms::strict, 0x1F4FB, 4, true},
      {"\xF4\x8F\xBF\xBF", Utf8Forms::strict, 0x10FFFF, 4, true},
      {"\xFF", Utf8Forms::lenient, kNone, 1, false},
      {"\x80", Utf8Forms::lenient, kNone, 1, false},
      {"\xC0\xA0", Utf8Forms::lenient, kNone, 1, false},  // no form takes C0 or C1
      {"\xE2\x82", Utf8Forms::strict, kNone, 2, false},  // cut short: the start is one piece
      {"\xE2\x82" "A", Utf8Forms::lenient, kNone, 2, false},
      {"\xE0\x80\xA0", Utf8Forms::strict, kNone, 1, false},  // overlong
      {"\xE0\x80\xA0", Utf8Forms::lenient, 0x20, 3, true},
      {"\xF0\x80\x82\xA0", Utf8Forms::strict, kNone, 1, false},
      {"\xF0\x80\x82\xA0", Utf8Forms::lenient, 0xA0, 4, true},
      {"\xED\xA0\x80", Utf8Forms::strict, kNone, 1, false},  // surrogate
      {"\xED\xA0\x80", Utf8Forms::lenient, 0xD800, 3, true},
      {"\xF4\x90\x80\x80", Utf8Forms::strict, kNone, 1, false},  // past U+10FFFF
      {"\xF4\x90\x80\x80", Utf8Forms::lenient, 0x110000, 4, true},
  };
  for (const auto& c : cases) {
    // The second argument is the byte offset to start at. The last check uses offset 2 to land on
    // the two-byte character.
    const json::Utf8Char ch = json::decode_utf8(c.in, 0, c.forms);
    EXPECT_EQ(ch.code_point, c.code_point) << c.in;
    EXPECT_EQ(ch.size, c.size) << c.in;
    EXPECT_EQ(ch.valid, c.valid) << c.in;
  }
  // Decoding starts where asked.
  EXPECT_EQ(json::decode_utf8("ab\xC3\xA9", 2).code_point, char32_t{0xE9});
}

// Only letters, digits and "-._~" pass. Every other byte becomes % and two upper-case hex digits,
// so one two-byte character gives two escapes.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("Artist & Title"), "Artist%20%26%20Title");
  EXPECT_EQ(percent_encode("/vade"), "%2Fvade");
  EXPECT_EQ(percent_encode("\xC3\xA9+!*"), "%C3%A9%2B%21%2A");
}

// NUL, tab, CR and LF are dropped like the other C0 controls, and C1 controls are dropped as whole
// two-byte sequences. Only the ESC of a colour code goes, so "[31m" stays. Invalid bytes come out
// as the replacement character.
TEST(WithoutControls, DropsC0DelAndC1KeepsTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"41\a\x1b[31mred", "41[31mred"},
      {std::string("a\0b\r\n\tc", 7), "abc"},
      {"del\x7f", "del"},
      {"c1\xC2\x85\xC2\x9F end", "c1 end"},
      {"\xC2\xA0nbsp \xC3\xA9" + kRadio, "\xC2\xA0nbsp \xC3\xA9" + kRadio},
      {"bad\xFF", "bad" + kBad},
  };
  for (const auto& c : cases) EXPECT_EQ(without_controls(c.in), c.out) << c.out;
}

// Each byte gives exactly two lower-case digits, NUL included, so the output is always twice the
// input length.
TEST(HexEncode, TwoLowerCaseDigitsPerByteInOrder) {
  const struct {
    std::string in, out;
  } cases[] = {
      {std::string("\x00\x0A\xFF", 3), "000aff"},
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x10\x01\x7F\x80\xAB\xCD\xEF", "10017f80abcdef"},
      {"Az", "417a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(c.in), c.out) << c.out;
  // 24 random bytes make a call-in key of 48 digits.
  EXPECT_EQ(hex_encode(std::string(24, '\x5A')).size(), 48u);
}

// '=' and line ends are skipped wherever they appear. Leftover bits are dropped: "TWE" is 18 bits,
// giving 16 bits ("Ma") with 2 discarded, and "T" gives nothing. Space, tab, '.' and the URL-safe
// '-' and '_' make the whole result nullopt.
TEST(Base64DecodeLoose, SkipsPaddingAndLineEndsAnywhereAndDropsLeftoverBits) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWE", "Ma"},
      {"T", ""},
      {"", ""},
      {"TW\r\nFu\n", "Man"},
      {"=T=W=F=u=", "Man"},
      {"//79", "\xff\xfe\xfd"},
      {"+/+/", "\xfb\xff\xbf"},
      {"TWFuTWFu\nTWFu", "ManManMan"},
      // The URL-safe alphabet and anything else are no standard Base64.
      {"-_-_", std::nullopt},
      {"TW Fu", std::nullopt},
      {"TW\tFu", std::nullopt},
      {"TWFu.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_loose(c.in), c.out) << c.in;
}

// The limit counts characters, not bytes: two of the two-byte characters keep four bytes, and a
// four-byte character is never split.
TEST(CutChars, CutsAtACharacterBoundary) {
  EXPECT_EQ(cut_chars("abcdef", 3), "abc");
  EXPECT_EQ(cut_chars("ab", 3), "ab");
  EXPECT_EQ(cut_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(cut_chars(kRadio + kRadio, 1), kRadio);
  EXPECT_EQ(cut_chars("abc", 0), "");
}

}  // namespace
}  // namespace vade::platform
