// Small signal helpers for the master processing tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace vade::audio::test {

// Interleaved stereo sine, the same on both channels.
inline std::vector<float> stereo_sine(float freq, float amplitude, float fs, std::size_t frames) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / fs;
    const float v = amplitude * static_cast<float>(std::sin(phase));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

// Amplitude of one frequency in the left channel of frames [from, end),
// by projecting onto a sine and a cosine.
inline double tone_amplitude(std::span<const float> block, float freq, float fs,
                             std::size_t from) {
  std::complex<double> acc{};
  const std::size_t frames = block.size() / 2;
  for (std::size_t i = from; i < frames; ++i) {
    const double phase = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / fs;
    acc += static_cast<double>(block[2 * i]) * std::polar(1.0, -phase);
  }
  return 2.0 * std::abs(acc) / static_cast<double>(frames - from);
}

// Runs `stage` over the buffer in mixer-sized blocks of 512 frames.
template <class Stage>
void in_blocks(std::vector<float>& buffer, Stage&& stage) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t at = 0; at < buffer.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, buffer.size() - at);
    stage(std::span<float>(buffer.data() + at, n));
  }
}

inline double to_db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace vade::audio::test
