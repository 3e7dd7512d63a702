// Opening files written by hand (no ffmpeg): leading ID3v2 tags, covers,
// fixed information, the failure texts, seeking and other byte sources.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "audio/deck/track.h"
#include "fixtures.h"
#include "fixed_names.h"

namespace vade::audio {
namespace {

namespace fs = std::filesystem;
using testing::open_message;
using testing::open_ok;
using testing::id3_frame;
using testing::id3_picture_frame;
using testing::id3_text_frame;
using testing::id3v24_tag;
using testing::syncsafe;
using testing::TempDir;

// Collects a whole track by calling decode_next_packet until it returns false and appending each
// packet's frames. The result's size is the track's decoded frame count, which is 22050 for the
// half-second 44100 Hz tone from wav().
std::vector<std::array<float, 2>> decode_all(OpenTrack& track) {
  std::vector<std::array<float, 2>> all, packet;
  while (decode_next_packet(track, packet)) all.insert(all.end(), packet.begin(), packet.end());
  return all;
}

// An ID3v2.3 tag with UTF-16 text frames (byte order mark, little-endian).
std::string id3v23_utf16(const std::vector<std::pair<std::string, std::u16string>>& texts) {
  // Each frame's payload is encoding byte 1, then the FF FE byte order mark, then every UTF-16
  // code unit written low byte first. Characters outside the basic plane, such as the note symbol,
  // pass through as their two surrogate units.
  std::string frames;
  for (const auto& [id, text] : texts) {
    std::string payload = "\x01\xFF\xFE";
    for (char16_t c : text) {
      payload.push_back(static_cast<char>(c & 0xFF));
      payload.push_back(static_cast<char>(c >> 8));
    }
    const auto n = static_cast<std::uint32_t>(payload.size());
    frames += id;
    frames += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    // Two zero flag bytes sit between the size and the payload.
    frames += std::string(2, '\0') + payload;
  }
  // The explicit length 6 is needed because the header holds NUL bytes, and the literal alone
  // would end before them. The header is "ID3", version 3, revision 0 and no flags, followed by
  // the syncsafe size of the frames only.
  return std::string("ID3\x03\x00\x00", 6) + syncsafe(static_cast<std::uint32_t>(frames.size())) + frames;
}

class HandMadeFiles : public ::testing::Test {
 protected:
  // Half a second of 16-bit stereo at 44100 Hz.
  const std::string& wav() {
    // Built on first use and then cached in wav_, so tests that never call wav() skip the work.
    // 0.5 s at 44100 Hz gives the 22050 frames that the decode checks expect.
    if (wav_.empty()) wav_ = testing::wav_bytes(testing::tone_samples(44100, 2, 0.5), 2, 44100, testing::WavSamples::s16);
    return wav_;
  }

  // Writes the bytes under the fixture's temporary folder and returns the path. Each test gets a
  // new fixture, so the same file names can be reused across tests.
  fs::path file_with(const std::string& name, const std::string& bytes) {
    const fs::path file = dir_ / name;
    testing::write_bytes(file, bytes);
    return file;
  }

