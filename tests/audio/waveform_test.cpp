// The loudness overview and the length it measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "audio/deck/waveform.h"
#include "audio/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace vade::audio;
using namespace vade::audio::testing;

Waveform waveform_ok(const fs::path& file, std::size_t count) {
  WaveformOrMessage result = compute_waveform(file, count);
  if (auto* message = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << file << ": " << *message;
    return {};
  }
  return std::get<Waveform>(result);
}

// Interleaved stereo frames, written as 32-bit floats so values are exact.
void write_frames(const fs::path& file, const std::vector<std::array<float, 2>>& frames, int rate) {
  std::vector<float> samples;
  for (const auto& f : frames) {
    samples.push_back(f[0]);
    samples.push_back(f[1]);
  }
  write_bytes(file, wav_bytes(samples, 2, rate, WavSamples::f32));
}

TEST(Waveform, GroupsBucketsAndTruncation) {
  struct Case {
    const char* what;
    std::vector<std::array<float, 2>> frames;
    std::size_t count;
    std::vector<std::uint8_t> peaks;
  };
  // Each byte is the bucket's maximum of max(|left|, |right|), clamped to
  // 1 and scaled by 255 with truncation (0.5 gives 127, 0.25 gives 63).
  const std::vector<Case> cases = {
      {"two frames a group, the last bucket takes two groups",
       {{0.25f, 0.0f}, {0.0f, 0.5f}, {0.125f, 0.0f}, {0.0f, 0.0f}, {1.0f, 0.0f},
        {0.0f, 0.0f}, {0.0625f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, -0.75f}},
       4,
       {127, 31, 255, 191}},
      {"fewer groups than bytes repeat entries; above full scale clamps",
       {{0.5f, 0.0f}, {-2.0f, 0.0f}, {0.0f, 0.25f}},
       8,
       {127, 127, 127, 255, 255, 255, 63, 63}},
      {"the last partial group counts",
       {{0.25f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.125f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f},
        {0.5f, 0.5f}},
       2,
       {63, 127}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "case.wav";
    write_frames(file, c.frames, 8000);
    const Waveform w = waveform_ok(file, c.count);
    EXPECT_EQ(w.peaks, c.peaks);
    EXPECT_DOUBLE_EQ(w.duration, static_cast<double>(c.frames.size()) / 8000.0);
  }
}

TEST(Waveform, ReductionWithoutGroups) {
  EXPECT_EQ(reduce_peaks({}, 5), std::vector<std::uint8_t>(5, 0));
  EXPECT_TRUE(reduce_peaks({0.5f}, 0).empty());
  EXPECT_EQ(reduce_peaks({0.5f}, 3), std::vector<std::uint8_t>(3, 127));
}

TEST(Waveform, ThreeSecondToneAndSilence) {
  TempDir dir;
  struct Case {
    const char* name;
    double amplitude;
    std::uint8_t peak;
  };
  // The 440 Hz channel reaches its peak within every group of 165 frames:
  // 0.5 full scale less a hair gives 127 in every column.
  const Case cases[] = {{"tone.flac", 0.5, 127}, {"silence.flac", 0.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    ToneOptions options;
    options.seconds = 3.0;
    options.amplitude = c.amplitude;
    ASSERT_TRUE(make_tone(file, options));
    const Waveform w = waveform_ok(file, 800);
    EXPECT_EQ(w.peaks, std::vector<std::uint8_t>(800, c.peak));
    EXPECT_DOUBLE_EQ(w.duration, 3.0);
  }
}

TEST(Waveform, DurationCountsDecodedFrames) {
  // The length comes from decoding, not from the header: a FLAC whose
  // stream info claims twice the samples it holds measures what it has.
  TempDir dir;
  const fs::path file = dir.path() / "half.flac";
  ToneOptions options;
  options.rate = 8000;
  options.seconds = 0.5;
  ASSERT_TRUE(make_tone(file, options));
  std::string bytes = read_bytes(file);
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  // The low 32 bits of the 36-bit total sample count end the 18th byte of
  // the stream info block, which starts at byte 8.
  const std::uint32_t claimed = 8000;
  for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>(claimed >> (8 * (3 - i)));
  write_bytes(file, bytes);
  ASSERT_EQ(open_ok(file).frames, std::optional<std::uint64_t>(8000));

  const Waveform w = waveform_ok(file, 16);
  EXPECT_DOUBLE_EQ(w.duration, 0.5);
  ASSERT_EQ(w.peaks.size(), 16u);
  // Grouped for the claimed length: 500 frames a group make 8 groups, each
  // spread over two columns, so every column shows the tone.
  for (std::uint8_t p : w.peaks) EXPECT_GT(p, 100);
}

TEST(Waveform, UnopenableFilesGiveTheOpenersMessage) {
  TempDir dir;
  const fs::path text = dir.path() / "notes.mp3";
  write_bytes(text, "these are just words, not audio\n");
  const fs::path missing = dir.path() / "gone.flac";
  for (const fs::path& file : {text, missing}) {
    SCOPED_TRACE(file);
    const std::string expected = open_message(file);
    ASSERT_NE(expected, "(opened)");
    WaveformOrMessage result = compute_waveform(file, 800);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), expected);
  }
}

}  // namespace
