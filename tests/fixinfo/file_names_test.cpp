/*
 * Checks the file-name rules in one table, each row naming a rule, an input name and the expected
 * text. The rules are the name parser, the cleaners for junk brackets, track numbers and spacing,
 * the word splitter, the generic-title, live-marker and keep checks, the live-title rewrite and
 * the matching normaliser. `apply` sends each row to its function and turns every kind of answer
 * into one string, so a single comparison covers all of them. Many rows are paired so that a near
 * miss is shown to stay unchanged, for example "Track 5" against "Track 5 Steps", or "Alive"
 * against "Live at the Arena".
 */
#include "fixinfo/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace vade::fixinfo {
namespace {

// The order of the enumerators is the number printed when a row fails, through static_cast<int>:
// parse is 0, junk_brackets is 1 and so on up to norm at 9.
enum class Rule { parse, junk_brackets, track_number, clean, words, generic, live, keep, live_title, norm };

// Every rule's answer as one text: a parsed name as "artist|title", a word
// list joined by ",", a yes-or-no as "true" or "false".
std::string apply(Rule rule, const std::string& in) {
  // Booleans become the words "true" and "false" so the expected column can stay plain text for
  // every rule.
  const auto yes_no = [](bool b) { return std::string(b ? "true" : "false"); };
  switch (rule) {
    case Rule::parse: {
      // Parsing runs the whole chain: track number, junk, separator split and clean. Row "01 -
      // Artist - Title" loses "01 - " and then splits at the first " - ".
      const ParsedName p = parse_file_name(in);
      // An empty artist still yields a leading bar, so "02. Song Name (1) FINAL 320kbps" expects
      // "|Song Name" and a name with no separator expects everything on the title side.
      return p.artist + "|" + p.title;
    }
    // The rows show that each junk group is replaced by one space and everything else is kept, so
    // "Song (1 2)" becomes "Song" plus two spaces: the one already there and the one standing for
    // the group.
    case Rule::junk_brackets: return strip_junk_brackets(in);
    // Rows such as "7 Lakes", "1979", "2Night" and "01 " come back unchanged, and only the ASCII
    // digits in the rows are ever removed.
    case Rule::track_number: return strip_track_number(in);
    // Spacing runs collapse to one space and the edge punctuation goes. An input made only of
    // spaces and punctuation, such as " - . ", ends as the empty string.
    case Rule::clean: return clean_name(in);
    // Word lists have no single-string form, so they are joined here.
    case Rule::words: {
      std::string out;
      // A comma goes in only before the second and later words. "Bootleg-1999" gives
      // "bootleg,1999", and an input with no words, such as "-- ,", gives "".
      for (const std::string& w : alnum_words(in)) out += (out.empty() ? "" : ",") + w;
      return out;
    }
    // An empty string and a lone "5" count as generic in the table. A non-ASCII digit does not.
    case Rule::generic: return yes_no(is_generic_title(in));
    // Matching is by whole word, so "Alive", "deliver" and "Lives" are false while "Bootleg-1999"
    // is true.
    case Rule::live: return yes_no(looks_vade(in));
    case Rule::keep: return yes_no(keep_in_vade_title(in));
    // The expected outputs show the live marker removed and " (Live)" appended once at the end.
    case Rule::live_title: return vade_title(in);
    // norm_text drops feature credits and bracketed groups and lower-cases. Composed and
    // decomposed spellings are expected to give the same result.
    case Rule::norm: return norm_text(in);
  }
  // Each enumerator returns inside the switch. This line is reached only for a value outside the
  // enum, which yields "".
  return {};
}

// Kept as std::string so they can be joined with plain literals using +, as in "Artist" +
// kEmSpace.
const std::string kAcute = "\xCC\x81";   // U+0301, as in a decomposed file name
const std::string kTilde = "\xCC\x83";   // U+0303
const std::string kNbsp = "\xC2\xA0";    // U+00A0
const std::string kEmSpace = "\xE2\x80\x83";
// A row expects an invalid byte (\xFF) in the artist to come back as this replacement character
// instead of being dropped.
const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

// Every row runs even after a failure, so one run lists every rule that disagrees.
TEST(FileNames, EachRuleReadsNamesAsAPersonWould) {
  // The rows are aggregates of rule, input and expected output. std::string members let the rows
  // mix literals and the constants above.
  const struct {
    Rule rule;
    std::string in, out;
  } cases[] = {
      // Track number first, then the first separator splits.
      {Rule::parse, "01 - Artist - Title", "Artist|Title"},
      {Rule::parse, "Artist - Title (Official Music Video) [HD]", "Artist|Title"},
      {Rule::parse, "Artist_-_Title_(Lyrics)", "Artist|Title"},
      {Rule::parse, "02. Song Name (1) FINAL 320kbps", "|Song Name"},
      {Rule::parse, "Artist - 320 kbps Title copy", "Artist|Title"},
      {Rule::parse, "Artist - Title 320 KBPS. Final.", "Artist|Title"},
      // Only "music" followed by a "video" word drops three words.
      {Rule::parse, "Artist - Title official lyric video", "Artist|Title video"},
      {Rule::parse, "Artist - Title Official Music Videos", "Artist|Title"},
      {Rule::parse, "Artist - Lyric", "Artist|Lyric"},  // "lyric" alone is no loose junk
      {Rule::parse, "A - B - C", "A|B - C"},
      {Rule::parse, "Artist \xE2\x80\x93 Title", "Artist|Title"},  // en dash
      {Rule::parse, "Artist \xE2\x80\x94 Title", "Artist|Title"},  // em dash
      {Rule::parse, "Artist -- Title", "Artist|Title"},
      {Rule::parse, "A \xE2\x80\x93 B - C", "A \xE2\x80\x93 B|C"},  // " - " is tried first
      {Rule::parse, "Title - ", "|Title"},
      {Rule::parse, "(2019) Artist - Title", "Artist|Title"},
      {Rule::parse, "Artist - Title (Free Download)", "Artist|Title"},
      {Rule::parse, "Some Song (Remix)", "|Some Song (Remix)"},
      {Rule::parse, "Track 05 - Intro", "|Intro"},
      {Rule::parse, "Track 5", "|5"},
      {Rule::parse, "7 Lakes", "|7 Lakes"},
      {Rule::parse, "99 Steps", "|99 Steps"},
      {Rule::parse, "1979", "|1979"},
      {Rule::parse, "001 Title", "|Title"},
      {Rule::parse, "12) Artist - Title", "Artist|Title"},
      {Rule::parse, "1-05 Some Title", "|Some Title"},
      {Rule::parse, "Artist - 02 Title", "Artist|02 Title"},  // only the artist side loses a number
      {Rule::parse, "Artist" + kEmSpace + "-" + kNbsp + "Title", "Artist|Title"},
      {Rule::parse, "01 Rene" + kAcute + "e - Song", "Ren\xC3\xA9" "e|Song"},  // given back composed
      {Rule::parse, "Artist\xFF - Title", "Artist" + kBad + "|Title"},

      {Rule::junk_brackets, "Song (1) [2019] ()", "Song      "},
      {Rule::junk_brackets, "Song (1 2)", "Song  "},
      {Rule::junk_brackets, "Song (1" + kNbsp + "2)", "Song (1" + kNbsp + "2)"},
      {Rule::junk_brackets, "Song (Audiophile Mix)", "Song (Audiophile Mix)"},
      {Rule::junk_brackets, "Song {Hd Remaster}", "Song  "},
      {Rule::junk_brackets, "Song (192Kbps)", "Song  "},
      {Rule::junk_brackets, "Song [via www.example.net]", "Song  "},
      {Rule::junk_brackets, "Song (example.COM rip)", "Song  "},
      {Rule::junk_brackets, "Song (Free  Download)", "Song (Free  Download)"},
      // A group that is not junk still has its own groups examined.
      {Rule::junk_brackets, "A [Remix (2019)]", "A [Remix  ]"},
      // Nesting is not counted: the first closer of the kind ends the group.
      {Rule::junk_brackets, "A (Remix (1) HD) B", "A (Remix   HD) B"},
      {Rule::junk_brackets, "Song (Remix [HD] edit", "Song (Remix   edit"},
      {Rule::junk_brackets, "Song (", "Song ("},
      {Rule::junk_brackets, "Song (1]", "Song (1]"},

      {Rule::track_number, "01 Title", "Title"},
      {Rule::track_number, "1. Title", "Title"},
      {Rule::track_number, "12) Title", "Title"},
      {Rule::track_number, "3 - Title", "Title"},
      {Rule::track_number, "05_Title", "Title"},
      {Rule::track_number, "1-05 Title", "Title"},
      {Rule::track_number, "  2. Title", "Title"},
      {Rule::track_number, "7 Lakes", "7 Lakes"},
      {Rule::track_number, "99 Steps", "99 Steps"},
      {Rule::track_number, "1979", "1979"},
      {Rule::track_number, "2Night", "2Night"},
      {Rule::track_number, "1000 Days - Title", "1000 Days - Title"},
      {Rule::track_number, "Track 05 - Intro", "Intro"},
      {Rule::track_number, "TRACK_07_Title", "Title"},
      {Rule::track_number, "Track 5", "5"},
      {Rule::track_number, "Track 5 Steps", "Track 5 Steps"},
      {Rule::track_number, "01 ", "01 "},
      {Rule::track_number, "\xD9\xA1\xD9\xA2 Title", "\xD9\xA1\xD9\xA2 Title"},  // Arabic-Indic digits
      {Rule::track_number, "\xC2\xB9 Title", "\xC2\xB9 Title"},                  // superscript one

      {Rule::clean, "  a \t  b  ", "a b"},
      {Rule::clean, "_-.,Title,.-_", "Title"},
      {Rule::clean, "\xE3\x80\x80Title" + kNbsp, "Title"},
      {Rule::clean, "a" + kEmSpace + kEmSpace + "b", "a b"},
      {Rule::clean, " - . ", ""},

      {Rule::words, "Bootleg-1999", "bootleg,1999"},
      {Rule::words, "Alive", "alive"},
      {Rule::words, "\xC3\x80" "B\xC2\xBD c", "\xC3\xA0" "b\xC2\xBD,c"},  // ½ is a digit
      {Rule::words, "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
      {Rule::words, "\xC4\xB0x", "i\xCC\x87x"},  // full lower-casing: İ is i and a dot
      {Rule::words, "-- ,", ""},

      {Rule::generic, "Track 1", "true"},
      {Rule::generic, "Audio 01", "true"},
      {Rule::generic, "New recording 12", "true"},
      {Rule::generic, "Track 1 Audio", "true"},
      {Rule::generic, "Artist", "true"},
      {Rule::generic, "Title", "true"},
      {Rule::generic, "PISTE_03", "true"},
      {Rule::generic, "---", "true"},
      {Rule::generic, "", "true"},
      {Rule::generic, "5", "true"},
      {Rule::generic, "Song for you", "false"},
      {Rule::generic, "Track 1 Intro", "false"},
      {Rule::generic, "\xC2\xB9", "false"},          // superscript one: a digit, not an ASCII one
      {Rule::generic, "Track \xD9\xA3", "false"},

      {Rule::live, "Live at the Arena", "true"},
      {Rule::live, "Bootleg-1999", "true"},
      {Rule::live, "REHEARSAL take", "true"},
      {Rule::live, "(unreleased)", "true"},
      {Rule::live, "Alive", "false"},
      {Rule::live, "deliver", "false"},
      {Rule::live, "Lives", "false"},

      {Rule::keep, "(Live", "false"},
      {Rule::keep, "L-i-v-e", "false"},
      {Rule::keep, "[Concert]", "false"},
      {Rule::keep, "1999)", "false"},
      {Rule::keep, "2001", "false"},
      {Rule::keep, "1899", "true"},
      {Rule::keep, "20011", "true"},
      {Rule::keep, "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x91", "true"},  // full-width 2001
      {Rule::keep, "Song", "true"},

      {Rule::live_title, "Song (Live 1999)", "Song (Live)"},
      {Rule::live_title, "Song [live] 2001", "Song (Live)"},
      {Rule::live_title, "Song - live at home", "Song - at home (Live)"},
      {Rule::live_title, "Concert Live", "Concert Live (Live)"},
      {Rule::live_title, "Song ( Live ) [HD]", "Song (Live)"},
      // A dropped word takes its punctuation with it.
      {Rule::live_title, "Song (Live at Wembley)", "Song at Wembley) (Live)"},
      {Rule::live_title, "Song (Live) at Wembley", "Song at Wembley (Live)"},

      {Rule::norm, "Ren\xC3\xA9" "e & Jo-Ann", "renee and jo ann"},
      {Rule::norm, "Rene" + kAcute + "e & Jo-Ann", "renee and jo ann"},
      {Rule::norm, "Artist feat. Other", "artist"},
      {Rule::norm, "Artist Ft.Other", "artist"},
      {Rule::norm, "Defeat", "defeat"},
      {Rule::norm, "Title (Remix) [Radio Edit]", "title"},
      {Rule::norm, "\xC3\x91" "and\xC3\xBA ft Someone", "nandu"},
      {Rule::norm, "N" + kTilde + "andu" + kAcute + " ft Someone", "nandu"},
      {Rule::norm, "Stra\xC3\x9F" "e x Other", "stra\xC3\x9F" "e x other"},
      {Rule::norm, "\xC3\x86ther \xC3\x90\xC3\xB3 \xC3\xBF \xC4\x80", "\xC3\xA6ther \xC3\xB0o \xC3\xBF \xC4\x81"},
      {Rule::norm, "(Intro", ""},
      {Rule::norm, "Intro) Title", "intro title"},
      {Rule::norm, "(a [b) c] d", "d"},
      {Rule::norm, "Rock&Roll", "rock and roll"},
      {Rule::norm, "A\tB" + kNbsp + kNbsp + "C", "a b c"},
      {Rule::norm, "Bad\xFFName", "bad name"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so the loop keeps going past a failing row.
  for (const auto& c : cases) {
    // The message gives the rule number and the raw input, which is needed because the rows share
    // one test name.
    EXPECT_EQ(apply(c.rule, c.in), c.out) << "rule " << static_cast<int>(c.rule) << ": " << c.in;
  }
}

}  // namespace
}  // namespace vade::fixinfo
