/*
 * Turns a video_aac_encode body into float samples and checks the whole body before touching the
 * shared encoder. Only then does it encode, into the one encoder held in an AacSlot;
 * register_aac_command binds the command to a slot that every call shares.
 */
#include "video/aac_command.h"

#include <bit>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "json/args.h"
#include "platform/little_endian.h"

namespace vade::video {

namespace {

using platform::u32_le;

// Sample rate, bit rate and flags.
constexpr std::size_t kHeader = 12;
// One stereo frame: two 32-bit float samples.
constexpr std::size_t kStereoFrame = 8;
constexpr std::uint32_t kLeastBitRate = 8000;
constexpr std::uint32_t kMostBitRate = 512000;

}  // namespace

json::Answer video_aac_encode(AacSlot& slot, std::string_view body) {
  if (body.size() < kHeader) return json::Answer::error("The sound to encode lacks its rate, bit rate and flags.");
  const std::uint32_t rate = u32_le(body, 0);
  const std::uint32_t bit_rate = u32_le(body, 4);
  const std::uint32_t flags = u32_le(body, 8);
  if (platform::adts_rate_index(rate) < 0) {
    return json::Answer::error("AAC can't use a sample rate of " + std::to_string(rate) + " Hz.");
  }
  if (bit_rate < kLeastBitRate || bit_rate > kMostBitRate) {
    return json::Answer::error("The AAC bit rate must be between 8000 and 512000 bit/s.");
  }
  const std::string_view data = body.substr(kHeader);
  // Example: 12 header bytes plus 16 bytes → 4 floats, 2 frames; 12 plus 12 is refused, since 12 %
  // 8 = 4.
  if (data.size() % kStereoFrame != 0) {
    return json::Answer::error("The sound to encode is not whole stereo frames.");
  }
  std::vector<float> samples(data.size() / 4);
  // Each float is read from its four little-endian bytes and reinterpreted bit for bit.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::bit_cast<float>(u32_le(data, 4 * i));

  // The lock is taken only after every check, so a refused body never changes the encoder; it
  // stays held until the function returns.
  auto encoder = slot.lock();
  std::string out;
  try {
    if ((flags & kAacStartAfresh) != 0 || !encoder->has_value() || (*encoder)->rate() != rate ||
        (*encoder)->bit_rate() != bit_rate) {
      encoder->reset();
      encoder->emplace(rate, bit_rate);
    }
    (*encoder)->encode(samples, out);
    if ((flags & kAacFlush) != 0) {
      (*encoder)->flush(out);
      // Dropped after flushing, so the next call builds a new encoder.
      encoder->reset();
    }
  } catch (const std::exception&) {
    // A failing encoder is discarded, so the next call starts afresh.
    encoder->reset();
    return json::Answer::error("The AAC encoder failed.");
  }
  return json::Answer::raw_bytes(std::move(out));
}

void register_aac_command(json::CommandRegistry& registry) {
  const auto slot = std::make_shared<AacSlot>();
  registry.bind("video_aac_encode", [slot](json::Request& r) {
    return video_aac_encode(*slot, json::raw_body(r, "expected raw audio"));
  });
}

}  // namespace vade::video
