// Names, lengths and pictures of files as the track opener reads them;
// files it cannot open still give names.
#include <gtest/gtest.h>

#include <string>

#include "audio/deck/song_tags.h"
#include "fixed_names.h"
#include "fixtures.h"

namespace vade::audio {
namespace {

using testing::id3_picture_frame;
using testing::id3_text_frame;
using testing::id3v24_tag;
using testing::TempDir;
using testing::write_bytes;

// Builds the WAV body that follows the tag in the first test; that test expects the reader to
// measure it as exactly 2.0 seconds.
std::string two_second_wav() {
  return testing::wav_bytes(testing::tone_samples(44100, 2, 2.0), 2, 44100,
                            testing::WavSamples::s16);
}

TEST(SongTags, TaggedFileGivesNamesLengthAndPicture) {
  TempDir dir;
  const auto file = dir / "x.wav";
  // An ID3v2.4 tag is placed ahead of the RIFF bytes, so the reader has to take its names from a
  // leading tag and still find and measure the WAV data behind it.
  write_bytes(file, id3v24_tag(id3_text_frame("TIT2", "Song") + id3_text_frame("TPE1", "Singer") +
                               id3_text_frame("TALB", "Record") +
                               id3_picture_frame("image/png", "PNGDATA")) +
                        two_second_wav());
  const TrackTags tags = read_track_tags(file);
  EXPECT_EQ(tags.title, "Song");
  EXPECT_EQ(tags.artist, "Singer");
  EXPECT_EQ(tags.album, "Record");
  ASSERT_TRUE(tags.duration.has_value());
  EXPECT_DOUBLE_EQ(*tags.duration, 2.0);
  ASSERT_TRUE(tags.picture.has_value());
  EXPECT_EQ(tags.picture->media_type, "image/png");
  EXPECT_EQ(tags.picture->data, "PNGDATA");
}

TEST(SongTags, UnopenableFilesGiveTheFixOrTheFileNameGuess) {
  TempDir dir;
  const auto text = dir / "Singer - Song.mp3";
  write_bytes(text, "not audio at all");
  // Clears any fixed-names lookup so the unreadable file can only fall back to the file-name
  // guess.
  set_fixed_names_lookup(nullptr);
  const TrackTags guessed = read_track_tags(text);
  const TrackNames guess = title_from_file_name(text);
  // Compared against title_from_file_name itself rather than literal names, so this test holds
  // whatever rules the guess follows.
  EXPECT_EQ((TrackNames{guessed.title, guessed.artist, guessed.album}), guess);
  EXPECT_FALSE(guessed.duration.has_value());
  EXPECT_FALSE(guessed.picture.has_value());

  const auto missing = dir / "gone.flac";
  // The file is never written: a fixed entry keyed by the path text is enough to give names even
  // when nothing can be opened.
  testing::use_fixed_names({{missing.string(), {"Fixed", "Artist", "Album"}}});
  const TrackTags fixed = read_track_tags(missing);
  // The map is emptied before the checks so later tests never see it; the names are already copied
  // into fixed.
  testing::use_fixed_names({});
  EXPECT_EQ((TrackNames{fixed.title, fixed.artist, fixed.album}),
            (TrackNames{"Fixed", "Artist", "Album"}));
  EXPECT_FALSE(fixed.duration.has_value());
}

}  // namespace
}  // namespace vade::audio
