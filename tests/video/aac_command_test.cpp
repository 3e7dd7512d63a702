// The page's video sound encoded by the program: ADTS frames that ffmpeg
// reads back as the sound that went in, fresh encoders where the call asks
// for one, silence for non-finite samples, and bodies refused with their
// sentence.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "aac_body.h"
#include "common/files.h"
#include "video/aac_command.h"

namespace {

using vade::json::Answer;
using vade::testing::put_u32;
using vade::video::AacSlot;
using vade::video::kAacFlush;
using vade::video::kAacStartAfresh;
using vade::video::video_aac_encode;

// Lays out a request as video_aac_encode reads it: rate, bit rate and flags as three little-endian
// 32-bit words, then one 32-bit word per sample. For example, body(48000, 128000, 0, {0.5f}) is 16
// bytes, 12 of header and 4 of sample.
std::string body(std::uint32_t rate, std::uint32_t bit_rate, std::uint32_t flags,
                 const std::vector<float>& samples = {}) {
  std::string out;
  put_u32(out, rate);
  put_u32(out, bit_rate);
  put_u32(out, flags);
  // bit_cast keeps each float's exact bits, so NaNs and infinities reach the command unchanged,
  // which the non-finite test relies on.
  for (float s : samples) put_u32(out, std::bit_cast<std::uint32_t>(s));
  return out;
}

// Stereo frames of a sine at `dbfs` peak, both channels alike, from frame
// `first` on (so pieces join without a seam).
std::vector<float> tone(double rate, double hz, double dbfs, std::size_t first, std::size_t frames) {
  // Converts dBFS to a linear peak: -6 dBFS gives 10^(-0.3), about 0.501.
  const double amplitude = std::pow(10.0, dbfs / 20.0);
  std::vector<float> out;
  out.reserve(2 * frames);
  for (std::size_t i = first; i < first + frames; ++i) {
    // The phase comes from the absolute frame index i, so a piece starting at `first` continues
    // the previous piece's wave exactly; at 48000 Hz a 1000 Hz tone repeats every 48 frames.
    const auto s = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    out.push_back(s);
    out.push_back(s);
  }
  return out;
}

// On an error answer this records a test failure showing the error text and returns an empty
// string, so callers that concatenate answers can carry on.
std::string encoded(AacSlot& slot, const std::string& request) {
  const Answer a = video_aac_encode(slot, request);
  EXPECT_EQ(a.kind, Answer::Kind::raw) << a.body;
  return a.kind == Answer::Kind::raw ? a.body : std::string();
}

// The frames' lengths when every header is AAC-LC stereo at `rate_index`
// without CRC and the lengths tile the bytes exactly; nullopt otherwise.
std::optional<std::vector<std::size_t>> adts_frames(const std::string& bytes, int rate_index) {
  std::vector<std::size_t> lengths;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Fewer than 7 bytes left cannot hold a whole header, so the bytes do not tile.
    if (bytes.size() - at < 7) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // Checks a fixed header: sync with MPEG-4 and no CRC, profile 1 (AAC-LC), the wanted rate
    // index, private bit clear, channel configuration 2 split across bytes 2 and 3, copy and home
    // bits clear, buffer fullness all ones, and one raw block per frame.
    const bool right = h[0] == 0xFF && h[1] == 0xF1 && h[2] >> 6 == 1 && (h[2] >> 2 & 0xF) == rate_index &&
                       (h[2] & 2) == 0 && ((h[2] & 1) << 2 | h[3] >> 6) == 2 && (h[3] & 0x3C) == 0 &&
                       (h[5] & 0x1F) == 0x1F && h[6] == 0xFC;
    // The 13-bit frame length spans three bytes: the low 2 bits of h[3], all of h[4] and the top 3
    // bits of h[5]. For example, h[3]&3 = 0, h[4] = 0x30 and h[5]>>5 = 0 give 0x30<<3 = 384 bytes.
    const std::size_t length = std::size_t{h[3] & 3u} << 11 | std::size_t{h[4]} << 3 | h[5] >> 5;
    // A length of 7 or less would hold no audio, and a length past the end would overrun the
    // answer; either means the bytes do not tile.
    if (!right || length <= 7 || length > bytes.size() - at) return std::nullopt;
    lengths.push_back(length);
    at += length;
  }
  return lengths;
}

