// Scoring, agreement, ranking, merging and the automatic choice of a
// lookup's matches.
#include "fixinfo/fix_scoring.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vade::fixinfo {
namespace {

// Builds a candidate with no length and no album by default. Its score and time_ok are left for
// judge_candidates to set.
Candidate match(std::string title, std::string artist, std::string source,
                std::optional<double> duration = std::nullopt, std::string album = "") {
  Candidate c;
  c.title = std::move(title);
  c.artist = std::move(artist);
  c.album = std::move(album);
  c.duration = duration;
  c.source = std::move(source);
  return c;
}

// "title/source/score" of each judged candidate, best first, and "auto".
std::string outline(const Judged& judged) {
  // A "/t" suffix marks a candidate whose length agrees. An empty list gives just "ask".
  std::string out;
  for (const Candidate& c : judged.candidates) {
    out += c.title + "/" + c.source + "/" + std::to_string(c.score) + (c.time_ok ? "/t" : "") + " ";
  }
  return out + (judged.automatic ? "auto" : "ask");
}

TEST(FixScoring, JudgesByNameThenLengthThenSource) {
  struct Case {
    std::string what;
    std::vector<Candidate> found;
    SongName song;
    bool live;
    std::string want;
  };
  // The fields are given as artist, title, file name and the song's length in seconds, where
  // known. In timed, the length is 200 s.
  const SongName hello{"Adele", "Hello", "Adele - Hello", std::nullopt};
  const SongName timed{"Adele", "Hello", "Adele - Hello", 200.0};
  // Read the scores as points off 100. A remix the file name lacks costs 8 (92), while a karaoke
  // live version costs 20 and must be asked (80). Length only reorders equal scores: 201 s beats
  // no length, which beats 300 s, and "Helo" stays at 88 even though its length agrees. Two
  // agreeing services add 3 (88 to 91). A missing artist caps the score at 85.
  const Case cases[] = {
      {"a version word the file lacks costs its points",
       {match("Hello (Remix)", "Adele", "Deezer")},
       {"Adele", "Hello", "Adele - Hello", std::nullopt}, false, "Hello (Remix)/Deezer/92 auto"},
      {"the file's own version word protects",
       {match("Hello (Remix)", "Adele", "Deezer")},
       {"Adele", "Hello", "Adele - Hello (Remix)", std::nullopt}, false,
       "Hello (Remix)/Deezer/100 auto"},
      {"a file name without words protects nothing",
       {match("Hello (Live Karaoke)", "Adele", "Deezer")},
       {"Adele", "Hello", "__", std::nullopt}, false, "Hello (Live Karaoke)/Deezer/80 ask"},
      {"equal scores without lengths: iTunes before Deezer",
       {match("Hello", "Adele", "Deezer", std::nullopt, "25"),
        match("Hello", "Adele", "iTunes", std::nullopt, "Hits")},
       hello, false, "Hello/iTunes/100 Hello/Deezer/100 auto"},
      {"the length moves equal scores only",
       {match("Hello", "Adele", "iTunes", 300.0, "A"), match("Hello", "Adele", "Deezer", 201.0, "B"),
        match("Hello", "Adele", "ZMI", std::nullopt, "C"), match("Helo", "Adele", "ZMI", 200.0)},
       timed, false, "Hello/Deezer/100/t Hello/ZMI/100 Hello/iTunes/100 Helo/ZMI/88/t auto"},
      {"two services agree: one entry, both sources, three points more",
       {match("Hello", "Adele", "Deezer", 295.0, "25"), match("Hello", "Adele", "iTunes", 295.0, "25"),
        match("Hellos", "Bob", "ZMI")},
       {"Adele", "Helo", "Adele - Helo", std::nullopt}, false,
       "Hello/iTunes + Deezer/91 Hellos/ZMI/40 auto"},
      {"two different titles at 90 or more: ask",
       {match("Hello", "Adele", "iTunes"), match("Hellos", "Adele", "Deezer")},
       hello, false, "Hello/iTunes/100 Hellos/Deezer/90 ask"},
      {"a title alone reaches 85 at most",
       {match("Hello", "Adele", "iTunes")},
       {"", "Hello", "Hello", std::nullopt}, false, "Hello/iTunes/85 ask"},
      {"a shared credit counts each name",
       {match("Hello", "Lionel & ADELE feat. Someone", "iTunes")},
       hello, false, "Hello/iTunes/99 auto"},
      {"a live recording is never applied without asking",
       {match("Hello", "Adele", "iTunes")},
       hello, true, "Hello/iTunes/100 ask"},
      {"a match without a title is left out",
       {match("  ", "Adele", "iTunes"), match("Hello", "Adele", "Deezer")},
       hello, false, "Hello/Deezer/100 auto"},
      {"nothing found", {}, hello, false, "ask"},
  };
  for (const Case& c : cases) {
    // Each case's description is printed if its outline differs.
    EXPECT_EQ(outline(judge_candidates(c.found, c.song, c.live)), c.want) << c.what;
  }
}

TEST(FixScoring, MergingKeepsTheBetterEntryAndFillsItsGaps) {
  // Three entries for the same song, with title and artist compared without regard to case.
  Candidate itunes = match("Hello", "Adele", "iTunes", 295.0, "25");
  itunes.preview = "https://p/itunes.m4a";
  Candidate deezer = match("HELLO", "adele", "Deezer", 250.0, "25");
  deezer.year = "2015";
  deezer.cover = "https://c/deezer.jpg";
  deezer.preview = "https://p/deezer.mp3";
  Candidate again = match("Hello", "Adele", "iTunes", std::nullopt, "25");
  again.cover = "https://c/again.jpg";
  // The song is 295 s long, which iTunes's entry matches exactly and Deezer's 250 s does not.
  const Judged judged = judge_candidates({deezer, again, itunes},
                                         {"Adele", "Hello", "Hello", 295.0}, false);
  ASSERT_EQ(judged.candidates.size(), 1u);
  const Candidate& kept = judged.candidates[0];
  // The kept entry is iTunes's own spelling, and "iTunes" is named once although two iTunes
  // entries merged.
  EXPECT_EQ(kept.title, "Hello");
  EXPECT_EQ(kept.source, "iTunes + Deezer");
  EXPECT_EQ(kept.year, "2015");
  // The first duplicate that has a cover lends it.
  EXPECT_EQ(kept.cover, "https://c/again.jpg");
  // The kept entry's own preview is kept, and only its empty fields are filled from the others.
  EXPECT_EQ(kept.preview, "https://p/itunes.m4a");
  EXPECT_EQ(kept.duration, 295.0);
  EXPECT_TRUE(kept.time_ok);
  EXPECT_EQ(kept.score, 100);
}

}  // namespace
}  // namespace vade::fixinfo
