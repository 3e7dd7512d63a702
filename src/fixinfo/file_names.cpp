/*
 * Implements the file-name rules on UTF-32 text. Each public function decodes its UTF-8 input
 * through decode (lossy repair, then NFC), works on code points, and encodes the result back.
 * parse_file_name chains the stages: underscores become spaces, junk bracket groups and loose junk
 * words are removed, the leading track number is taken off, and then the first separator that
 * leaves text on both sides splits the artist from the title. The word lists are fixed arrays
 * compared against whole lower-cased words. decode throws std::runtime_error when ICU
 * normalisation is unavailable or fails.
 */
#include "fixinfo/file_names.h"

#include "json/utf8.h"
#include "platform/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vade::fixinfo {
namespace {

// Every rule works on code points, so "characters" and lengths below are
// code points and a list entry matches exactly when its bytes would.
using Text = std::u32string;
using TextView = std::u32string_view;

// A bracket group is junk when any of its words equals one of these exactly, so "(Official Video)"
// matches on "official".
constexpr std::array<TextView, 13> kBracketJunkWords = {
    U"official", U"lyrics", U"lyric", U"kbps", U"visualizer", U"audio", U"video",
    U"hd",       U"hq",     U"4k",    U"mp3",  U"copy",       U"final"};
constexpr std::array<TextView, 3> kBracketJunkParts = {U"www.", U".com", U"free download"};
// A word "official" followed by a word starting with one of these is dropped together with that
// word.
constexpr std::array<TextView, 6> kOfficialFollowers = {U"video", U"audio", U"music",
                                                        U"lyric", U"lyrics", U"visualizer"};
// These are dropped wherever they stand outside brackets.
constexpr std::array<TextView, 7> kLooseJunk = {U"final", U"copy", U"mp3", U"hq",
                                                U"kbps",  U"320",  U"lyrics"};
// Each separator needs its spaces, so a hyphenated name such as "Jay-Z" is never split.
constexpr std::array<TextView, 4> kNameSeparators = {U" - ", U" \u2013 ", U" \u2014 ", U" -- "};
// A title is generic when every word is from this list or is all ASCII digits.
constexpr std::array<TextView, 13> kGenericWords = {
    U"track", U"audio", U"unknown", U"untitled", U"piste", U"pista", U"titre",
    U"song",  U"new",   U"recording", U"sound",  U"artist", U"title"};
constexpr std::array<TextView, 5> kLiveWords = {U"live", U"concert", U"bootleg", U"rehearsal",
                                                U"unreleased"};
// In norm_text, the first of these words and everything after it are cut from the key.
constexpr std::array<TextView, 3> kFeaturingWords = {U"feat", U"ft", U"featuring"};

template <std::size_t N>
bool is_one_of(TextView word, const std::array<TextView, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_letter_or_digit(char32_t c) {
  // Any Unicode numeric type counts, so characters such as "½" are kept as digits.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool all_ascii_digits(TextView s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

bool starts_with_any(TextView s, TextView chars) {
  // Only the first character is tested. An empty text never matches.
  return !s.empty() && chars.find(s.front()) != TextView::npos;
}

icu::UnicodeString to_icu(TextView s) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                       static_cast<int32_t>(s.size()));
}

Text from_icu(const icu::UnicodeString& s) {
  Text out;
  out.reserve(static_cast<std::size_t>(s.length()));
  // Walks by code point with moveIndex32, so a surrogate pair yields one char32_t.
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(s.char32At(i)));
  return out;
}

// Outside text as NFC code points, each invalid UTF-8 sequence one U+FFFD.
Text decode(std::string_view utf8) {
  const std::string valid = platform::lossy_utf8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Throws instead of returning unnormalised text, because NFC is what makes list matches
  // byte-exact.
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is not available");
  const icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(valid), status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
  return from_icu(normal);
}

std::string encode(TextView s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) json::append_utf8(out, c);
  return out;
}