struct Decoded {
  std::uint32_t rate = 0;
  std::vector<float> samples;  // interleaved stereo
};

Decoded decode_with_ffmpeg(const std::string& adts) {
  vade::testing::TempDir dir;
  const auto in = dir.path() / "sound.aac";
  const auto out = dir.path() / "sound.f32";
  vade::testing::write_bytes(in, adts);
  int status = 0;
  // Decodes to raw interleaved stereo 32-bit little-endian floats; stderr is folded into the
  // captured text so a failure shows ffmpeg's message.
  const std::string said = vade::testing::command_output(
      "ffmpeg -v error -nostdin -y -i '" + in.string() + "' -ac 2 -c:a pcm_f32le -f f32le '" + out.string() +
          "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << said;
  Decoded d;
  // The leading "0" keeps stoul from throwing when ffprobe prints nothing; the rate then reads as
  // 0 and fails the rate check instead.
  d.rate = static_cast<std::uint32_t>(std::stoul(
      "0" + vade::testing::command_output("ffprobe -v error -show_entries stream=sample_rate -of csv=p=0 '" +
                                          in.string() + "'")));
  const std::string raw = vade::testing::read_bytes(out);
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    std::uint32_t v = 0;
    // Builds each word from byte 3 down to byte 0, so raw[i] ends as the low byte; this matches
    // f32le whatever the host's byte order.
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(raw[i + static_cast<std::size_t>(b)]);
    d.samples.push_back(std::bit_cast<float>(v));
  }
  return d;
}

// Peak level in dBFS from the RMS of one channel, and the frequency from
// its rising zero crossings, over frames [from, to).
struct Measure {
  double dbfs = 0;
  double hz = 0;
};

// Needs from >= 1, because each step also reads frame i-1.
Measure measure(const Decoded& d, std::size_t channel, std::size_t from, std::size_t to) {
  double power = 0;
  double first = -1;
  double last = -1;
  std::size_t rises = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = d.samples[2 * i + channel];
    power += s * s;
    const double prev = d.samples[2 * (i - 1) + channel];
    if (prev < 0 && s >= 0) {
      // Interpolates the crossing linearly between frames i-1 and i: prev = -0.1 and s = 0.3 give
      // t = i-1 + 0.25.
      const double t = static_cast<double>(i - 1) + prev / (prev - s);
      if (first < 0) first = t;
      last = t;
      ++rises;
    }
  }
  Measure m;
  // For a sine, the peak is sqrt(2) times the RMS, so 2*power/n is the peak squared. A 0.5 peak
  // gives a mean square of 0.125, doubled to 0.25; its root is 0.5, or -6.02 dB.
  m.dbfs = 20 * std::log10(std::sqrt(2 * power / static_cast<double>(to - from)));
  // rises-1 whole cycles lie between the first and last crossings. Fewer than two crossings give 0
  // Hz.
  m.hz = rises > 1 ? static_cast<double>(rises - 1) * d.rate / (last - first) : 0;
  return m;
}

