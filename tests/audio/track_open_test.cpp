// Opening files made by ffmpeg: container tags and covers, containers and
// codecs refused, content over extension, seeking and forward-only streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "audio/deck/track.h"
#include "fixtures.h"

namespace vade::audio {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ToneOptions;
using testing::open_message;
using testing::open_ok;


// Decodes until decode_next_packet reports the end, reusing one packet buffer.
std::vector<std::array<float, 2>> decode_opened(OpenTrack& track) {
  std::vector<std::array<float, 2>> all, packet;
  while (decode_next_packet(track, packet)) all.insert(all.end(), packet.begin(), packet.end());
  return all;
}

// Each test gets its own TempDir to write ffmpeg output into.
class TrackFiles : public ::testing::Test {
 protected:
  TempDir dir_;
};

// ---- Names ----

TEST_F(TrackFiles, ContainerTagsOfEachFormat) {
  struct Case {
    const char* file;
    std::vector<std::string> codec;
    std::vector<std::pair<std::string, std::string>> tags;
    TrackNames expected;
  };
  // The title holds a non-ASCII UTF-8 character, so each container's tag text must arrive
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> full = {
      {"title", "T\xC3\xADtulo"}, {"artist", "Artist"}, {"album", "Album"}};
  const Case cases[] = {
      {"tags.mp3", {"-c:a", "libmp3lame"}, full, {"T\xC3\xADtulo", "Artist", "Album"}},
      {"tags.flac", {"-c:a", "flac"}, full, {"T\xC3\xADtulo", "Artist", "Album"}},
      {"tags.ogg", {"-c:a", "libvorbis"}, full, {"T\xC3\xADtulo", "Artist", "Album"}},
      {"tags.m4a", {"-c:a", "aac"}, full, {"T\xC3\xADtulo", "Artist", "Album"}},
      {"tags.wav", {"-c:a", "pcm_s16le"}, full, {"T\xC3\xADtulo", "Artist", "Album"}},
      {"Guess - Name.flac", {"-c:a", "flac"}, {{"album_artist", "Band"}}, {"Name", "Band", ""}},
      {"Guess - Name.m4a", {"-c:a", "alac"}, {{"album_artist", "Band"}}, {"Name", "Band", ""}},
      {"Guess - Name.ogg", {"-c:a", "libvorbis"}, {{"album", "Only Album"}}, {"Name", "Guess", "Only Album"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ToneOptions tone;
    tone.seconds = 0.3;
    tone.codec = c.codec;
    tone.tags = c.tags;
    // Each case is a 0.3-second tone written by ffmpeg with the case's codec and tags.
    ASSERT_TRUE(testing::make_tone(dir_ / c.file, tone));
    OpenTrack track = open_ok(dir_ / c.file);
    EXPECT_EQ((TrackNames{track.title, track.artist, track.album}), c.expected);
  }
}

// Names are merged field by field: the leading ID3 title replaces the container's title, while the
// artist, absent from the leading tag, still comes from the container.
TEST_F(TrackFiles, TagsAheadOfTheAudioWinOverTheContainers) {
  ToneOptions tone;
  tone.seconds = 0.3;
  tone.codec = {"-c:a", "flac"};
  tone.tags = {{"title", "Container Title"}, {"artist", "Container Artist"}};
  const fs::path plain = dir_ / "plain.flac";
  ASSERT_TRUE(testing::make_tone(plain, tone));
  const fs::path tagged = dir_ / "tagged.flac";
  testing::write_bytes(tagged,
                       testing::id3v24_tag(testing::id3_text_frame("TIT2", "Leading Title")) + testing::read_bytes(plain));

  OpenTrack track = open_ok(tagged);
  EXPECT_EQ(track.title, "Leading Title");
  EXPECT_EQ(track.artist, "Container Artist");
}

// ---- Covers ----

TEST_F(TrackFiles, CoversWrittenByFfmpeg) {
  struct Case {
    const char* file;
    std::vector<std::string> codec;
    std::size_t picture_bytes;
    bool kept;
  };
  // picture_bytes is the size asked of make_picture. The 2,000,000-byte covers are kept and the
  // 5,000,000-byte ones are dropped; "-id3v2_version 3" makes ffmpeg write the mp3 cover in an
  // ID3v2.3 tag.
  const Case cases[] = {
      {"cover.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "3"}, 2'000'000, true},
      {"cover.m4a", {"-c:a", "aac"}, 2'000'000, true},
      {"cover.flac", {"-c:a", "flac"}, 20'000, true},
      {"big.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "3"}, 5'000'000, false},
      {"big.m4a", {"-c:a", "alac"}, 5'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path picture = dir_ / (std::string(c.file) + ".jpg");
    ASSERT_TRUE(testing::make_picture(picture, c.picture_bytes));
    ToneOptions tone;
    tone.seconds = 0.3;
    tone.codec = c.codec;
    tone.cover = picture;
    ASSERT_TRUE(testing::make_tone(dir_ / c.file, tone));
    OpenTrack track = open_ok(dir_ / c.file);
    // A dropped cover must still leave the track openable, and the check under it then confirms
    // that the audio decodes.
    ASSERT_EQ(track.cover.has_value(), c.kept);
    // A kept cover must be the picture file byte for byte, with the JPEG media type.
    if (c.kept) {
      EXPECT_EQ(track.cover->media_type, "image/jpeg");
      EXPECT_EQ(track.cover->data, testing::read_bytes(picture));
    }
    // The picture is not taken for the sound.
    EXPECT_GT(decode_opened(track).size(), 10000u);
  }
}

// ---- Failures ----

TEST_F(TrackFiles, RefusedContainersAndCodecs) {
  // One ToneOptions is reused and only its codec changes between files.
  ToneOptions tone;
  tone.seconds = 0.3;
  tone.codec = {"-c:a", "libopus"};
  ASSERT_TRUE(testing::make_tone(dir_ / "opus.ogg", tone));
  tone.codec = {"-c:a", "pcm_s16le"};
  ASSERT_TRUE(testing::make_tone(dir_ / "tone.mkv", tone));
  // Writes an MP4 holding only an MJPEG video stream; 2>&1 keeps ffmpeg's errors in the command's
  // output.
  ASSERT_TRUE(testing::run_command("ffmpeg -nostdin -v error -f lavfi -i color=s=32x32:d=0.5 -c:v mjpeg " +
                                   testing::shell_quote((dir_ / "video.mp4").string()) + " 2>&1"));
  struct Case {
    std::string file;
    std::string message;
  };
  // Three distinct refusals: the container itself, a file with no audio stream, and a supported
  // container holding an unsupported codec.
  const Case cases[] = {
      {"tone.mkv", "This file type can't be played"},
      {"video.mp4", "No sound found in this file"},
      {"opus.ogg", "This audio format isn't supported yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(open_message(dir_ / c.file), c.message);
  }
}

// ---- Containers found by content ----

TEST_F(TrackFiles, ContentWinsOverAWrongExtension) {
  ToneOptions tone;
  tone.seconds = 0.5;
  tone.codec = {"-c:a", "libmp3lame"};
  tone.format = "mp3";
  // MP3 data in a file named .ogg, and below WAV data named .mp3; both have to open by their
  // content.
  ASSERT_TRUE(testing::make_tone(dir_ / "really-mp3.ogg", tone));
  tone.codec = {"-c:a", "pcm_s16le"};
  tone.format = "wav";
  ASSERT_TRUE(testing::make_tone(dir_ / "really-wav.mp3", tone));
  for (const char* name : {"really-mp3.ogg", "really-wav.mp3"}) {
    SCOPED_TRACE(name);
    OpenTrack track = open_ok(dir_ / name);
    EXPECT_EQ(track.sample_rate, 44100u);
    // 0.5 seconds at 44100 Hz is 22050 frames, just above the 20000 checked here.
    EXPECT_GT(decode_opened(track).size(), 20000u);
  }
}

TEST_F(TrackFiles, FirstAudioTrackAfterAVideoTrack) {
  const fs::path file = dir_ / "clip.mp4";
  // The video is mapped first, so the audio becomes the second stream, which the opener reports as
  // track_id 1.
  ASSERT_TRUE(testing::run_command(
      "ffmpeg -nostdin -v error -f lavfi -i color=s=32x32:d=1 -f lavfi -i "
      "'aevalsrc=0.5*sin(2*PI*440*t):s=32000:d=1' -map 0:v -map 1:a -c:v mjpeg -c:a aac -shortest " +
      testing::shell_quote(file.string()) + " 2>&1"));
  OpenTrack track = open_ok(file);
  EXPECT_EQ(track.track_id, 1u);
  EXPECT_EQ(track.sample_rate, 32000u);
  // One second at 32000 Hz gives about 32000 frames, more than 20000.
  EXPECT_GT(decode_opened(track).size(), 20000u);
}

// ---- Decoding ----

// The seek as a deck does it: coarse seek, then decode forward to the
// target frame.
std::vector<std::array<float, 2>> frames_after_seek(OpenTrack& track, double seconds, std::uint64_t& landing) {
  // seek_track returns the frame it landed on, which may lie before the target; the caller decodes
  // forward from there.
  std::optional<std::uint64_t> landed = seek_track(track, seconds);
  EXPECT_TRUE(landed);
  landing = landed.value_or(0);
  std::uint64_t decoded = landing;
  // Target frame = seconds × rate; for example 2.5 s at 44100 Hz gives 110250.
  const auto target = static_cast<std::uint64_t>(seconds * track.sample_rate);
  std::vector<std::array<float, 2>> packet, out;
  // Packets that end before the target are skipped whole. The packet that crosses the target keeps
  // only its frames from target − decoded onward.
  while (decoded < target && decode_next_packet(track, packet)) {
    if (decoded + packet.size() > target) {
      out.assign(packet.begin() + static_cast<std::ptrdiff_t>(target - decoded), packet.end());
      decoded += packet.size();
      break;
    }
    decoded += packet.size();
  }
  // When the landing point or a packet boundary falls exactly on the target, as it does at 0.0 s,
  // no packet was cut, so the next packet is taken whole.
  if (decoded == target) {
    decode_next_packet(track, packet);
    out = packet;
  }
  while (decode_next_packet(track, packet)) out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

TEST_F(TrackFiles, SeekThenDecodeForwardReachesTheTarget) {
  struct Case {
    const char* file;
    std::vector<std::string> codec;
    bool exact;
  };
  // Lossless codecs must give exactly the reference frames after a seek; lossy ones only need to
  // match after a run-in.
  const Case cases[] = {
      {"seek.flac", {"-c:a", "flac"}, true},
      {"seek.wav", {"-c:a", "pcm_s24le"}, true},
      {"seek.m4a", {"-c:a", "alac"}, true},
      {"seek.mp3", {"-c:a", "libmp3lame"}, false},
      {"seek.ogg", {"-c:a", "libvorbis"}, false},
      {"seek.aac", {"-c:a", "aac"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ToneOptions tone;
    tone.seconds = 4.0;
    tone.codec = c.codec;
    ASSERT_TRUE(testing::make_tone(dir_ / c.file, tone));
    OpenTrack reference = open_ok(dir_ / c.file);
    const auto all = decode_opened(reference);

    // Every target opens a fresh track; 0.0 seeks back to the start after the first read has moved
    // past it.
    for (double seconds : {2.5, 0.0, 1.0}) {
      SCOPED_TRACE(seconds);
      OpenTrack track = open_ok(dir_ / c.file);
      // A first read, so the seek starts from the middle of the stream.
      std::vector<std::array<float, 2>> scratch;
      // Reading one packet first moves the stream away from its start before the seek.
      decode_next_packet(track, scratch);
      std::uint64_t landing = 0;
      const auto rest = frames_after_seek(track, seconds, landing);
      // The frame index uses 44100 Hz, the rate of these tones as the seek test assumes it.
      const auto target = static_cast<std::size_t>(seconds * 44100);
      EXPECT_LE(landing, target);
      ASSERT_GT(rest.size(), 1000u);
      // Everything from the target onward in the decode without a seek.
      const std::size_t expected = all.size() - target;
      if (c.exact) {
        ASSERT_EQ(rest.size(), expected);
        for (std::size_t i = 0; i < rest.size(); ++i) {
          ASSERT_EQ(rest[i], all[target + i]) << "frame " << i;
        }
      } else {
        // Lossy decoders need a little run-in after a jump; further on the
        // sound is the same.
        EXPECT_NEAR(static_cast<double>(rest.size()), static_cast<double>(expected), 2304.0);
        // If rest came up short, offset shifts the reference so both end together. Only the left
        // channel of frames 4096 to 8191 is compared, well past the run-in.
        const std::size_t offset = expected > rest.size() ? expected - rest.size() : 0;
        float worst = 0.0f;
        for (std::size_t i = 4096; i < 8192 && i < rest.size(); ++i) {
          worst = std::max(worst, std::fabs(rest[i][0] - all[target + offset + i][0]));
        }
        EXPECT_LT(worst, 0.05f);
      }
    }
  }
}

// ---- Other byte sources ----

TEST_F(TrackFiles, ProbesAForwardOnlyStream) {
  // The extension is passed to probe_track as a hint, since a forward-only source cannot be
  // searched for its format.
  for (const char* ext : {"mp3", "aac"}) {
    SCOPED_TRACE(ext);
    const fs::path file = dir_ / (std::string("stream.") + ext);
    ToneOptions tone;
    tone.rate = 32000;
    tone.codec = {"-c:a", std::string(ext) == "mp3" ? "libmp3lame" : "aac"};
    tone.tags = {{"title", "Stream Title"}};
    ASSERT_TRUE(testing::make_tone(file, tone));

    // The whole file is served through a source that cannot seek, with no names given ahead.
    TrackOrMessage probed =
        probe_track(std::make_unique<testing::ForwardOnlySource>(testing::read_bytes(file)), std::string(ext), TrackNames{});
    ASSERT_TRUE(std::holds_alternative<OpenTrack>(probed)) << std::get<std::string>(probed);
    OpenTrack& stream = std::get<OpenTrack>(probed);
    EXPECT_EQ(stream.sample_rate, 32000u);
    OpenTrack from_file = open_ok(file);
    const auto streamed = decode_opened(stream);
    const auto whole = decode_opened(from_file);
    // A stream that cannot seek is not trimmed of the encoder's padding at
    // its end; otherwise the sound is the same.
    ASSERT_GE(streamed.size(), whole.size());
    // At most 1152 extra frames of end padding are allowed, and every frame of the file decode
    // must match the start of the streamed one.
    EXPECT_LE(streamed.size(), whole.size() + 1152);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), streamed.begin()));
  }
}

}  // namespace
}  // namespace vade::audio
