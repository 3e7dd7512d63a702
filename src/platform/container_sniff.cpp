/*
 * Decides from a buffer's first bytes whether it really starts the container an extension names.
 * MP3 and ADTS are checked by walking whole frames, from each header to the next one at the
 * header's stated length. FLAC, Ogg, WAV and MP4 are checked by signatures at fixed offsets. Each
 * check reads only inside the given bytes, so a head that ends too early fails rather than passes.
 * first_frame_sample_rate relies on starts_as having passed before it reads a header without
 * checking it.
 */
#include "platform/container_sniff.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace vade::platform::sniff {

namespace {

// Builds a big-endian value from n bytes (at most 4) starting at `at`; the caller makes sure those
// bytes exist. The bytes 01 02 with n = 2 give 258.
std::uint32_t be(std::string_view s, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Returns false rather than reading out of range when the text would run past the end.
bool has_at(std::string_view s, std::size_t at, std::string_view text) {
  return s.size() >= at + text.size() && s.substr(at, text.size()) == text;
}

// ---- MPEG audio ----

struct MpegFrame {
  std::uint32_t sample_rate = 0;
  // The whole frame in bytes, header included, so the next header starts this far on.
  std::uint32_t size = 0;
  int layer = 0;
};

// kbit/s by [low sampling rate][layer - 1][index].
constexpr std::uint16_t kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
// Indexed by the header's two sampling-rate bits. MPEG-2 halves these rates and MPEG-2.5 quarters
// them.
constexpr std::uint32_t kMpegRates[3] = {44100, 48000, 32000};

// Bits that stay the same from frame to frame: sync, version, layer and
// sampling rate.
constexpr std::uint32_t kSameHeaderMask = 0xFFE00000u | (3u << 17) | (3u << 10) | (3u << 19);
// Bits by which a prober tells a frame header from one met inside a frame.
constexpr std::uint32_t kHeaderEchoMask = 0xFFFE0CCFu;

// A frame header with a stated bit rate (free format is not one).
std::optional<MpegFrame> mpeg_frame(std::uint32_t h) {
  if ((h & 0xFFE00000u) != 0xFFE00000u) return std::nullopt;
  const unsigned version = (h >> 19) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const unsigned layer_bits = (h >> 17) & 3;
  const unsigned rate_index = (h >> 10) & 3;
  const unsigned bit_rate_index = (h >> 12) & 15;
  // Reserved version, layer and rate values are refused, as are bit-rate indexes 0 (free format)
  // and 15, so every table lookup below stays in range.
  if (version == 1 || layer_bits == 0 || rate_index == 3 || bit_rate_index == 15 || bit_rate_index == 0) {
    return std::nullopt;
  }
  // lsf picks the second bit-rate row and, together with mpeg25, shifts the rate: version 2 gives
  // 44100 >> 1 = 22050, and version 0 gives 44100 >> 2 = 11025.
  const unsigned lsf = version == 3 ? 0 : 1;
  const unsigned mpeg25 = version == 0 ? 1 : 0;
  MpegFrame f;
  f.layer = static_cast<int>(4 - layer_bits);
  f.sample_rate = kMpegRates[rate_index] >> (lsf + mpeg25);
  const std::uint32_t padding = (h >> 9) & 1;
  const std::uint32_t kbits = kBitRates[lsf][f.layer - 1][bit_rate_index];
  switch (f.layer) {
    case 1:
      f.size = (kbits * 12000 / f.sample_rate + padding) * 4;
      break;
    case 2:
      f.size = kbits * 144000 / f.sample_rate + padding;
      break;
    default:
      // The shift halves the size at low sampling rates. At 128 kbit/s and 44100 Hz with no
      // padding, the size is 128 * 144000 / 44100 = 417 bytes, truncated.
      f.size = kbits * 144000 / (f.sample_rate << lsf) + padding;
      break;
  }
  return f;
}

// Zero bytes ahead of the first frame are passed over, as readers do.
std::size_t first_nonzero(std::string_view head) {
  std::size_t at = 0;
  while (at < head.size() && head[at] == '\0') ++at;
  return at;
}

bool starts_as_mp3(std::string_view head) {
  std::size_t at = first_nonzero(head);
  std::uint32_t first = 0;
  // All seven frames must parse as layer III and keep the first frame's fixed header bits.
  for (int n = 0; n < 7; ++n) {
    if (at + 4 > head.size()) return false;
    const std::uint32_t h = be(head, at, 4);
    const std::optional<MpegFrame> f = mpeg_frame(h);
    if (!f || f->layer != 3) return false;
    if (n == 0) first = h;
    if ((h & kSameHeaderMask) != (first & kSameHeaderMask)) return false;
    // A frame whose body echoes its header over and over is not taken for
    // one (a prober would not either).
    if (at + f->size + 3 > head.size()) return false;
    const std::uint32_t echo = h & kHeaderEchoMask;
    int echoes = 0;
    std::uint32_t window = be(head, at + 4, 4);
    // The window starts on every offset from at + 4 up to at + size - 1. Its last positions reach
    // three bytes into the next frame, which the size check above keeps inside the head.
    for (std::size_t k = at + 4;; ++k) {
      echoes += (window & kHeaderEchoMask) == echo ? 1 : 0;
      if (k + 1 >= at + f->size) break;
      window = (window << 8) | static_cast<unsigned char>(head[k + 4]);
    }
    if (echoes > 2) return false;
    at += f->size;
  }
  return true;
}

// ---- ADTS ----

constexpr std::uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};

// Needs a 12-bit sync word of ones with both layer bits zero, and room for the 7-byte header.
bool adts_header(std::string_view head, std::size_t at) {
  return at + 7 <= head.size() && (be(head, at, 2) & 0xFFF6) == 0xFFF0;
}

// The 13-bit frame length, header included, spread over bytes 3 to 5.
std::uint32_t adts_frame_size(std::string_view head, std::size_t at) { return (be(head, at + 3, 4) >> 13) & 0x1FFF; }

bool starts_as_adts(std::string_view head) {
  // The sampling index must fall inside kAdtsRates' 13 entries. Only the first frame's index is
  // checked.
  if (!adts_header(head, 0) || ((be(head, 2, 1) >> 2) & 15) >= 13) return false;
  std::size_t at = 0;
  for (int n = 0; n < 3; ++n) {
    if (!adts_header(head, at)) return false;
    const std::uint32_t size = adts_frame_size(head, at);
    // A length below the header's own 7 bytes would never move forward, and each whole frame must
    // lie inside the head.
    if (size < 7 || at + size > head.size()) return false;
    at += size;
  }
  return true;
}

// ---- Signatures ----

bool starts_as_flac(std::string_view head) {
  if (head.size() < 21 || !has_at(head, 0, "fLaC")) return false;
  const unsigned type = static_cast<unsigned char>(head[4]) & 0x7F;
  const std::uint32_t size = be(head, 5, 3);
  const std::uint32_t min_block = be(head, 8, 2);
  const std::uint32_t max_block = be(head, 10, 2);
  // The 20-bit sample rate starts at byte 18.
  const std::uint32_t rate = be(head, 18, 3) >> 4;
  return type == 0 && size == 34 && min_block >= 16 && max_block >= min_block && rate != 0 && rate <= 655350;
}

bool starts_as_ogg(std::string_view head) {
  // The five-byte capture pattern ends with a zero version byte, and the header-type byte that
  // follows must be at most 7.
  return head.size() >= 6 && has_at(head, 0, std::string_view("OggS\0", 5)) && static_cast<unsigned char>(head[5]) <= 7;
}

bool starts_as_wav(std::string_view head) {
  if (!has_at(head, 8, "WAVE")) return false;
  if (has_at(head, 0, "RF64")) return has_at(head, 12, "ds64");
  if (has_at(head, 0, "RIFX")) return true;
  if (!has_at(head, 0, "RIFF")) return false;
  // A RIFF file laid out as a voice recorder's, which its own reader
  // claims: silence from byte 44 to 255 and 0x84 at 256.
  if (head.size() >= 512 && be(head, 16, 1) == 16 && head.substr(17, 3) == std::string_view("\0\0\0", 3) &&
      static_cast<unsigned char>(head[256]) == 0x84 &&
      head.substr(44, 212).find_first_not_of('\0') == std::string_view::npos) {
    // The 512-byte minimum keeps byte 256 and the silent range inside the head. Bytes 16 to 19
    // must hold 16, little-endian.
    return false;
  }
  return true;
}

bool starts_as_mp4(std::string_view head) {
  // The first box must be at least 8 bytes long and have the type ftyp at offset 4; its major
  // brand follows at offset 8.
  if (head.size() < 12 || !has_at(head, 4, "ftyp") || be(head, 0, 4) < 8) return false;
  const std::string_view brand = head.substr(8, 4);
  // These brands mark JPEG 2000 and JPEG XL images, which use the same box layout.
  return brand != "jp2 " && brand != "jpx " && brand != "jxl ";
}

}  // namespace

