// A queue of stereo frames read at a fractional position with four-point
// (Catmull-Rom) interpolation. Every deck plays through one, and so do the
// caller, video-sound and input feeds; the step of each read is the ratio of
// the source rate to the engine rate.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vade::audio {

// Left and right, as the decoder hands them out.
using StereoFrame = std::array<float, 2>;

class Resampler {
 public:
  // One silent frame queued, position 1.0.
  Resampler();

  // Appends frames to the back of the queue. Non-finite samples become 0
  // here, so nothing downstream (filters, meters, the mix) ever sees them.
  void append(std::span<const StereoFrame> frames);
  void append(const StereoFrame& frame);
  // Appends each (left, right) pair as one frame; a trailing odd sample is
  // ignored.
  void push_interleaved(std::span<const float> samples);

  // The interpolated frame at the read position, then advances by `step`.
  // Nothing (and nothing changes) when fewer than two frames follow the
  // read point or none precedes it. Defined below, inline.
  std::optional<StereoFrame> resample_next(double step);

  // Discards up to `n` of the oldest frames, always keeping at least 4.
  // The position is left alone.
  void drop_frames(std::size_t n);

  // Queue length in frames.
  std::size_t size() const { return count_; }
  // Read position as an index into the queue.
  double position() const { return position_; }
  // The frame at index `i` (0 is the front); `i` must be below size().
  StereoFrame at(std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }

  friend void reset_resampler(Resampler& r);

 private:
  void grow(std::size_t need);
  void pop_front(std::size_t n) {
    n = n < count_ ? n : count_;
    head_ = (head_ + n) & (buf_.size() - 1);
    count_ -= n;
  }

  // Ring buffer with a power-of-two capacity that only grows, so a steady
  // stream of packets no larger than before never allocates.
  std::vector<StereoFrame> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  double position_ = 1.0;
};

// Back to one silent frame at position 1.0; the capacity is kept.
void reset_resampler(Resampler& r);

// Forced inline: the compiler's own limits leave it out of line in the
// players' per-frame loops, where the call costs as much as the work.
[[gnu::always_inline]] inline std::optional<StereoFrame> Resampler::resample_next(double step) {
  // Negative (and NaN) positions read as index 0, which starves. Both tests
  // compare the position itself with whole numbers, which answers as its
  // floor would.
  if (!(position_ >= 1.0) || position_ >= static_cast<double>(count_) - 2.0) return std::nullopt;
  const auto i = static_cast<std::size_t>(position_);
  const auto fl = static_cast<double>(i);
  const StereoFrame p0 = at(i - 1);
  const StereoFrame p1 = at(i);
  const StereoFrame p2 = at(i + 1);
  const StereoFrame p3 = at(i + 2);
  const auto t = static_cast<float>(position_ - fl);

  StereoFrame y;
  for (int ch = 0; ch < 2; ++ch) {
    const float a = -0.5f * p0[ch] + 1.5f * p1[ch] - 1.5f * p2[ch] + 0.5f * p3[ch];
    const float b = p0[ch] - 2.5f * p1[ch] + 2.0f * p2[ch] - 0.5f * p3[ch];
    const float c = -0.5f * p0[ch] + 0.5f * p2[ch];
    y[ch] = ((a * t + b) * t + c) * t + p1[ch];
  }

  position_ += step;
  if (position_ >= 2.0) {
    // The floor, by truncation while the position is small enough for it.
    const double j = position_ < 9.0e15 ? static_cast<double>(static_cast<std::uint64_t>(position_))
                                         : std::floor(position_);
    const double drop = j - 1.0;
    pop_front(drop >= static_cast<double>(count_) ? count_ : static_cast<std::size_t>(drop));
    position_ -= drop;
  }
  return y;
}

}  // namespace vade::audio
