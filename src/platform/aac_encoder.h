// AAC-LC stereo encoding for the live video's sound: interleaved 32-bit
// float samples in, whole ADTS frames out (a 7-byte header without CRC
// before each frame the encoder emits).
//
// FFmpeg's native "aac" encoder sits behind this header; it never opens a
// file or a URL. Samples short of a whole 1024-frame block wait for the
// next call; `flush` sends them as a short last block and drains what the
// encoder still holds, after which the encoder takes nothing more (open a
// new one).
//
// Lock rules: none inside; one thread at a time (callers keep it under
// their own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vade::platform {

// The index an ADTS header gives this sample rate, or -1 for a rate AAC
// cannot take.
int adts_rate_index(std::uint32_t rate);

class AacEncoder {
 public:
  // Throws std::runtime_error when the encoder cannot start with these
  // parameters (the rate must be one `adts_rate_index` knows).
  AacEncoder(std::uint32_t rate, std::uint32_t bit_rate);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  std::uint32_t rate() const { return rate_; }
  std::uint32_t bit_rate() const { return bit_rate_; }

  // Appends the ADTS frames these stereo frames complete to `out`;
  // NaN and infinite samples count as 0. An odd last sample is left out.
  // Throws std::runtime_error when the encoder fails.
  void encode(std::span<const float> interleaved, std::string& out);
  // Appends every frame still held; later calls add nothing.
  void flush(std::string& out);

 private:
  struct Codec;
  void send_block(std::size_t frames, std::string& out);
  void drain(std::string& out);

  std::uint32_t rate_;
  std::uint32_t bit_rate_;
  std::unique_ptr<Codec> codec_;
  bool flushed_ = false;
};

}  // namespace vade::platform
