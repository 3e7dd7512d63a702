// Audio fixtures made at test time with ffmpeg: tone files in any container
// and codec, pictures of a chosen size, and ffmpeg's own decoding of a file
// to compare with ours.
#pragma once

#include "common/files.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/deck/track.h"
#include "platform/decoder.h"

namespace vade::audio::testing {

using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// A tone in every channel, each channel at its own frequency (220 Hz times
// the channel number plus one), so channel order shows in the samples.
struct ToneOptions {
  int rate = 44100;
  int channels = 2;
  double seconds = 1.0;
  double amplitude = 0.5;
  // ffmpeg output options that pick the codec, e.g. {"-c:a", "flac"}.
  std::vector<std::string> codec;
  // Output container (-f) when the file's extension does not say it.
  std::string format;
  // Written with -metadata key=value.
  std::vector<std::pair<std::string, std::string>> tags;
  // A picture file attached as the cover.
  std::optional<std::filesystem::path> cover;
  // Further output options, placed before the file name.
  std::vector<std::string> extra;
};

// Makes `file` with ffmpeg; fails the calling test (and returns false) when
// ffmpeg fails.
bool make_tone(const std::filesystem::path& file, const ToneOptions& options);

// A JPEG picture of exactly `bytes` bytes (a tiny image padded after its
// end marker), for cover size limits.
bool make_picture(const std::filesystem::path& file, std::size_t bytes);

// ffmpeg's own decoding of `file` as interleaved 32-bit floats in the
// file's own channel count (no remixing); empty when ffmpeg fails.
std::vector<float> ffmpeg_decode(const std::filesystem::path& file);

// A byte source that can only be read forward, at most 1000 bytes a call,
// like a network reader.
class ForwardOnlySource final : public platform::ByteSource {
 public:
  explicit ForwardOnlySource(std::string bytes) : bytes_(std::move(bytes)) {}
  long read(std::uint8_t* buf, std::size_t n) override;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// ---- Small writers, for files made without ffmpeg ----

// The tone make_tone writes, as interleaved samples.
std::vector<float> tone_samples(int rate, int channels, double seconds, double amplitude = 0.5);

// A WAV file holding the samples as 16-bit integers or as 32-bit floats
// (written as they are, NaN and infinities included).
enum class WavSamples { s16, f32 };
std::string wav_bytes(const std::vector<float>& interleaved, int channels, int rate, WavSamples kind);

// Writes a stereo WAV of 32-bit floats with one tone of `hz` at `level` in
// both channels, starting at zero (a sine) or at its peak (a cosine, so a
// deck that comes in at full level shows as a jump). Answers the path.
std::string write_tone_wav(const std::filesystem::path& file, double hz, bool cosine,
                           double seconds, double level, int rate);

// ID3v2.4 pieces: a frame, a UTF-8 text frame, a picture frame, and the
// tag around the frames.
std::string id3_frame(const std::string& id, const std::string& payload);
std::string id3_text_frame(const std::string& id, const std::string& utf8);
std::string id3_picture_frame(const std::string& media_type, const std::string& data);
std::string id3v24_tag(const std::string& frames);
// A 28-bit size written seven bits per byte.
std::string syncsafe(std::uint32_t n);

// The argument quoted for the shell.
std::string shell_quote(std::string_view arg);

// Runs a shell command line; its standard output, or nothing when it exits
// with a failure.
std::optional<std::string> run_command(const std::string& command_line);


// Opens a file that must open (a failure is reported to the test), or
// gives the opener's message ("(opened)" when it opened).
OpenTrack open_ok(const std::filesystem::path& file);
std::string open_message(const std::filesystem::path& file);

}  // namespace vade::audio::testing