TEST(AacEncode, ToneInPagePiecesComesBackAsTheTone) {
  struct Case {
    std::uint32_t rate;
    int rate_index;
  };
  for (const Case& c : {Case{48000, 3}, Case{44100, 4}}) {
    SCOPED_TRACE(c.rate);
    AacSlot slot;
    // 40 ms pieces for two seconds, as the page sends them, then a flush.
    const std::size_t piece = c.rate / 25;
    const std::size_t total = 2 * c.rate;
    std::string adts;
    for (std::size_t at = 0; at < total; at += piece) {
      adts += encoded(slot, body(c.rate, 128000, 0, tone(c.rate, 1000, -6, at, piece)));
    }
    adts += encoded(slot, body(c.rate, 128000, kAacFlush));

    const auto frames = adts_frames(adts, c.rate_index);
    ASSERT_TRUE(frames.has_value()) << "ADTS headers do not tile the answer";

    const Decoded d = decode_with_ffmpeg(adts);
    EXPECT_EQ(d.rate, c.rate);
    const std::size_t got = d.samples.size() / 2;
    // Every sample comes back, behind the encoder's start-up, padded to a
    // whole last block.
    EXPECT_GE(got, total + 1024);
    EXPECT_LE(got, total + 3 * 1024);
    EXPECT_EQ(frames->size(), got / 1024);
    ASSERT_GT(got, total);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      // A quarter second is skipped at each end, away from start-up and the padded tail.
      const Measure m = measure(d, ch, c.rate / 4, total - c.rate / 4);
      EXPECT_NEAR(m.dbfs, -6.0, 0.5) << "channel " << ch;
      EXPECT_NEAR(m.hz, 1000.0, 1.0) << "channel " << ch;
    }
  }
}

TEST(AacEncode, AFreshStartOrNewParametersOpenANewEncoder) {
  const std::vector<float> sound = tone(48000, 440, -12, 0, 4800);
  // What a new encoder answers for `sound` at these parameters.
  const auto fresh = [&](std::uint32_t rate, std::uint32_t bit_rate) {
    AacSlot slot;
    return encoded(slot, body(rate, bit_rate, 0, sound));
  };
  const std::string fresh48 = fresh(48000, 128000);
  ASSERT_FALSE(fresh48.empty());

  // A 64 kbit/s encoder that saw the sound twice, then a flush.
  std::string twice_then_flush;
  {
    AacSlot twice;
    (void)encoded(twice, body(48000, 64000, 0, sound));
    twice_then_flush = encoded(twice, body(48000, 64000, kAacFlush, sound));
  }

  // `differs` only asks that the answers are unequal, and `refused` checks only the answer's kind.
  enum class Expect { same, differs, refused };
  struct Step {
    const char* what;
    std::string request;
    Expect expect;
    std::string answer;
  };
  // All steps share one slot in this order, each depending on the state the one before left.
  // Because "continued after a refusal" must equal twice_then_flush, the refused request must
  // leave the 64 kbit/s encoder untouched despite its kAacStartAfresh flag. "after a flush" then
  // shows that a flush leaves the next call with a new encoder.
  const Step steps[] = {
      {"first call", body(48000, 128000, 0, sound), Expect::same, fresh48},
      // A continuing encoder carries its leftover samples and start-up.
      {"continued", body(48000, 128000, 0, sound), Expect::differs, fresh48},
      {"start afresh", body(48000, 128000, kAacStartAfresh, sound), Expect::same, fresh48},
      {"another rate", body(44100, 128000, 0, sound), Expect::same, fresh(44100, 128000)},
      {"the rate back", body(48000, 128000, 0, sound), Expect::same, fresh48},
      {"another bit rate", body(48000, 64000, 0, sound), Expect::same, fresh(48000, 64000)},
      {"refused", body(12345, 96000, kAacStartAfresh, sound), Expect::refused, ""},
      {"continued after a refusal", body(48000, 64000, kAacFlush, sound), Expect::same, twice_then_flush},
      {"after a flush", body(48000, 64000, 0, sound), Expect::same, fresh(48000, 64000)},
  };
  AacSlot slot;
  for (const Step& s : steps) {
    const Answer a = video_aac_encode(slot, s.request);
    EXPECT_EQ(a.kind, s.expect == Expect::refused ? Answer::Kind::error : Answer::Kind::raw) << s.what;
    if (s.expect == Expect::same) {
      EXPECT_EQ(a.body, s.answer) << s.what;
    } else if (s.expect == Expect::differs) {
      EXPECT_NE(a.body, s.answer) << s.what;
    }
  }
}