// Full lower-casing, the same in every language.
Text lower(TextView s) {
  icu::UnicodeString u = to_icu(s);
  // Full lower-casing can change the length: in the root locale, U+0130 becomes "i" plus U+0307,
  // two code points.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

TextView trim_start(TextView s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

TextView trim(TextView s) {
  s = trim_start(s);
  std::size_t end = s.size();
  while (end > 0 && is_space(s[end - 1])) --end;
  return s.substr(0, end);
}

// Runs of white space separate words. Leading and trailing space yield no empty words.
std::vector<Text> split_spaces(TextView s) {
  std::vector<Text> words;
  Text word;
  for (char32_t c : s) {
    if (!is_space(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

Text join(const std::vector<Text>& words) {
  Text out;
  for (const Text& w : words) {
    if (!out.empty()) out.push_back(U' ');
    out += w;
  }
  return out;
}

// Without leading and trailing characters that are not letters or digits.
TextView strip_edges(TextView s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && !is_letter_or_digit(s[begin])) ++begin;
  while (end > begin && !is_letter_or_digit(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// Any character that is neither a letter nor a digit splits words, so "AC/DC" gives "ac" and "dc".
std::vector<Text> words_of(TextView s) {
  std::vector<Text> words;
  Text piece;
  for (char32_t c : s) {
    if (is_letter_or_digit(c)) {
      piece.push_back(c);
    } else if (!piece.empty()) {
      words.push_back(lower(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) words.push_back(lower(piece));
  return words;
}

Text cleaned(TextView s) {
  const Text joined = join(split_spaces(s));
  const auto edge = [](char32_t c) {
    return is_space(c) || c == U',' || c == U'-' || c == U'.' || c == U'_';
  };
  std::size_t begin = 0, end = joined.size();
  while (begin < end && edge(joined[begin])) ++begin;
  while (end > begin && edge(joined[end - 1])) --end;
  // For example, "  -- Song_ . " joins to "-- Song_ ." and is cut to "Song".
  return joined.substr(begin, end - begin);
}

bool is_junk_group(TextView inner) {
  const Text content = lower(trim(inner));
  // A blank group passes this all_of too, so "( )" and "(2019)" are both junk.
  if (std::all_of(content.begin(), content.end(),
                  [](char32_t c) { return is_ascii_digit(c) || c == U' '; })) {
    return true;
  }
  for (const Text& w : words_of(content)) {
    if (is_one_of(w, kBracketJunkWords)) return true;
    // This also catches forms such as "320kbps".
    if (w.size() >= 4 && TextView(w).ends_with(U"kbps")) return true;
  }
  return std::any_of(kBracketJunkParts.begin(), kBracketJunkParts.end(),
                     [&](TextView part) { return content.find(part) != Text::npos; });
}

Text without_junk_brackets(TextView s) {
  Text out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    const char32_t closer = c == U'(' ? U')' : c == U'[' ? U']' : c == U'{' ? U'}' : 0;
    if (closer == 0) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The group ends at the first closer of the same kind; nested openers inside it are not
    // counted.
    const std::size_t close = s.find(closer, i + 1);
    if (close != TextView::npos && is_junk_group(s.substr(i + 1, close - i - 1))) {
      // The space keeps neighbouring words apart, so "Song(Lyrics)Live" becomes "Song Live".
      out.push_back(U' ');
      i = close + 1;
    } else {
      // Not a junk group: the opener is text, and groups inside it still count.
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

Text without_track_number(TextView text) {
  const TextView t = trim_start(text);
  TextView x = t;
  const Text low = lower(t);
  // Lower-casing leaves the ASCII "track " prefix six code points long, so substr(6) on the
  // original text lines up with the prefix.
  if (low.size() > 6 && (low.starts_with(U"track ") || low.starts_with(U"track_"))) {
    const TextView a = t.substr(6);
    std::size_t digits = 0;
    while (digits < a.size() && is_ascii_digit(a[digits])) ++digits;
    const TextView after = trim_start(a.substr(digits));
    // For example, in "Track 05 - Title" the word "Track" is dropped, leaving "05 - Title". A bare
    // "Track 5" is also cut to "5".
    if (digits > 0 && (after.empty() || starts_with_any(after, U"-._"))) x = a;
  }
  std::size_t d = 0;
  while (d < x.size() && is_ascii_digit(x[d])) ++d;
  const TextView r = x.substr(d);
  // The digits must stand apart from the text: "99 Luftballons" stays whole, but "05 Title" and "3
  // - Title" lose their number.
  const bool apart = x.starts_with(U'0') || starts_with_any(r, U")-._") ||
                     starts_with_any(trim_start(r), U"-.");
  // More than three digits is read as part of the name, so "2001 A Space Odyssey" is kept whole.
  if (!apart || d == 0 || d > 3) return Text(x);
  TextView u = r;
  // Disc and track, as in "1-05 Title".
  if (r.size() >= 4 && r[0] == U'-' && is_ascii_digit(r[1]) && is_ascii_digit(r[2]) &&
      (r[3] == U' ' || r[3] == U'.' || r[3] == U'-')) {
    // For example, with "1-05 Title", r is "-05 Title" and u becomes " Title", which ends as
    // "Title".
    u = r.substr(3);
  } else if (r.empty()) {
    return Text(x);
  }
  std::size_t k = 0;
  while (k < u.size() && TextView(U" .-_)").find(u[k]) != TextView::npos) ++k;
  // At least one separator character must be removed and text must remain after it, so "05." is
  // returned unchanged.
  if (k >= 1 && k < u.size()) return Text(u.substr(k));
  return Text(x);
}

bool keep_word_in_live_title(TextView word) {
  Text kept;
  for (char32_t c : lower(word)) {
    if (is_letter_or_digit(c)) kept.push_back(c);
  }
  // Punctuation is dropped before comparing, so "(Live)" and "Live," both match.
  if (is_one_of(kept, kLiveWords)) return false;
  // A four-digit year starting with 19 or 20, such as "(1999)", is dropped too.
  const bool year = kept.size() == 4 && all_ascii_digits(kept) &&
                    (kept.starts_with(U"19") || kept.starts_with(U"20"));
  return !year;
}

void erase_all(Text& s, TextView what) {
  // The search resumes at the erase point, so adjacent pairs like "()()" are both removed.
  for (std::size_t at = s.find(what); at != Text::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// The Latin-1 letters a comparison key folds to their base letter.
char32_t folded(char32_t c) {
  // Callers lower-case first, so only lower-case letters need cases here.
  switch (c) {
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': return U'a';
    case U'ç': return U'c';
    case U'è': case U'é': case U'ê': case U'ë': return U'e';
    case U'ì': case U'í': case U'î': case U'ï': return U'i';
    case U'ñ': return U'n';
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': return U'o';
    case U'ù': case U'ú': case U'û': case U'ü': return U'u';
    default: return c;
  }
}

}  // namespace

ParsedName parse_file_name(std::string_view name) {
  Text text = decode(name);
  // Underscores become spaces before any other rule, so "Artist_-_Title" reaches the separators as
  // "Artist - Title".
  std::replace(text.begin(), text.end(), U'_', U' ');
  const std::vector<Text> words = split_spaces(without_junk_brackets(text));
  std::vector<Text> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The stripped, lowered form is only used for comparing; a kept word goes into the result as
    // written.
    const Text t(strip_edges(lower(words[i])));
    const bool has_next = i + 1 < words.size();
    const Text n = has_next ? lower(words[i + 1]) : Text();
    if (t == U"official" && has_next &&
        std::any_of(kOfficialFollowers.begin(), kOfficialFollowers.end(),
                    [&](TextView f) { return n.starts_with(f); })) {
      ++i;
      // "Official Music Video" loses all three words: "official", "music" as its follower, and
      // "video" here.
      if (n.starts_with(U"music") && i + 1 < words.size() && lower(words[i + 1]).starts_with(U"video")) ++i;
    } else if (all_ascii_digits(t) && has_next && strip_edges(n) == U"kbps") {
      ++i;
    } else if (is_one_of(t, kLooseJunk) || (t.size() > 4 && t.ends_with(U"kbps"))) {
      // dropped
    } else {
      kept.push_back(words[i]);
    }
  }
  // The track number is taken off the whole remainder before any split.
  const Text s = cleaned(without_track_number(join(kept)));
  // Separators are tried in list order, and only the first place each one occurs. "A - B - C"
  // splits into artist "A" and title "B - C".
  for (TextView sep : kNameSeparators) {
    const std::size_t at = s.find(sep);
    if (at == Text::npos) continue;
    const Text left = cleaned(without_track_number(TextView(s).substr(0, at)));
    const Text right = cleaned(TextView(s).substr(at + sep.size()));
    if (!left.empty() && !right.empty()) return {encode(left), encode(right)};
  }
  // With no usable split, the whole text is the title and the artist is empty.
  return {"", encode(s)};
}

std::string strip_junk_brackets(std::string_view text) {
  return encode(without_junk_brackets(decode(text)));
}

std::string strip_track_number(std::string_view text) {
  return encode(without_track_number(decode(text)));
}

std::string clean_name(std::string_view text) { return encode(cleaned(decode(text))); }

std::vector<std::string> alnum_words(std::string_view text) {
  std::vector<std::string> out;
  for (const Text& w : words_of(decode(text))) out.push_back(encode(w));
  return out;
}

bool is_generic_title(std::string_view title) {
  const std::vector<Text> words = words_of(decode(title));
  // An empty word list gives true, so a title of only punctuation or nothing is generic.
  return std::all_of(words.begin(), words.end(),
                     [](const Text& w) { return is_one_of(w, kGenericWords) || all_ascii_digits(w); });
}

bool looks_vade(std::string_view text) {
  const std::vector<Text> words = words_of(decode(text));
  // Matches whole words only: "Lively" does not count, but "Live!" does.
  return std::any_of(words.begin(), words.end(), [](const Text& w) { return is_one_of(w, kLiveWords); });
}

bool keep_in_vade_title(std::string_view word) { return keep_word_in_live_title(decode(word)); }

std::string vade_title(std::string_view title) {
  const Text text = decode(title);
  std::vector<Text> kept;
  for (Text& w : split_spaces(text)) {
    // Whole words go: "Song [Live]" keeps only "Song".
    if (keep_word_in_live_title(w)) kept.push_back(std::move(w));
  }
  Text out = without_junk_brackets(join(kept));
  // Removes empty pairs that are left after words inside them were dropped.
  erase_all(out, U"()");
  erase_all(out, U"[]");
  out = cleaned(out);
  // When no word survives, as with "Live 1999", the full cleaned title is used, giving "Live 1999
  // (Live)".
  if (out.empty()) out = cleaned(text);
  return encode(out) + " (Live)";
}

std::string norm_text(std::string_view text) {
  Text outside;
  int depth = 0;
  for (char32_t c : decode(text)) {
    if (c == U'(' || c == U'[' || c == U'{') {
      ++depth;
    } else if (c == U')' || c == U']' || c == U'}') {
      // Nesting is counted, and an unmatched closer never drives the depth below zero.
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      outside.push_back(c);
    }
  }
  Text mapped;
  for (char32_t c : lower(outside)) {
    if (c == U'&') {
      // Both "Simon & Garfunkel" and "Simon and Garfunkel" get the key "simon and garfunkel".
      mapped += U" and ";
    } else if (is_letter_or_digit(c)) {
      mapped.push_back(folded(c));
    } else {
      mapped.push_back(U' ');
    }
  }
  std::vector<Text> words = split_spaces(mapped);
  const auto feat = std::find_if(words.begin(), words.end(),
                                 [](const Text& w) { return is_one_of(w, kFeaturingWords); });
  // For example, "Song (Remix) feat. X & Y" becomes "song feat x and y" and is cut to "song".
  words.erase(feat, words.end());
  return encode(join(words));
}

}  // namespace vade::fixinfo
