/*
 * Builds audio fixtures for the deck tests: ffmpeg command lines that make tones, pictures and
 * reference decodes, plus hand-written WAV and ID3v2.4 bytes for files made without ffmpeg. Every
 * ffmpeg call goes through shell_quote and run_command, so each argument reaches ffmpeg as one
 * word and a failing exit becomes an empty result. make_tone and tone_samples both use a frequency
 * of 220 Hz times the channel number plus one, so a decoded file can be compared with computed
 * samples.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vade::audio::testing {

namespace fs = std::filesystem;

std::string shell_quote(std::string_view arg) {
  std::string out = "'";
  for (char ch : arg) {
    // Inside single quotes nothing is special, so an embedded quote closes the quoting, adds an
    // escaped quote and reopens: it's becomes 'it'\''s'.
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out.push_back(ch);
    }
  }
  out += "'";
  return out;
}

std::optional<std::string> run_command(const std::string& command_line) {
  int status = 0;
  std::string out = vade::testing::command_output(command_line, &status);
  // A status of -1, a signal or any nonzero exit counts as failure, and the output is then
  // dropped.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

namespace {

std::string layout_for(int channels) {
  switch (channels) {
    case 1:
      return "mono";
    case 2:
      return "stereo";
    case 3:
      return "2.1";
    case 4:
      return "quad";
    case 6:
      return "5.1";
    case 8:
      return "7.1";
    default:
      // Counts without a named layout use a plain channel count, so 5 becomes "5c".
      return std::to_string(channels) + "c";
  }
}

}  // namespace

bool make_tone(const fs::path& file, const ToneOptions& o) {
  std::ostringstream expr;
  for (int ch = 0; ch < o.channels; ++ch) {
    if (ch > 0) expr << '|';
    // There is one expression per channel, joined by '|'. With two channels at 0.5 the source is
    // 0.5*sin(2*PI*220*t)|0.5*sin(2*PI*440*t).
    expr << o.amplitude << "*sin(2*PI*" << 220 * (ch + 1) << "*t)";
  }
  std::ostringstream source;
  source << "aevalsrc=" << expr.str() << ":s=" << o.rate << ":d=" << o.seconds << ":c=" << layout_for(o.channels);

  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + shell_quote(source.str());
  // The cover is a second input. Both inputs are mapped, and the picture is copied unchanged and
  // flagged as an attached picture.
  if (o.cover) cmd += " -i " + shell_quote(o.cover->string()) + " -map 0 -map 1 -c:v copy -disposition:v attached_pic";
  for (const std::string& arg : o.codec) cmd += " " + shell_quote(arg);
  for (const auto& [key, value] : o.tags) cmd += " -metadata " + shell_quote(key + "=" + value);
  for (const std::string& arg : o.extra) cmd += " " + shell_quote(arg);
  if (!o.format.empty()) cmd += " -f " + shell_quote(o.format);
  // All output options must come before the output file name. stderr is merged into the captured
  // output.
  cmd += " " + shell_quote(file.string()) + " 2>&1";
  std::optional<std::string> out = run_command(cmd);
  if (!out) {
    ADD_FAILURE() << "ffmpeg could not make " << file << ": " << cmd;
    return false;
  }
  return true;
}

bool make_picture(const fs::path& file, std::size_t bytes) {
  const fs::path small = file.string() + ".small.jpg";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " +
                          shell_quote(small.string()) + " 2>&1";
  if (!run_command(cmd)) {
    ADD_FAILURE() << "ffmpeg could not make a picture";
    return false;
  }
  // The small JPEG is read and removed, then padded with zero bytes to the exact size. A requested
  // size smaller than the encoded image fails.
  std::string data = read_bytes(small);
  fs::remove(small);
  if (data.size() > bytes) {
    ADD_FAILURE() << "picture smaller than " << data.size() << " bytes asked for";
    return false;
  }
  data.resize(bytes, '\0');
  write_bytes(file, data);
  return true;
}

std::vector<float> ffmpeg_decode(const fs::path& file) {
  const std::string cmd = "ffmpeg -nostdin -v error -i " + shell_quote(file.string()) + " -map 0:a:0 -f f32le -";
  std::optional<std::string> out = run_command(cmd);
  if (!out) return {};
  // The raw f32le bytes are copied straight into floats. A trailing partial sample is dropped by
  // the integer division.
  std::vector<float> samples(out->size() / sizeof(float));
  std::memcpy(samples.data(), out->data(), samples.size() * sizeof(float));
  return samples;
}

long ForwardOnlySource::read(std::uint8_t* buf, std::size_t n) {
  // Each read returns the least of the request, the bytes left and 1000, so it returns 0 once
  // everything has been consumed.
  n = std::min({n, bytes_.size() - at_, std::size_t{1000}});
  std::memcpy(buf, bytes_.data() + at_, n);
  at_ += n;
  return static_cast<long>(n);
}

std::vector<float> tone_samples(int rate, int channels, double seconds, double amplitude) {
  // The frame count is truncated, so 0.5 s at 44100 Hz gives 22050 frames, laid out interleaved.
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t k = 0; k < frames; ++k) {
    const double t = static_cast<double>(k) / rate;
    for (int ch = 0; ch < channels; ++ch) {
      out[k * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] =
          static_cast<float>(amplitude * std::sin(2.0 * M_PI * 220.0 * (ch + 1) * t));
    }
  }
  return out;
}

std::string write_tone_wav(const std::filesystem::path& file, double hz, bool cosine,
                           double seconds, double level, int rate) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> samples(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double w = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
    samples[2 * i] = samples[2 * i + 1] = static_cast<float>(level * (cosine ? std::cos(w) : std::sin(w)));
  }
  write_bytes(file, wav_bytes(samples, 2, rate, WavSamples::f32));
  return file.string();
}

namespace {

std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

}  // namespace

std::string wav_bytes(const std::vector<float>& interleaved, int channels, int rate, WavSamples kind) {
  std::string data;
  if (kind == WavSamples::f32) {
    data.resize(interleaved.size() * 4);
    std::memcpy(data.data(), interleaved.data(), data.size());
  } else {
    for (float x : interleaved) {
      // Integer samples are clamped to [-1, 1] and scaled by 32767 with rounding, so 1.0 gives
      // 32767 and -2.0 gives -32767.
      const float c = std::fmax(-1.0f, std::fmin(1.0f, x));
      data += le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(c * 32767.0f))));
    }
  }
  // Format tag 3 marks IEEE float data and 1 marks integer PCM. For 16-bit stereo at 44100 Hz, the
  // block align is 4 bytes and the byte rate is 176400.
  const std::uint16_t bits = kind == WavSamples::f32 ? 32 : 16;
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  const std::string fmt = le16(kind == WavSamples::f32 ? 3 : 1) + le16(static_cast<std::uint16_t>(channels)) +
                          le32(static_cast<std::uint32_t>(rate)) + le32(static_cast<std::uint32_t>(rate) * align) +
                          le16(align) + le16(bits);
  const std::string body = "WAVEfmt " + le32(16) + fmt + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
  // The RIFF size counts everything after its own field: the WAVE id, the fmt chunk and the data
  // chunk.
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string syncsafe(std::uint32_t n) {
  // Each byte holds seven bits with its top bit clear, so 200 becomes 00 00 01 48 in hex.
  return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
          static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
}

std::string id3_frame(const std::string& id, const std::string& payload) {
  // An ID3v2.4 frame is the four-character id, the syncsafe payload size, two zero flag bytes,
  // then the payload.
  return id + syncsafe(static_cast<std::uint32_t>(payload.size())) + std::string(2, '\0') + payload;
}

std::string id3_text_frame(const std::string& id, const std::string& utf8) { return id3_frame(id, "\x03" + utf8); }

std::string id3_picture_frame(const std::string& media_type, const std::string& data) {
  // The payload is the UTF-8 encoding byte, the media type and a NUL, picture type 3 (front
  // cover), the description "front" and its NUL, then the image bytes.
  return id3_frame("APIC", "\x03" + media_type + std::string(1, '\0') + "\x03" + "front" + std::string(1, '\0') + data);
}

std::string id3v24_tag(const std::string& frames) {
  // The header is "ID3", version 4.0 and no flags, followed by the syncsafe size of the frames
  // alone.
  return std::string("ID3\x04\x00\x00", 6) + syncsafe(static_cast<std::uint32_t>(frames.size())) + frames;
}

OpenTrack open_ok(const fs::path& file) {
  TrackOrMessage opened = open_track(file);
  if (auto* message = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << file << ": " << *message;
    // A failed open is recorded as a test failure, and an empty OpenTrack is returned so the test
    // can carry on.
    return OpenTrack{};
  }
  return std::move(std::get<OpenTrack>(opened));
}

std::string open_message(const fs::path& file) {
  TrackOrMessage opened = open_track(file);
  if (auto* message = std::get_if<std::string>(&opened)) return *message;
  return "(opened)";
}

}  // namespace vade::audio::testing
