// The library reads names, lengths and pictures through the track opener
// once the reader is installed; files it cannot open still give names.
#include <gtest/gtest.h>

#include <string>

#include "audio/song_tags.h"
#include "fixtures.h"
#include "library/fixed_info.h"
#include "library/song.h"
#include "library/song_paths.h"

namespace vade::audio {
namespace {

using testing::id3_picture_frame;
using testing::id3_text_frame;
using testing::id3v24_tag;
using testing::TempDir;
using testing::write_bytes;

std::string two_second_wav() {
  return testing::wav_bytes(testing::tone_samples(44100, 2, 2.0), 2, 44100,
                            testing::WavSamples::s16);
}

TEST(SongTags, TaggedFileGivesNamesLengthAndPicture) {
  TempDir dir;
  const auto file = dir / "x.wav";
  write_bytes(file, id3v24_tag(id3_text_frame("TIT2", "Song") + id3_text_frame("TPE1", "Singer") +
                               id3_text_frame("TALB", "Record") +
                               id3_picture_frame("image/png", "PNGDATA")) +
                        two_second_wav());
  const library::SongTags tags = read_track_tags(file);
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
  const library::SongTags guessed = read_track_tags(text);
  const TrackNames guess = title_from_file_name(text);
  EXPECT_EQ((TrackNames{guessed.title, guessed.artist, guessed.album}), guess);
  EXPECT_FALSE(guessed.duration.has_value());
  EXPECT_FALSE(guessed.picture.has_value());

  const auto missing = dir / "gone.flac";
  library::install_fixed_info(
      library::FixedInfoMap{{missing.string(), {"Fixed", "Artist", "Album"}}});
  const library::SongTags fixed = read_track_tags(missing);
  library::install_fixed_info(library::FixedInfoMap{});
  EXPECT_EQ((TrackNames{fixed.title, fixed.artist, fixed.album}),
            (TrackNames{"Fixed", "Artist", "Album"}));
  EXPECT_FALSE(fixed.duration.has_value());
}

TEST(SongTags, SongsForPathsReadThroughTheInstalledReader) {
  TempDir dir;
  const auto file = dir / "tone.wav";
  write_bytes(file, two_second_wav());
  install_track_tag_reader();
  const library::Song song = library::song_for_path({}, file.string());
  library::set_song_tag_reader(nullptr);
  ASSERT_TRUE(song.duration.has_value());
  EXPECT_DOUBLE_EQ(*song.duration, 2.0);
}

}  // namespace
}  // namespace vade::audio
