/*
 * Judges the raw candidates of a lookup against the song's names, duration and file name. Each
 * candidate gets a score from 0 to 100, which is shown, and a rank, used only for ordering. The
 * rank also subtracts a duration penalty and adds a small per-service tie-breaker. A bonus then
 * rewards candidates two services agree on, the list is sorted by rank and repeated songs are
 * merged. Finally the code decides whether the top match is sure enough to apply without asking.
 */
#include "fixinfo/fix_scoring.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fixinfo/file_names.h"
#include "fixinfo/name_similarity.h"
#include "platform/text.h"

namespace vade::fixinfo {

namespace {

// With an artist, the score is 60% title similarity and 40% artist similarity; without one, title
// similarity alone is scaled to at most 85, so a title-only match never reaches 100.
constexpr double kTitleWeight = 0.6;
constexpr double kArtistWeight = 0.4;
constexpr double kTitleOnlyFactor = 85;
// A match with one name of a shared credit counts at 97% of its similarity, slightly below a match
// with the whole credit.
constexpr double kCreditPart = 0.97;  // one name of a shared artist credit
constexpr double kTimeTolerance = 3;  // seconds
constexpr double kTimeSpan = 90;      // seconds at which the time penalty is full
constexpr double kTimePenalty = 4;
constexpr double kNoTimePenalty = 1.5;
constexpr double kAgreementBonus = 3;

struct Scored {
  Candidate candidate;
  double rank = 0;
};

// Every piece of `text` between occurrences of `separator`.
std::vector<std::string> split_all(const std::vector<std::string>& texts,
                                   std::string_view separator) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    std::size_t from = 0;
    // Example: "a feat b" split on " feat" gives "a" and " b"; text without the separator, even
    // empty text, gives one piece.
    for (std::size_t at = text.find(separator); at != std::string::npos;
         at = text.find(separator, from)) {
      out.push_back(text.substr(from, at - from));
      from = at + separator.size();
    }
    out.push_back(text.substr(from));
  }
  return out;
}

// The names of an artist credit ("A & B feat. C", "A x B", "A and B").
// Only ASCII letters take part in the separators, so ASCII lower-casing
// finds them all.
std::vector<std::string> credit_parts(std::string_view artist) {
  std::string lower(artist);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // Example: "A & B feat. C" first becomes "a " and " b feat. c", and " feat" then splits the
    // second into " b" and ". c"; leftover spaces and dots are left for norm_text to handle.
    if (lower[i] == '&' || lower[i] == ',' || lower[i] == '/') {
      parts.push_back(lower.substr(from, i - from));
      from = i + 1;
    }
  }
  parts.push_back(lower.substr(from));
  for (std::string_view separator : {" feat", " x ", " and "}) {
    parts = split_all(parts, separator);
  }
  return parts;
}