std::optional<Container> container_for_extension(std::string_view extension) {
  // A longer name would not fit the 4-byte buffer, and no name accepted below is longer.
  if (extension.size() > 4) return std::nullopt;
  std::array<char, 4> lower{};
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    // Only ASCII capitals are folded, so "M4A" matches as "m4a".
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view ext(lower.data(), extension.size());
  if (ext == "mp3") return Container::mp3;
  if (ext == "aac") return Container::adts;
  if (ext == "flac") return Container::flac;
  if (ext == "ogg" || ext == "oga") return Container::ogg;
  if (ext == "wav") return Container::wav;
  if (ext == "m4a" || ext == "mp4") return Container::mp4;
  return std::nullopt;
}

bool starts_as(Container container, std::string_view head) {
  switch (container) {
    case Container::mp3:
      return starts_as_mp3(head);
    case Container::adts:
      return starts_as_adts(head);
    case Container::flac:
      return starts_as_flac(head);
    case Container::ogg:
      return starts_as_ogg(head);
    case Container::wav:
      return starts_as_wav(head);
    case Container::mp4:
      return starts_as_mp4(head);
  }
  return false;
}

std::optional<std::uint32_t> first_frame_sample_rate(Container container, std::string_view head) {
  if (!starts_as(container, head)) return std::nullopt;
  if (container == Container::mp3) {
    const std::size_t at = first_nonzero(head);
    // starts_as has already parsed a frame at this offset, so the optional holds a value.
    return mpeg_frame(be(head, at, 4))->sample_rate;
  }
  // starts_as_adts has already kept this index below 13.
  if (container == Container::adts) return kAdtsRates[(be(head, 2, 1) >> 2) & 15];
  return std::nullopt;
}

std::optional<std::uint32_t> streaminfo_sample_rate(std::string_view streaminfo) {
  if (streaminfo.size() < 34) return std::nullopt;
  // The offset is 10 because this block comes without the signature and its 4-byte block header:
  // 18 - 8 = 10.
  const std::uint32_t rate = be(streaminfo, 10, 3) >> 4;
  if (rate == 0) return std::nullopt;
  return rate;
}

}  // namespace vade::platform::sniff
