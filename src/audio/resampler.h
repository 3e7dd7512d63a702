// A queue of stereo frames read at a fractional position with four-point
// (Catmull-Rom) interpolation. Every deck plays through one, and so do the
// caller, video-sound and input feeds; the step of each read is the ratio of
// the source rate to the engine rate.
#pragma once

#include <array>
#include <cstddef>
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
  // read point or none precedes it.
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
  void pop_front(std::size_t n);

  // Ring buffer with a power-of-two capacity that only grows, so a steady
  // stream of packets no larger than before never allocates.
  std::vector<StereoFrame> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  double position_ = 1.0;
};

// Back to one silent frame at position 1.0; the capacity is kept.
void reset_resampler(Resampler& r);

}  // namespace vade::audio
