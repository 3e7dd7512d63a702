// How the matches of a fix-info lookup are judged: each candidate scored
// against the song's artist, title, file name and length, agreeing
// services rewarded, the list ranked, duplicates merged, and the decision
// whether the best one is sure enough to be applied without asking.
//
// The name decides the score (0..100); the length, a missing length and
// the source only move the rank, which breaks near ties.
//
// Pure functions: no state, no lock, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "fixinfo/candidate.h"

namespace vade::fixinfo {

// Words that mark a different version of a song, and the score points a
// candidate loses for one its file name does not carry.
inline constexpr std::pair<std::string_view, std::uint8_t> kVersionWords[] = {
    {"live", 8},   {"remix", 8},  {"acoustic", 6}, {"instrumental", 15}, {"karaoke", 20},
    {"cover", 10}, {"demo", 6},   {"sped", 10},    {"slowed", 10},
};

inline constexpr int kAutoScore = 90;
inline constexpr std::size_t kMostAnswered = 3;

// What the candidates are judged against.
struct SongName {
  std::string_view artist;  // may be empty: the title alone then decides
  std::string_view title;
  std::string_view file;    // the file's name without folder and extension
  std::optional<double> duration;  // seconds
};

struct Judged {
  std::vector<Candidate> candidates;  // merged, best first, not yet cut to three
  bool automatic = false;
};

// Scores the candidates (those without a title left out), adds the
// agreement bonus, sorts by rank (stable), merges duplicates and decides
// whether the first may be applied without asking (never for a live
// recording).
Judged judge_candidates(const std::vector<Candidate>& found, const SongName& song, bool live);

}  // namespace vade::fixinfo