bool holds(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

Scored score_candidate(Candidate c, const SongName& song, const std::string& title_key,
                       const std::vector<std::string>& file_words) {
  const double ts = name_similarity(title_key, norm_text(c.title));
  double base = 0;
  if (!platform::trim(song.artist).empty()) {
    const std::string na = norm_text(song.artist);
    double as = name_similarity(na, norm_text(c.artist));
    // The artist similarity is the best of the whole credit and each of its names.
    for (const std::string& part : credit_parts(c.artist)) {
      as = std::max(as, kCreditPart * name_similarity(na, norm_text(part)));
    }
    // Example: title similarity 1.0 and artist similarity 0.5 give (0.6 + 0.2) × 100 = 80 before
    // penalties.
    base = (ts * kTitleWeight + as * kArtistWeight) * 100;
  } else {
    base = ts * kTitleOnlyFactor;
  }

  int penalty = 0;
  const std::vector<std::string> title_words = alnum_words(c.title);
  // Only the largest penalty counts, taken from version words that the candidate's title has and
  // the file name lacks, so a version the file itself names costs nothing.
  for (const auto& [word, points] : kVersionWords) {
    if (holds(title_words, word) && !holds(file_words, word)) {
      penalty = std::max<int>(penalty, points);
    }
  }
  // The score is clamped to 0..100 before rounding, so the cast to uint8_t cannot wrap.
  c.score = static_cast<std::uint8_t>(std::round(std::clamp(base - penalty, 0.0, 100.0)));

  // Without both durations above zero, a flat 1.5 is subtracted. With them, the penalty grows
  // linearly to 4 at a difference of 90 s: 45 s off costs 2. time_ok means the difference is at
  // most 3 s.
  double time_penalty = kNoTimePenalty;
  c.time_ok = false;
  if (song.duration && c.duration && *song.duration > 0 && *c.duration > 0) {
    const double d = std::fabs(*song.duration - *c.duration);
    c.time_ok = d <= kTimeTolerance;
    time_penalty = std::min(d, kTimeSpan) / kTimeSpan * kTimePenalty;
  }
  // Equal scores are ordered iTunes, then ZMI, then any other source.
  const double tie_breaker = c.source == "iTunes" ? 0.03 : c.source == "ZMI" ? 0.02 : 0.0;
  const double rank = c.score - time_penalty + tie_breaker;
  return {std::move(c), rank};
}

// Candidates that two or more services agree on gain the bonus.
void add_agreement_bonus(std::vector<Scored>& scored) {
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(scored.size());
  for (const Scored& s : scored) {
    keys.emplace_back(norm_text(s.candidate.title), norm_text(s.candidate.artist));
  }
  std::vector<bool> agreed(scored.size(), false);
  for (std::size_t i = 0; i < scored.size(); ++i) {
    for (std::size_t j = 0; j < scored.size() && !agreed[i]; ++j) {
      // Candidates agree when their normalised title and artist match and their sources differ;
      // comparing a candidate with itself never counts, since its source is equal.
      agreed[i] = keys[i] == keys[j] && scored[i].candidate.source != scored[j].candidate.source;
    }
  }
  for (std::size_t i = 0; i < scored.size(); ++i) {
    if (!agreed[i]) continue;
    Candidate& c = scored[i].candidate;
    // The shown score is capped at 100, while the rank always gets the full bonus.
    c.score = static_cast<std::uint8_t>(std::min<int>(100, c.score + kAgreementBonus));
    scored[i].rank += kAgreementBonus;
  }
}

struct Identity {
  std::string title;
  std::string artist;
  std::string album;
  bool operator==(const Identity&) const = default;
};

// One entry per song: a later duplicate lends its year and cover where the
// kept one has none, and its source.
std::vector<Candidate> merge_duplicates(std::vector<Scored> sorted) {
  std::vector<Candidate> kept;
  std::vector<Identity> ids;
  for (Scored& s : sorted) {
    Candidate& c = s.candidate;
    // The album is part of the identity, so the same song on two albums stays as two entries.
    Identity id{norm_text(c.title), norm_text(c.artist), norm_text(c.album)};
    const auto same = std::find(ids.begin(), ids.end(), id);
    if (same == ids.end()) {
      ids.push_back(std::move(id));
      kept.push_back(std::move(c));
      continue;
    }
    Candidate& k = kept[static_cast<std::size_t>(same - ids.begin())];
    if (k.year.empty()) k.year = c.year;
    if (k.cover.empty()) k.cover = c.cover;
    // Example: an iTunes entry with a Deezer duplicate becomes "iTunes + Deezer"; the substring
    // check keeps a source from being added twice.
    if (k.source.find(c.source) == std::string::npos) k.source += " + " + c.source;
  }
  return kept;
}

bool sure_enough(const std::vector<Candidate>& list, const SongName& song, bool live) {
  // A live recording, a song without an artist or an empty list is never applied automatically.
  if (list.empty() || live || platform::trim(song.artist).empty()) return false;
  if (list.front().score < kAutoScore) return false;
  const std::string title = norm_text(list.front().title);
  const std::string artist = norm_text(list.front().artist);
  // The top candidate must reach kAutoScore, and every other candidate that also reaches it must
  // have the same title and artist, differing only in album.
  return std::all_of(list.begin() + 1, list.end(), [&](const Candidate& c) {
    return c.score < kAutoScore || (norm_text(c.title) == title && norm_text(c.artist) == artist);
  });
}

}  // namespace

Judged judge_candidates(const std::vector<Candidate>& found, const SongName& song, bool live) {
  const std::string title_key = norm_text(song.title);
  const std::vector<std::string> file_words = alnum_words(song.file);
  std::vector<Scored> scored;
  for (const Candidate& c : found) {
    // Candidates with a blank title are dropped before scoring.
    if (platform::trim(c.title).empty()) continue;
    scored.push_back(score_candidate(c, song, title_key, file_words));
  }
  add_agreement_bonus(scored);
  // A stable sort keeps service order among equal ranks, so the merge below keeps the first
  // service's entry.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.rank > b.rank; });
  Judged judged;
  judged.candidates = merge_duplicates(std::move(scored));
  judged.automatic = sure_enough(judged.candidates, song, live);
  return judged;
}

}  // namespace vade::fixinfo
