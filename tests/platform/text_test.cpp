#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vade::platform {
namespace {

const std::string kRadio = "\xF0\x9F\x93\xBB";  // U+1F4FB
const std::string kBad = "\xEF\xBF\xBD";        // U+FFFD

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

TEST(TrimWhiteSpace, UnicodeSpaceAtBothEndsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x \r\n", "x"},
      {"\xC2\xA0" "nbsp\xE3\x80\x80", "nbsp"},  // no-break and ideographic space
      {"\xFF ", "\xFF"},                        // a stray byte is text
      {" \xE2\x80 ", "\xE2\x80"},               // so is a cut sequence
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("Artist & Title"), "Artist%20%26%20Title");
  EXPECT_EQ(percent_encode("/vade"), "%2Fvade");
  EXPECT_EQ(percent_encode("\xC3\xA9+!*"), "%C3%A9%2B%21%2A");
}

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

TEST(CutChars, CutsAtACharacterBoundary) {
  EXPECT_EQ(cut_chars("abcdef", 3), "abc");
  EXPECT_EQ(cut_chars("ab", 3), "ab");
  EXPECT_EQ(cut_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(cut_chars(kRadio + kRadio, 1), kRadio);
  EXPECT_EQ(cut_chars("abc", 0), "");
}

}  // namespace
}  // namespace vade::platform
