// Names of a track: the file-name guess, the tag revisions and the fixed
// information the user accepted.
#include <gtest/gtest.h>

#include <string>

#include "audio/deck/track.h"
#include "fixed_names.h"

namespace vade::audio {
namespace {

struct NameCase {
  const char* path;
  const char* title;
  const char* artist;
};

TEST(TitleFromFileName, Table) {
  const NameCase cases[] = {
      {"/music/01 - Artist - Title.mp3", "Title", "Artist"},
      {"/music/Artist - Title - Remix.flac", "Title - Remix", "Artist"},
      {"/music/07.mp3", "Untitled", ""},
      {"/music/2Pac - Changes.mp3", "Changes", "Pac"},
      {"/music/Artist-Title.mp3", "Artist-Title", ""},
      {"/music/Artist - .mp3", "", "Artist"},
      // Only the last extension goes; the rest is not trimmed without " - ".
      {"/music/ 1. Song.name .ogg", "Song.name ", ""},
      {"/music/- . 12 -.wav", "Untitled", ""},
      {"/music/noext", "noext", ""},
      // Trimming takes any white space, not only spaces.
      {"/music/\xE3\x80\x80" "A\t - \tB\xC2\xA0.mp3", "B", "A"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.path);
    TrackNames names = title_from_file_name(c.path);
    EXPECT_EQ(names.title, c.title);
    EXPECT_EQ(names.artist, c.artist);
    EXPECT_EQ(names.album, "");
  }
}

TEST(TitleFromFileName, InvalidBytesAreReplaced) {
  TrackNames names = title_from_file_name("/music/Art\xFFist - T\xC3itle.mp3");
  EXPECT_EQ(names.artist, "Art\xEF\xBF\xBDist");
  EXPECT_EQ(names.title, "T\xEF\xBF\xBDitle");
}

platform::TagRevision revision(std::vector<platform::Tag> tags, std::vector<platform::Picture> pictures = {}) {
  return platform::TagRevision{std::move(tags), std::move(pictures)};
}

TEST(ApplyTagRevision, FirstNonEmptyValueOfEachFieldWins) {
  TrackNames names;
  std::optional<Cover> cover;
  apply_tag_revision(revision({{"artist", ""},
                               {"title", "First"},
                               {"album_artist", "Album Artist"},
                               {"artist", "Second Artist"},
                               {"title", "Second"},
                               {"genre", "Pop"},
                               {"comment", "x"}}),
                     names, cover);
  EXPECT_EQ(names, (TrackNames{"First", "Album Artist", ""}));

  // A later revision only fills what is still empty.
  apply_tag_revision(revision({{"title", "Later"}, {"album", "Album"}}), names, cover);
  EXPECT_EQ(names, (TrackNames{"First", "Album Artist", "Album"}));
  EXPECT_FALSE(cover);
}

TEST(ApplyTagRevision, CoverIsTheFirstPictureWhenUnderTheLimit) {
  TrackNames names;
  std::optional<Cover> cover;
  const std::string big(kCoverLimit, 'x');
  const std::string fits(kCoverLimit - 1, 'y');

  // Only the first picture of a revision is looked at.
  apply_tag_revision(revision({}, {{"image/jpeg", big}, {"image/png", "small"}}), names, cover);
  EXPECT_FALSE(cover);

  apply_tag_revision(revision({}, {{"image/png", fits}}), names, cover);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->media_type, "image/png");
  EXPECT_EQ(cover->data.size(), fits.size());

  // A cover once found stays.
  apply_tag_revision(revision({}, {{"image/gif", "later"}}), names, cover);
  EXPECT_EQ(cover->media_type, "image/png");
}

TEST(FixedInfo, InstallReplacesTheWholeMap) {
  testing::use_fixed_names({{"/m/a.mp3", {"A", "B", "C"}}, {"/m/b.mp3", {"D", "E", ""}}});
  EXPECT_EQ(lookup_fixed_info("/m/a.mp3"), (TrackNames{"A", "B", "C"}));
  EXPECT_FALSE(lookup_fixed_info("/m/A.mp3"));  // case-sensitive
  EXPECT_FALSE(lookup_fixed_info("/m/a.mp3 "));

  testing::use_fixed_names({{"/m/b.mp3", {"D", "E", ""}}});
  EXPECT_FALSE(lookup_fixed_info("/m/a.mp3"));
  EXPECT_EQ(lookup_fixed_info("/m/b.mp3"), (TrackNames{"D", "E", ""}));

  // Paths that are not valid text are looked up by their replaced form.
  testing::use_fixed_names({{"/m/\xEF\xBF\xBD.mp3", {"X", "", ""}}});
  EXPECT_EQ(lookup_fixed_info("/m/\xFF.mp3"), (TrackNames{"X", "", ""}));
  testing::use_fixed_names({});
}

TEST(PathText, ReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(path_text("/a/\xC3\xA9t\xC3\xA9.mp3"), "/a/\xC3\xA9t\xC3\xA9.mp3");
  EXPECT_EQ(path_text("/a/\xE2\x82.mp3"), "/a/\xEF\xBF\xBD.mp3");           // cut short
  EXPECT_EQ(path_text("/a/\xC0\x80"), "/a/\xEF\xBF\xBD\xEF\xBF\xBD");       // overlong
  EXPECT_EQ(path_text("/a/\xED\xA0\x80"), "/a/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace vade::audio
