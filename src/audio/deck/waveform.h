// A file's loudness overview for the deck display, and its real length
// measured by decoding it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace vade::audio {

struct Waveform {
  // One byte per column, 0..255: the loudest sample of its stretch.
  std::vector<std::uint8_t> peaks;
  // Decoded frames / sample rate.
  double duration = 0.0;
};

// The waveform, or the opener's user message.
using WaveformOrMessage = std::variant<Waveform, std::string>;

// Decodes the whole file once and reduces it to exactly `count` peaks.
// Blocks on file reads: run it off the event-loop and mixer threads.
WaveformOrMessage compute_waveform(const std::filesystem::path& path, std::size_t count);

// Reduces a list of group peaks to exactly `count` bytes. Each byte is the
// maximum of its bucket, clamped to 0..1 and scaled to 255 (truncated);
// when there are fewer groups than bytes, buckets repeat entries.
std::vector<std::uint8_t> reduce_peaks(const std::vector<float>& groups, std::size_t count);

}  // namespace vade::audio
