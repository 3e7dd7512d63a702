/*
 * Keeps the resampler's queue in a power-of-two ring that doubles when it fills. Trims and resets
 * keep the frames that interpolation needs.
 */
#include "audio/deck/resampler.h"

#include <algorithm>
#include <cmath>

#include "audio/dsp/finite.h"

namespace vade::audio {

namespace {

constexpr std::size_t kInitialCapacity = 16;

}  // namespace

// The silent frame is the one before the read point at 1.0. Reads start only once four frames are
// queued, since 1.0 must stay below size minus 2.
Resampler::Resampler() : buf_(kInitialCapacity) {
  buf_[0] = StereoFrame{0.0f, 0.0f};
  count_ = 1;
}

void Resampler::grow(std::size_t need) {
  if (need <= buf_.size()) return;
  std::size_t cap = buf_.size();
  while (cap < need) cap *= 2;
  std::vector<StereoFrame> next(cap);
  // Copies in queue order through the old mask, so the queue starts at index 0 of the new ring.
  // Example: needing 40 frames from 16 doubles to 32, then 64.
  for (std::size_t i = 0; i < count_; ++i) next[i] = at(i);
  buf_ = std::move(next);
  head_ = 0;
}

void Resampler::append(std::span<const StereoFrame> frames) {
  grow(count_ + frames.size());
  const std::size_t mask = buf_.size() - 1;
  std::size_t tail = (head_ + count_) & mask;
  for (const StereoFrame& f : frames) {
    buf_[tail] = StereoFrame{finite_or_zero(f[0]), finite_or_zero(f[1])};
    tail = (tail + 1) & mask;
  }
  count_ += frames.size();
}

void Resampler::append(const StereoFrame& frame) { append(std::span<const StereoFrame>(&frame, 1)); }

void Resampler::push_interleaved(std::span<const float> samples) {
  const std::size_t frames = samples.size() / 2;
  grow(count_ + frames);
  const std::size_t mask = buf_.size() - 1;
  std::size_t tail = (head_ + count_) & mask;
  for (std::size_t i = 0; i < frames; ++i) {
    buf_[tail] = StereoFrame{finite_or_zero(samples[2 * i]), finite_or_zero(samples[2 * i + 1])};
    tail = (tail + 1) & mask;
  }
  count_ += frames;
}

void Resampler::drop_frames(std::size_t n) {
  // Four frames is the window one interpolation reads. With 10 queued and n of 20, six are
  // dropped.
  if (count_ <= 4) return;
  pop_front(std::min(n, count_ - 4));
}

void reset_resampler(Resampler& r) {
  r.head_ = 0;
  r.count_ = 1;
  r.buf_[0] = StereoFrame{0.0f, 0.0f};
  r.position_ = 1.0;
}

}  // namespace vade::audio
