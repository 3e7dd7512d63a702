// Reading a song's file name the way a person would: junk brackets, loose
// junk words and track numbers dropped, the rest split into artist and
// title; titles that say nothing; live recordings and the title they are
// shown with; the comparison key of an artist or a title.
//
// Text is UTF-8. Letters, digits and white space are Unicode's Alphabetic,
// Numeric and White_Space properties, lower-casing is full Unicode
// lower-casing, both after NFC normalisation (file names on Linux are often
// decomposed). Invalid UTF-8 is read with each bad sequence as U+FFFD.
// Lengths count characters (code points), word lists match whole lower-
// cased words exactly, and every text given back is in NFC.
//
// Pure functions: no state, no lock, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vade::fixinfo {

struct ParsedName {
  std::string artist;  // may be empty
  std::string title;
  bool operator==(const ParsedName&) const = default;
};

// Artist and title from a file name without folder and extension (or from
// a title tag that reads like one).
ParsedName parse_file_name(std::string_view name);
// Junk bracket groups replaced by one space each.
std::string strip_junk_brackets(std::string_view text);
// Without a leading track number.
std::string strip_track_number(std::string_view text);
// White-space runs collapsed to one space; white space, ",", "-", "." and
// "_" taken off both ends.
std::string clean_name(std::string_view text);
// The runs of letters and digits, lower-cased.
std::vector<std::string> alnum_words(std::string_view text);

// The title says nothing about the song ("Track 1", "New recording 12").
bool is_generic_title(std::string_view title);
// The text names a live or unreleased recording.
bool looks_vade(std::string_view text);
// The word stays in a live recording's title.
bool keep_in_vade_title(std::string_view word);
// The title a live recording is shown with, ending in " (Live)".
std::string vade_title(std::string_view title);

// The comparison key: lower-case words joined by single spaces, possibly
// empty. Bracketed parts and everything from a "feat"/"ft"/"featuring"
// word on are left out; accented Latin-1 vowels, "ç" and "ñ" fold to their
// base letter.
std::string norm_text(std::string_view text);

}  // namespace vade::fixinfo