TEST(AacEncode, NonFiniteSamplesEncodeAsSilence) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<float> odd = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf,
                                  std::numeric_limits<float>::signaling_NaN()};
  std::vector<float> bad;
  // 9600 samples make 4800 stereo frames, cycling NaN, +inf, -inf and signaling NaN. Both slots
  // flush, so whole answers can be compared byte for byte.
  for (std::size_t i = 0; i < 2 * 4800; ++i) bad.push_back(odd[i % odd.size()]);
  AacSlot a;
  AacSlot b;
  const std::string from_bad = encoded(a, body(48000, 128000, kAacFlush, bad));
  const std::string from_zero = encoded(b, body(48000, 128000, kAacFlush, std::vector<float>(bad.size(), 0.0f)));
  ASSERT_TRUE(adts_frames(from_bad, 3).has_value());
  EXPECT_FALSE(from_bad.empty());
  EXPECT_EQ(from_bad, from_zero);
}

TEST(AacEncode, BodiesAreCheckedBeforeTheEncoder) {
  struct Case {
    const char* what;
    std::string request;
    // The exact sentence the command must answer.
    const char* error;  // nullptr: accepted
  };
  const std::string header = body(48000, 128000, 0);
  // Any body under 12 bytes lacks the header, and sample bytes must come in 8-byte stereo frames,
  // so 9 stray bytes are refused. Bit rates 8000 and 512000 are accepted and their neighbours are
  // not.
  const Case cases[] = {
      {"empty", "", "The sound to encode lacks its rate, bit rate and flags."},
      {"11 bytes", header.substr(0, 11), "The sound to encode lacks its rate, bit rate and flags."},
      {"12 bytes, no samples", header, nullptr},
      {"rate 0", body(0, 128000, 0), "AAC can't use a sample rate of 0 Hz."},
      {"rate 47999", body(47999, 128000, 0), "AAC can't use a sample rate of 47999 Hz."},
      {"rate 192000", body(192000, 128000, 0), "AAC can't use a sample rate of 192000 Hz."},
      {"rate 96000 at the lowest bit rate", body(96000, 8000, kAacFlush, {0.1f, 0.1f}), nullptr},
      {"rate 8000 at the highest bit rate", body(8000, 512000, kAacFlush, {0.1f, 0.1f}), nullptr},
      {"bit rate 7999", body(48000, 7999, 0), "The AAC bit rate must be between 8000 and 512000 bit/s."},
      {"bit rate 8000", body(48000, 8000, kAacFlush, {0.1f, 0.1f}), nullptr},
      {"bit rate 512000", body(48000, 512000, kAacFlush, {0.1f, 0.1f}), nullptr},
      {"bit rate 512001", body(48000, 512001, 0), "The AAC bit rate must be between 8000 and 512000 bit/s."},
      {"one sample", body(48000, 128000, 0, {0.5f}), "The sound to encode is not whole stereo frames."},
      {"three samples", body(48000, 128000, 0, {0.5f, 0.5f, 0.5f}),
       "The sound to encode is not whole stereo frames."},
      {"a stray byte", header + std::string(9, '\0'), "The sound to encode is not whole stereo frames."},
  };
  // One slot serves every case; accepted cases carry samples and a flush so that encoding actually
  // runs.
  AacSlot slot;
  for (const Case& c : cases) {
    const Answer a = video_aac_encode(slot, c.request);
    if (c.error == nullptr) {
      EXPECT_EQ(a.kind, Answer::Kind::raw) << c.what << ": " << a.body;
    } else {
      EXPECT_EQ(a.kind, Answer::Kind::error) << c.what;
      EXPECT_EQ(a.body, c.error) << c.what;
    }
  }
}

}  // namespace
