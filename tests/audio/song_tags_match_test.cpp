// The tags-only read against the player's open over every kind of file a
// library meets: both must give the same record (names, length to the last
// bit, picture), whether the file is plain, oddly named, cut short or
// states no length.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/deck/song_tags.h"
#include "fixed_names.h"
#include "fixtures.h"

namespace vade::audio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ToneOptions;

std::string describe(const TrackTags& t) {
  char duration[32] = "none";
  if (t.duration) std::snprintf(duration, sizeof duration, "%.17g", *t.duration);
  return "title \"" + t.title + "\" artist \"" + t.artist + "\" album \"" + t.album + "\" duration " + duration +
         " picture " + (t.picture ? t.picture->media_type + " " + std::to_string(t.picture->data.size()) : "none");
}

// What is done to the file ffmpeg made before it is read.
enum class Change {
  none,
  half,              // cut to half its length
  first_2000,        // only the first 2000 bytes
  no_total,          // FLAC STREAMINFO without its sample count
  streamed_wav,      // RIFF and data sizes unknown, as a streaming writer leaves them
  tag_ahead,         // an ID3v2 tag put in front
  zeros_after_tag,   // an ID3v2 tag, then zero bytes, then the stream
};

std::string names_tag() {
  return testing::id3v24_tag(testing::id3_text_frame("TIT2", "Title") + testing::id3_text_frame("TPE1", "Artist") +
                             testing::id3_text_frame("TALB", "Album"));
}

struct Kind {
  const char* made;  // the file ffmpeg writes; its extension picks the container
  std::vector<std::string> codec = {};
  std::vector<std::string> extra = {};
  bool cover = false;
  const char* named = nullptr;  // read under this name, when not the made one
  Change change = Change::none;
  // What the player's open makes of it, so that no case compares two
  // empty records.
  bool tagged = true;
  bool length = true;
};

const std::vector<std::string> kLame = {"-c:a", "libmp3lame", "-b:a", "128k"};

class SongTagsMatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    cover_ = *dir_ / "cover.jpg";
    testing::make_picture(cover_, 5000);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path make(const Kind& kind) {
    const fs::path made = *dir_ / "made" / kind.made;
    fs::create_directories(made.parent_path());
    if (!fs::exists(made)) {
      ToneOptions tone;
      // An uneven length, so that a wrong sample rate shows in the
      // length's last bits.
      tone.seconds = 1.2345;
      tone.codec = kind.codec;
      tone.extra = kind.extra;
      tone.tags = {{"title", "Title"}, {"artist", "Artist"}, {"album", "Album"}};
      if (kind.cover) tone.cover = cover_;
      if (!testing::make_tone(made, tone)) return {};
    }
    std::string bytes = testing::read_bytes(made);
    switch (kind.change) {
      case Change::none:
        break;
      case Change::half:
        bytes.resize(bytes.size() / 2);
        break;
      case Change::first_2000:
        bytes.resize(2000);
        break;
      case Change::no_total:
        // STREAMINFO follows "fLaC" and its block header; the sample count
        // is its last 36 bits before the checksum.
        bytes[8 + 13] = static_cast<char>(bytes[8 + 13] & 0xF0);
        for (int i = 14; i < 18; ++i) bytes[8 + i] = '\0';
        break;
      case Change::streamed_wav: {
        bytes.replace(4, 4, "\xFF\xFF\xFF\xFF");
        const std::size_t data = bytes.find("data");
        if (data != std::string::npos) bytes.replace(data + 4, 4, "\xFF\xFF\xFF\xFF");
        break;
      }
      case Change::tag_ahead:
        bytes = names_tag() + bytes;
        break;
      case Change::zeros_after_tag:
        bytes = names_tag() + std::string(700, '\0') + bytes;
        break;
    }
    const fs::path file = *dir_ / "read" / (kind.named != nullptr ? kind.named : kind.made);
    fs::create_directories(file.parent_path());
    testing::write_bytes(file, bytes);
    return file;
  }

  static inline TempDir* dir_ = nullptr;
  static inline fs::path cover_;
};

