// Decoding every container and codec the studio plays, checked against
// ffmpeg's own decoding of the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "audio/deck/track.h"
#include "fixtures.h"

namespace vade::audio {
namespace {

using testing::TempDir;
using testing::ToneOptions;

// One decode case: its name names the test, the file's extension picks the container, codec holds
// ffmpeg arguments, and lossless chooses between an exact match and a tolerance. An empty
// container leaves the output format to make_tone.
struct Format {
  const char* name;
  const char* file;  // file name, its extension is the container
  std::vector<std::string> codec;
  int rate;
  int channels;
  bool lossless;
  const char* container = "";
};

// Lets gtest print a failing parameter by its name instead of by its bytes.
std::ostream& operator<<(std::ostream& os, const Format& f) { return os << f.name; }

// Rates from 8000 to 96000 Hz and 1, 2 and 6 channels are mixed in so that sample conversion and
// channel folding are both exercised.
const Format kFormats[] = {
    {"mp3", "tone.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 44100, 2, false},
    {"aac_m4a", "tone.m4a", {"-c:a", "aac", "-b:a", "160k"}, 44100, 2, false},
    {"aac_mp4", "tone.mp4", {"-c:a", "aac"}, 48000, 2, false},
    {"alac_m4a", "tone.m4a", {"-c:a", "alac"}, 44100, 2, true},
    {"flac", "tone.flac", {"-c:a", "flac"}, 44100, 2, true},
    {"flac_mono", "mono.flac", {"-c:a", "flac"}, 48000, 1, true},
    {"flac_5_1", "surround.flac", {"-c:a", "flac"}, 48000, 6, true},
    {"vorbis", "tone.ogg", {"-c:a", "libvorbis", "-q:a", "5"}, 44100, 2, false},
    {"adts", "tone.aac", {"-c:a", "aac"}, 44100, 2, false, "adts"},
    {"wav_u8", "u8.wav", {"-c:a", "pcm_u8"}, 22050, 2, true},
    {"wav_s16", "s16.wav", {"-c:a", "pcm_s16le"}, 44100, 2, true},
    {"wav_s24", "s24.wav", {"-c:a", "pcm_s24le"}, 48000, 2, true},
    {"wav_s32", "s32.wav", {"-c:a", "pcm_s32le"}, 96000, 2, true},
    {"wav_f32", "f32.wav", {"-c:a", "pcm_f32le"}, 44100, 2, true},
    {"wav_f64", "f64.wav", {"-c:a", "pcm_f64le"}, 8000, 2, true},
    {"wav_mono", "mono.wav", {"-c:a", "pcm_s16le"}, 44100, 1, true},
    {"wav_5_1", "surround.wav", {"-c:a", "pcm_s16le"}, 48000, 6, true},
    {"aac_5_1", "surround.m4a", {"-c:a", "aac"}, 48000, 6, false},
};

// Everything decode_next_packet yields until the end.
std::vector<std::array<float, 2>> decode_all(OpenTrack& track) {
  // decode_next_packet refills packet and returns false at the end of the stream; the buffer is
  // reused for every packet.
  std::vector<std::array<float, 2>> all, packet;
  while (decode_next_packet(track, packet)) all.insert(all.end(), packet.begin(), packet.end());
  return all;
}

// ffmpeg's decoding folded the way the studio folds channels: mono doubled,
// the first two of more channels kept.
std::vector<std::array<float, 2>> reference_frames(const std::filesystem::path& file, int channels) {
  // ffmpeg's output is interleaved floats, one value per channel per frame.
  std::vector<float> raw = testing::ffmpeg_decode(file);
  std::vector<std::array<float, 2>> frames;
  // A trailing part frame is dropped by the loop bound. For 6 channels, i = 0 gives {raw[0],
  // raw[1]} and the next frame starts at i = 6; for mono both sides take raw[i].
  for (std::size_t i = 0; i + channels <= raw.size(); i += channels) {
    frames.push_back({raw[i], raw[channels == 1 ? i : i + 1]});
  }
  return frames;
}

class DecodeFormat : public ::testing::TestWithParam<Format> {};

TEST_P(DecodeFormat, MatchesFfmpegDecoding) {
  const Format& f = GetParam();
  TempDir dir;
  const auto file = dir / f.file;
  ToneOptions tone;
  tone.rate = f.rate;
  tone.channels = f.channels;
  tone.seconds = 1.5;
  tone.codec = f.codec;
  tone.format = f.container;
  // Every format gets a 1.5-second tone at its own rate and channel count.
  ASSERT_TRUE(testing::make_tone(file, tone));

  TrackOrMessage opened = open_track(file);
  // The message alternative is read only when the assertion fails, so std::get never throws here.
  ASSERT_TRUE(std::holds_alternative<OpenTrack>(opened)) << std::get<std::string>(opened);
  OpenTrack& track = std::get<OpenTrack>(opened);
  // The track reports the file's own rate, so the frame-by-frame comparison below needs no
  // resampling.
  EXPECT_EQ(track.sample_rate, static_cast<std::uint32_t>(f.rate));

  const auto ours = decode_all(track);
  const auto theirs = reference_frames(file, f.channels);
  ASSERT_FALSE(theirs.empty());
  // Frame counts must match even for lossy codecs, because both sides decode the same file.
  ASSERT_EQ(ours.size(), theirs.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    worst = std::max({worst, std::fabs(ours[i][0] - theirs[i][0]), std::fabs(ours[i][1] - theirs[i][1])});
  }
  // Lossless decoding must match ffmpeg bit for bit; lossy decoding may differ by less than 1e-4.
  if (f.lossless) {
    EXPECT_EQ(worst, 0.0f);
  } else {
    EXPECT_LT(worst, 1e-4f);
  }

  // The stated length, where the container states one, is the decoded
  // one; lossy codecs may pad or trim up to two codec frames.
  if (track.frames) {
    if (f.lossless) {
      EXPECT_EQ(*track.frames, ours.size());
    } else {
      // 2304 frames is two codec frames of 1152.
      EXPECT_NEAR(static_cast<double>(*track.frames), static_cast<double>(ours.size()), 2304.0);
    }
  }
}

// Test names come from Format::name, so each name has to be unique and usable in a gtest name.
INSTANTIATE_TEST_SUITE_P(Formats, DecodeFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vade::audio