  TempDir dir_;
  std::string wav_;
};

TEST_F(HandMadeFiles, LeadingTagFields) {
  struct Case {
    const char* name;
    std::string tag;
    TrackNames expected;
  };
  // The tag wins over a "Artist - Title" file name. The file name only fills a field that is
  // missing: "b.wav" takes its title "b" from the stem, while its artist still comes from the tag.
  // A leading "03 - " track number is dropped before splitting. The UTF-16 case expects the names
  // converted to UTF-8.
  const Case cases[] = {
      {"Guess Artist - Guess Title.wav",
       id3v24_tag(id3_text_frame("TIT2", "Song") + id3_text_frame("TPE1", "Singer") + id3_text_frame("TALB", "Record")),
       {"Song", "Singer", "Record"}},
      // An artist given only as album artist is the artist.
      {"a.wav", id3v24_tag(id3_text_frame("TIT2", "Song") + id3_text_frame("TPE2", "Band")), {"Song", "Band", ""}},
      // The first non-empty artist wins, even over a later TPE1.
      {"b.wav",
       id3v24_tag(id3_text_frame("TPE1", "") + id3_text_frame("TPE2", "Band") + id3_text_frame("TPE1", "Singer")),
       {"b", "Band", ""}},
      // A title of only spaces is missing: the file name gives it.
      {"03 - Guess Artist - Guess Title.wav",
       id3v24_tag(id3_text_frame("TIT2", "   ") + id3_text_frame("TALB", "Record")),
       {"Guess Title", "Guess Artist", "Record"}},
      // A tag title is kept as written, spaces and all.
      {"c.wav", id3v24_tag(id3_text_frame("TIT2", "  Spaced  ")), {"  Spaced  ", "", ""}},
      {"d.wav", id3v23_utf16({{"TIT2", u"Caf\u00e9 \U0001F3B5"}, {"TPE1", u"\u00c5sa"}}),
       {"Caf\xC3\xA9 \xF0\x9F\x8E\xB5", "\xC3\x85sa", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag is placed before the WAV bytes. The full 22050-frame decode below shows the reader
    // skips the tag and loses no audio.
    OpenTrack track = open_ok(file_with(c.name, c.tag + wav()));
    EXPECT_EQ((TrackNames{track.title, track.artist, track.album}), c.expected);
    EXPECT_EQ(decode_all(track).size(), 22050u);
  }
}

TEST_F(HandMadeFiles, DamagedLeadingTagsAreSurvived) {
  // A TIT2 frame whose size field claims 400 bytes when only five follow, so it runs past the end
  // of the tag. The TALB frame before it must still be read, as checked after the loop.
  const std::string cut_text = std::string("TIT2") + syncsafe(400) + std::string(2, '\0') + "\x03" "Cut";
  struct Case {
    const char* name;
    std::string tag;
    bool opens;
  };
  // The cases are a UTF-16 text with an odd byte count after the mark, an APIC with only its
  // encoding and media type, an unknown text encoding byte 7, an empty frame, a tag size larger
  // than the file, and an extended header (flag 0x40) whose size of 100 exceeds the tag's 8.
  const Case cases[] = {
      {"cut.wav", id3v24_tag(id3_text_frame("TALB", "Kept") + cut_text), true},
      {"odd.wav", id3v24_tag(id3_frame("TPE1", std::string("\x01\xFF\xFE" "A\0B", 6))), true},
      {"apic.wav", id3v24_tag(id3_frame("APIC", "\x01image/png")), true},
      {"enc.wav", id3v24_tag(id3_frame("TIT2", "\x07Seven")), true},
      {"empty-frame.wav", id3v24_tag(id3_frame("TIT2", "")), true},
      // A tag that claims more bytes than the file has.
      {"long.wav", std::string("ID3\x04\x00\x00", 6) + syncsafe(0x0FFFFFFF), false},
      // An extended header longer than the tag.
      {"ext.wav", std::string("ID3\x04\x00\x40", 6) + syncsafe(8) + syncsafe(100) + std::string(4, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackOrMessage opened = open_track(file_with(c.name, c.tag + wav()));
    // Cases marked as not opening are only required not to crash; their result is not checked.
    if (c.opens) {
      ASSERT_TRUE(std::holds_alternative<OpenTrack>(opened)) << std::get<std::string>(opened);
      EXPECT_EQ(decode_all(std::get<OpenTrack>(opened)).size(), 22050u);
    }
  }
  // Reopens the "cut.wav" written in the loop to show that the frame before the damaged one
  // survived.
  OpenTrack kept = open_ok(dir_ / "cut.wav");
  EXPECT_EQ(kept.album, "Kept");
}

TEST_F(HandMadeFiles, CoverLimit) {
  // The cover limit is tested at its boundary: one byte under is kept and exactly at the limit is
  // dropped. The fill bytes differ between the two, so the data check proves the cover came from
  // the right file.
  const std::string under(kCoverLimit - 1, '\x01');
  const std::string at(kCoverLimit, '\x02');
  OpenTrack small = open_ok(file_with("small.wav", id3v24_tag(id3_picture_frame("image/png", under)) + wav()));
  ASSERT_TRUE(small.cover);
  EXPECT_EQ(small.cover->media_type, "image/png");
  EXPECT_EQ(small.cover->data, under);

  OpenTrack large = open_ok(file_with("large.wav", id3v24_tag(id3_picture_frame("image/png", at)) + wav()));
  // Dropping an oversized cover does not affect the audio.
  EXPECT_FALSE(large.cover);
  EXPECT_EQ(decode_all(large).size(), 22050u);
}

TEST_F(HandMadeFiles, FixedInformationReplacesAllThreeNames) {
  const fs::path file =
      file_with("Guess - Name.wav", id3v24_tag(id3_text_frame("TIT2", "Tag Title") + id3_text_frame("TPE1", "Tag Artist") +
                                               id3_text_frame("TALB", "Tag Album")) +
                                        wav());
  // The fixed names are keyed by the path's string. They replace all three names, including the
  // album, which becomes empty rather than falling back to "Tag Album". Clearing the table right
  // after opening is what lets the second open read the tag again.
  testing::use_fixed_names({{file.string(), {"Fixed Title", "Fixed Artist", ""}}});
  OpenTrack track = open_ok(file);
  testing::use_fixed_names({});
  EXPECT_EQ((TrackNames{track.title, track.artist, track.album}), (TrackNames{"Fixed Title", "Fixed Artist", ""}));

  OpenTrack again = open_ok(file);
  EXPECT_EQ((TrackNames{again.title, again.artist, again.album}), (TrackNames{"Tag Title", "Tag Artist", "Tag Album"}));
}

TEST_F(HandMadeFiles, NonFiniteSamplesBecomeZero) {
  const float inf = std::numeric_limits<float>::infinity();
  // There are 2000 interleaved samples over 2 channels, so 1000 frames. Index 10 and 11 are frame
  // 5's left and right, and 1001 is frame 500's right; k = i * 2 + ch maps each frame back to
  // those indexes.
  std::vector<float> samples(2000, 0.25f);
  samples[10] = std::numeric_limits<float>::quiet_NaN();
  samples[11] = inf;
  samples[1001] = -inf;
  OpenTrack track = open_ok(file_with("odd.wav", testing::wav_bytes(samples, 2, 8000, testing::WavSamples::f32)));
  EXPECT_EQ(track.frames, 1000u);
  const auto frames = decode_all(track);
  ASSERT_EQ(frames.size(), 1000u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const std::size_t k = i * 2 + ch;
      ASSERT_EQ(frames[i][ch], (k == 10 || k == 11 || k == 1001) ? 0.0f : 0.25f) << k;
    }
  }
}

TEST_F(HandMadeFiles, MonoIsDoubledAndTheLengthIsStated) {
  // 0.5 s at 8000 Hz gives 4000 mono samples. Each sample is copied into both channels, so the
  // frame count equals the sample count, and the duration 4000 / 8000 = 0.5 compares exactly.
  const std::vector<float> mono = testing::tone_samples(8000, 1, 0.5);
  OpenTrack track = open_ok(file_with("mono.wav", testing::wav_bytes(mono, 1, 8000, testing::WavSamples::f32)));
  EXPECT_EQ(track.sample_rate, 8000u);
  EXPECT_EQ(track.frames, 4000u);
  // make_track_meta is only called after time_base is confirmed present.
  ASSERT_TRUE(track.time_base);
  EXPECT_EQ(make_track_meta(track, dir_ / "mono.wav").duration, 0.5);
  const auto frames = decode_all(track);
  ASSERT_EQ(frames.size(), mono.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i][0], mono[i]);
    ASSERT_EQ(frames[i][1], mono[i]);
  }
}

// The fixtures are a text file, an empty file, a WAV named .mp3, and a folder named .mp3. OS
// failures carry the system's error text and number; "file.mp3/inner.mp3" uses a regular file as a
// folder, which gives error 20. Content, not extension, decides whether a file plays.
TEST_F(HandMadeFiles, FailureTexts) {
  file_with("notes.mp3", "This is a text file and not a song at all.\n");
  file_with("empty.mp3", "");
  file_with("file.mp3", wav());
  fs::create_directory(dir_ / "folder.mp3");
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"missing.mp3", "Can't open the song (No such file or directory (os error 2))"},
      {"file.mp3/inner.mp3", "Can't open the song (Not a directory (os error 20))"},
      {"folder.mp3", "Can't open the song (Is a directory (os error 21))"},
      {"notes.mp3", "This file type can't be played"},
      {"empty.mp3", "This file type can't be played"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(open_message(dir_ / c.file), c.message);
  }
  // A WAV named .mp3 is still a WAV.
  EXPECT_EQ(open_message(dir_ / "file.mp3"), "(opened)");
}

// Opening a FIFO for reading normally blocks until a writer appears, so the open runs on another
// thread under a 10-second limit.
TEST_F(HandMadeFiles, FifoIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto result = std::async(std::launch::async, [&] { return open_message(fifo); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Unblock the opener so the test can end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "opening a FIFO waited";
  }
  EXPECT_EQ(result.get(), "This file type can't be played");
}

// Reserves 65536 frames and checks the data pointer after every packet. This shows
// decode_next_packet refills the caller's vector in place without reallocating. At the end the
// vector is empty and further calls keep returning false.
TEST_F(HandMadeFiles, FrameListKeepsItsCapacity) {
  OpenTrack track = open_ok(file_with("tone.wav", wav()));
  std::vector<std::array<float, 2>> frames;
  frames.reserve(1 << 16);
  const auto* storage = frames.data();
  std::size_t packets = 0;
  while (decode_next_packet(track, frames)) {
    ASSERT_EQ(frames.data(), storage);
    ++packets;
  }
  EXPECT_GT(packets, 2u);
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(decode_next_packet(track, frames));
}

// The reference track gives the true frames. The second track is first decoded to the end so
// seeking also works from an exhausted stream, and 0.0 after 0.25 seeks backwards.
TEST_F(HandMadeFiles, SeekLandsAtOrBeforeTheTarget) {
  OpenTrack reference = open_ok(file_with("tone.wav", wav()));
  const auto all = decode_all(reference);
  OpenTrack track = open_ok(dir_ / "tone.wav");
  // Also after the end of the stream.
  decode_all(track);
  for (double seconds : {0.25, 0.0, 0.4}) {
    SCOPED_TRACE(seconds);
    const std::optional<std::uint64_t> landing = seek_track(track, seconds);
    ASSERT_TRUE(landing);
    // For example, 0.25 s gives a target of 11025. The landing may be earlier, but the next packet
    // must match the reference from the landing onward, so the landing reports the real position.
    const auto target = static_cast<std::uint64_t>(seconds * 44100);
    EXPECT_LE(*landing, target);
    std::vector<std::array<float, 2>> packet;
    ASSERT_TRUE(decode_next_packet(track, packet));
    ASSERT_LE(*landing + packet.size(), all.size());
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), all.begin() + static_cast<std::ptrdiff_t>(*landing)));
  }
}

