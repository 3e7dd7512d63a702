// The library reads files through the track opener, and the opener takes
// the library's accepted fixes, through the shell's two links.
#include <gtest/gtest.h>

#include <string>

#include "audio/fixtures.h"
#include "audio/deck/track.h"
#include "library/fixed_info.h"
#include "library/song_paths.h"
#include "shell/library_audio.h"

namespace vade::shell {
namespace {

using audio::testing::id3_picture_frame;
using audio::testing::id3_text_frame;
using audio::testing::id3v24_tag;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// Two seconds of a two-channel tone at 44100 Hz as 16-bit WAV, so the duration read back can be
// compared exactly with 2.0.
std::string two_second_wav() {
  return audio::testing::wav_bytes(audio::testing::tone_samples(44100, 2, 2.0), 2, 44100,
                                   audio::testing::WavSamples::s16);
}

TEST(LibraryAudio, SongsForPathsReadThroughTheTrackOpener) {
  TempDir dir;
  const auto file = dir / "tone.wav";
  // The ID3v2.4 tag sits in front of the WAV bytes, so the reader must take the tags from it and
  // still find the audio after it.
  write_bytes(file, id3v24_tag(id3_text_frame("TIT2", "Song") + id3_text_frame("TPE1", "Singer") +
                               id3_picture_frame("image/png", "PNGDATA")) +
                        two_second_wav());
  const library::Song song = library::song_for_path({}, file.string(), &read_song_tags);
  EXPECT_EQ(song.title, "Song");
  EXPECT_EQ(song.artist, "Singer");
  ASSERT_TRUE(song.duration.has_value());
  EXPECT_DOUBLE_EQ(*song.duration, 2.0);

  // The picture is checked on the tags themselves, since the song checks above cover only title,
  // artist and duration.
  const library::SongTags tags = read_song_tags(file);
  ASSERT_TRUE(tags.picture.has_value());
  EXPECT_EQ(tags.picture->media_type, "image/png");
  EXPECT_EQ(tags.picture->data, "PNGDATA");
}

TEST(LibraryAudio, TheOpenerSeesTheLibrarysFixesByPathText) {
  // The audio side asks the library's fixes through this hook; it is reset at the end so later
  // tests see no lookup.
  audio::set_fixed_names_lookup(&fixed_track_names);
  library::install_fixed_info({{"/m/a.mp3", {"A", "B", "C"}}, {"/m/\xEF\xBF\xBD.mp3", {"X", "", ""}}});
  EXPECT_EQ(audio::lookup_fixed_info("/m/a.mp3"), (audio::TrackNames{"A", "B", "C"}));
  // Paths match by exact text, so case counts.
  EXPECT_FALSE(audio::lookup_fixed_info("/m/A.mp3"));
  // The byte 0xFF is not valid UTF-8, and it finds the entry stored under the replacement
  // character U+FFFD.
  EXPECT_EQ(audio::lookup_fixed_info("/m/\xFF.mp3"), (audio::TrackNames{"X", "", ""}));

  // A later library load replaces what the opener sees.
  library::install_fixed_info({{"/m/b.mp3", {"D", "E", ""}}});
  EXPECT_FALSE(audio::lookup_fixed_info("/m/a.mp3"));
  EXPECT_EQ(audio::lookup_fixed_info("/m/b.mp3"), (audio::TrackNames{"D", "E", ""}));
  // Emptied so the fixes installed here do not reach other tests.
  library::install_fixed_info(library::FixedInfoMap{});
  audio::set_fixed_names_lookup(nullptr);
}

}  // namespace
}  // namespace vade::shell