TEST_F(SongTagsMatch, EveryKindOfFileGivesThePlayersRecord) {
  const Kind kinds[] = {
      // Plain files of each container.
      {"cbr.mp3", kLame, {"-id3v2_version", "3"}},
      {"cover.mp3", kLame, {}, true},
      {"vbr.mp3", {"-c:a", "libmp3lame", "-q:a", "4"}},
      {"mono24k.mp3", {"-c:a", "libmp3lame", "-b:a", "32k", "-ar", "24000", "-ac", "1"}},
      {"v1only.mp3", kLame, {"-id3v2_version", "0", "-write_id3v1", "1"}, false, nullptr, Change::none, false},
      {"cover.flac", {"-c:a", "flac"}, {}, true},
      {"48k.flac", {"-c:a", "flac", "-ar", "48000"}},
      {"aac.m4a", {"-c:a", "aac", "-b:a", "96k"}, {}, true},
      {"faststart.mp4", {"-c:a", "aac"}, {"-movflags", "+faststart"}},
      {"alac.m4a", {"-c:a", "alac"}},
      {"vorbis.ogg", {"-c:a", "libvorbis"}},
      {"flac.oga", {"-c:a", "flac"}, {"-f", "ogg"}},
      {"pcm.wav", {"-c:a", "pcm_s16le"}},
      {"float.wav", {"-c:a", "pcm_f32le"}},
      // Containers that state no length.
      {"cbr_no_xing.mp3", kLame, {"-write_xing", "0"}, false, nullptr, Change::none, true, false},
      {"vbr_no_xing.mp3", {"-c:a", "libmp3lame", "-q:a", "4"}, {"-write_xing", "0"}, false, nullptr, Change::none,
       true, false},
      {"adts.aac", {"-c:a", "aac"}, {"-write_id3v2", "1"}, false, nullptr, Change::none, true, false},
      {"cover.flac", {"-c:a", "flac"}, {}, true, "no_total.flac", Change::no_total, true, false},
      {"pcm.wav", {"-c:a", "pcm_s16le"}, {}, false, "streamed.wav", Change::streamed_wav, true, false},
      // Names that lie about the content.
      {"cover.flac", {"-c:a", "flac"}, {}, true, "flac_named.mp3"},
      {"cbr.mp3", kLame, {"-id3v2_version", "3"}, false, "mp3_named.m4a"},
      {"pcm.wav", {"-c:a", "pcm_s16le"}, {}, false, "wav_named.ogg"},
      {"vorbis.ogg", {"-c:a", "libvorbis"}, {}, false, "ogg_named.flac"},
      {"aac.m4a", {"-c:a", "aac", "-b:a", "96k"}, {}, true, "m4a_named.aac"},
      {"adts.aac", {"-c:a", "aac"}, {"-write_id3v2", "1"}, false, "adts_named.mp3", Change::none, true, false},
      // Containers the player opens but whose codec it does not play.
      {"layer2.mp2", {"-c:a", "mp2"}, {}, false, "layer2_named.mp3", Change::tag_ahead, false, false},
      {"opus.ogg", {"-c:a", "libopus"}, {}, false, nullptr, Change::none, false, false},
      // Files cut short, and a stream behind zero bytes.
      {"cbr.mp3", kLame, {"-id3v2_version", "3"}, false, "half.mp3", Change::half},
      {"v1only.mp3", kLame, {"-id3v2_version", "0", "-write_id3v1", "1"}, false, "start.mp3", Change::first_2000,
       false, true},
      {"aac.m4a", {"-c:a", "aac", "-b:a", "96k"}, {}, true, "half.m4a", Change::half, false, false},
      {"faststart.mp4", {"-c:a", "aac"}, {"-movflags", "+faststart"}, false, "half.mp4", Change::half},
      {"cover.flac", {"-c:a", "flac"}, {}, true, "half.flac", Change::half},
      {"vorbis.ogg", {"-c:a", "libvorbis"}, {}, false, "half.ogg", Change::half, false, false},
      {"pcm.wav", {"-c:a", "pcm_s16le"}, {}, false, "half.wav", Change::half, true, false},
      {"v1only.mp3", kLame, {"-id3v2_version", "0", "-write_id3v1", "1"}, false, "zeros.mp3",
       Change::zeros_after_tag, true, false},
  };
  testing::use_fixed_names({});
  for (const Kind& kind : kinds) {
    const fs::path file = make(kind);
    SCOPED_TRACE(file.filename().string());
    ASSERT_FALSE(file.empty());
    const TrackTags player = read_track_tags_through_player(file);
    const TrackTags fast = read_track_tags(file);
    EXPECT_TRUE(fast == player) << "tags-only: " << describe(fast) << "\nplayer:    " << describe(player);
    EXPECT_EQ(player.title == "Title", kind.tagged) << describe(player);
    EXPECT_EQ(player.duration.has_value(), kind.length) << describe(player);
    EXPECT_EQ(player.picture.has_value(), kind.cover && kind.tagged) << describe(player);
  }
}

TEST_F(SongTagsMatch, UnplayableFilesAndFixesGiveTheSameNames) {
  const fs::path tag_only = *dir_ / "Band - Only A Tag.mp3";
  testing::write_bytes(tag_only, testing::id3v24_tag(testing::id3_text_frame("TIT2", "Tagged")));
  const fs::path noise = *dir_ / "07 - Noise.m4a";
  testing::write_bytes(noise, std::string(5000, '\x5A'));
  const fs::path fixed = make(Kind{"cbr.mp3", kLame, {"-id3v2_version", "3"}, false, "fixed.mp3"});
  testing::use_fixed_names({{fixed.string(), {"Fixed", "Fixer", ""}}});
  for (const fs::path& file : {tag_only, noise, fixed, *dir_ / "missing.flac", dir_->path()}) {
    SCOPED_TRACE(file.filename().string());
    const TrackTags player = read_track_tags_through_player(file);
    const TrackTags fast = read_track_tags(file);
    EXPECT_TRUE(fast == player) << "tags-only: " << describe(fast) << "\nplayer:    " << describe(player);
  }
  EXPECT_EQ(read_track_tags(fixed).title, "Fixed");
  EXPECT_TRUE(read_track_tags(fixed).duration.has_value());
  testing::use_fixed_names({});
}

}  // namespace
}  // namespace vade::audio