TEST_F(HandMadeFiles, ProbesAForwardOnlyStream) {
  const std::string bytes = id3v24_tag(id3_text_frame("TIT2", "Stream Title")) + wav();
  // The forward-only source is probed with a "wav" hint. The leading tag's title is still read,
  // and decoding gives the same frames as the file.
  TrackOrMessage probed = probe_track(std::make_unique<testing::ForwardOnlySource>(bytes), std::string("wav"), TrackNames{});
  ASSERT_TRUE(std::holds_alternative<OpenTrack>(probed)) << std::get<std::string>(probed);
  OpenTrack& stream = std::get<OpenTrack>(probed);
  EXPECT_EQ(stream.sample_rate, 44100u);
  EXPECT_EQ(stream.title, "Stream Title");
  OpenTrack whole = open_ok(file_with("tone.wav", wav()));
  EXPECT_EQ(decode_all(stream), decode_all(whole));
  // It cannot jump.
  EXPECT_FALSE(seek_track(stream, 0.1));

  // 5000 bytes of 'x' with no hint give the same text as an unplayable file.
  TrackOrMessage junk = probe_track(std::make_unique<testing::ForwardOnlySource>(std::string(5000, 'x')), std::nullopt, TrackNames{});
  ASSERT_TRUE(std::holds_alternative<std::string>(junk));
  EXPECT_EQ(std::get<std::string>(junk), "This file type can't be played");
}

TEST_F(HandMadeFiles, OpenTrackMovesBetweenThreads) {
  const fs::path file = file_with("tone.wav", wav());
  // The track is opened on one thread, moved, and decoded on another. All 22050 frames must still
  // arrive.
  OpenTrack opened = std::async(std::launch::async, [&] { return open_ok(file); }).get();
  OpenTrack moved = std::move(opened);
  EXPECT_EQ(std::async(std::launch::async, [&] { return decode_all(moved).size(); }).get(), 22050u);
}

}  // namespace
}  // namespace vade::audio
