// Telling a container from its first bytes: what is plainly that container
// passes, look-alikes and anything a prober might rank otherwise do not.
#include "platform/container_sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vade::platform::sniff {
namespace {

// Each int becomes one byte; values above 127 still store the intended byte in the char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// `count` frames of `size` bytes behind the four header bytes, body zero.
std::string frames(std::uint32_t header, int count, std::size_t size) {
  std::string frame(size, '\0');
  // The header goes into the first four bytes, most significant first: shifts of 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(header >> (24 - 8 * i));
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out + std::string(8, '\0');
}

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417 bytes a frame.
constexpr std::uint32_t kMp3 = 0xFFFB9064;
// MPEG-2 layer III, 32 kbit/s, 24 kHz, mono: 96 bytes.
constexpr std::uint32_t kMp3Low = 0xFFF344C4;

std::string adts(int count, int rate_index = 4) {
  const int size = 200;
  // The 200-byte length is spread over three bytes: 200 >> 11 = 0, (200 >> 3) & 0xFF = 25, and
  // (200 & 7) << 5 = 0. The rate index sits in bits 2 to 5 of the third byte.
  std::string frame = bytes({0xFF, 0xF1, (1 << 6) | (rate_index << 2), (2 << 6) | (size >> 11), (size >> 3) & 0xFF,
                             ((size & 7) << 5) | 0x1F, 0xFC});
  // Pads each frame with zero bytes up to its full 200 bytes.
  frame.resize(size, '\0');
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}

// min_block is written as its high byte then its low byte; 4096 gives 0x10, 0x00.
std::string flac_head(int min_block) {
  // STREAMINFO: block sizes, frame sizes, 44100 Hz, 2 channels, 16 bits.
  return "fLaC" + bytes({0x80, 0, 0, 34, min_block >> 8, min_block & 0xFF, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0xC4,
                         0x42, 0xF0, 0, 0, 0, 0}) +
         std::string(20, '\0');
}

// kind fills the eight bytes after the size, such as "WAVEfmt ".
std::string riff(const std::string& kind) { return "RIFF" + bytes({0x24, 0x10, 0, 0}) + kind + std::string(600, '\x11'); }

std::string mp4(const std::string& box, const std::string& brand) {
  // The first box is 0x20 = 32 bytes long, followed by its type and a brand.
  return bytes({0, 0, 0, 0x20}) + box + brand + std::string(20, '\0');
}

TEST(ContainerSniff, FirstBytesOfEachContainer) {
  std::string echoing = frames(kMp3, 7, 417);
  // The header copies at offsets 100, 200 and 300 all fall inside the first 417-byte frame.
  for (std::size_t at : {100u, 200u, 300u}) echoing.replace(at, 4, frames(kMp3, 1, 4).substr(0, 4));
  std::string voice_recorder = "RIFF" + bytes({0x24, 0x10, 0, 0}) + "WAVEfmt " + bytes({16, 0, 0, 0}) +
                               std::string(600, '\0');
  voice_recorder[256] = static_cast<char>(0x84);
  // Three frames at one header, then four 384-byte frames with a different one.
  std::string mixed_rates = frames(kMp3, 3, 417) + frames(0xFFFB9464, 4, 384);

  struct Case {
    const char* what;
    Container container;
    std::string head;
    bool starts;
  };
  const Case cases[] = {
      {"seven MP3 frames", Container::mp3, frames(kMp3, 7, 417), true},
      {"low-rate MP3 frames", Container::mp3, frames(kMp3Low, 7, 96), true},
      {"zero bytes, then MP3 frames", Container::mp3, std::string(300, '\0') + frames(kMp3, 7, 417), true},
      {"six MP3 frames", Container::mp3, frames(kMp3, 6, 417), false},
      {"layer II frames", Container::mp3, frames(0xFFFD9064, 7, 522), false},
      {"free-format frames", Container::mp3, frames(0xFFFB0064, 7, 417), false},
      {"frames changing sample rate", Container::mp3, mixed_rates, false},
      {"frames echoing their header", Container::mp3, echoing, false},
      {"ADTS named MP3", Container::mp3, adts(8), false},
      {"three ADTS frames", Container::adts, adts(3), true},
      {"two ADTS frames", Container::adts, adts(2), false},
      {"ADTS with no sample rate", Container::adts, adts(3, 13), false},
      {"MP3 named ADTS", Container::adts, frames(kMp3, 7, 417), false},
      {"FLAC", Container::flac, flac_head(4096), true},
      {"FLAC with a block size too small", Container::flac, flac_head(8), false},
      {"Ogg", Container::ogg, "OggS" + bytes({0, 2}) + std::string(30, '\0'), true},
      {"Ogg of an unknown version", Container::ogg, "OggS" + bytes({1, 2}) + std::string(30, '\0'), false},
      {"WAV", Container::wav, riff("WAVEfmt "), true},
      {"AVI", Container::wav, riff("AVI LIST"), false},
      {"WAV laid out as a voice recorder's", Container::wav, voice_recorder, false},
      {"RF64 without its size chunk", Container::wav, "RF64" + bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "WAVEfmt ", false},
      {"MP4", Container::mp4, mp4("ftyp", "M4A "), true},
      {"JPEG 2000 in an ISO box", Container::mp4, mp4("ftyp", "jp2 "), false},
      {"MP4 with its movie box first", Container::mp4, mp4("moov", "mvhd"), false},
      {"FLAC named MP4", Container::mp4, flac_head(4096), false},
      {"nothing", Container::ogg, "", false},
  };
  // Each case names the container it is checked against, so a look-alike of one container is tried
  // as another.
  for (const Case& c : cases) EXPECT_EQ(starts_as(c.container, c.head), c.starts) << c.what;
}

TEST(ContainerSniff, SampleRatesOfFirstFramesAndStreamInfo) {
  EXPECT_EQ(first_frame_sample_rate(Container::mp3, frames(kMp3, 7, 417)), 44100u);
  // The five leading zero bytes are skipped before the first frame.
  EXPECT_EQ(first_frame_sample_rate(Container::mp3, std::string(5, '\0') + frames(kMp3Low, 7, 96)), 24000u);
  EXPECT_EQ(first_frame_sample_rate(Container::adts, adts(3, 3)), 48000u);
  // Six frames are too few for a rate, just as they are too few for starts_as.
  EXPECT_EQ(first_frame_sample_rate(Container::mp3, frames(kMp3, 6, 417)), std::nullopt);
  // FLAC has no frame rate here; its rate comes from STREAMINFO.
  EXPECT_EQ(first_frame_sample_rate(Container::flac, flac_head(4096)), std::nullopt);
  // Offset 8 skips "fLaC" and the 4-byte block header, leaving the 34-byte STREAMINFO body.
  EXPECT_EQ(streaminfo_sample_rate(flac_head(4096).substr(8, 34)), 44100u);
  EXPECT_EQ(streaminfo_sample_rate(std::string(34, '\0')), std::nullopt);
  // Input shorter than 34 bytes gives no rate.
  EXPECT_EQ(streaminfo_sample_rate("short"), std::nullopt);
}

// Extensions are matched without regard to case; oga and ogg both mean Ogg, and m4a and mp4 both
// mean MP4.
TEST(ContainerSniff, ExtensionsInAnyCase) {
  EXPECT_EQ(container_for_extension("MP3"), Container::mp3);
  EXPECT_EQ(container_for_extension("aac"), Container::adts);
  EXPECT_EQ(container_for_extension("Flac"), Container::flac);
  EXPECT_EQ(container_for_extension("oga"), Container::ogg);
  EXPECT_EQ(container_for_extension("OGG"), Container::ogg);
  EXPECT_EQ(container_for_extension("wav"), Container::wav);
  EXPECT_EQ(container_for_extension("m4a"), Container::mp4);
  EXPECT_EQ(container_for_extension("mp4"), Container::mp4);
  EXPECT_EQ(container_for_extension("webm"), std::nullopt);
  // A known extension with extra letters is not accepted.
  EXPECT_EQ(container_for_extension("mp3s"), std::nullopt);
  EXPECT_EQ(container_for_extension(""), std::nullopt);
}

}  // namespace
}  // namespace vade::platform::sniff
