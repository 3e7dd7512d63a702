// What one channel of a recording shows over a stretch of frames: its
// longest run of near-silence and its largest step from one frame to the
// next. Tones never rest near zero for long and never move faster than
// their frequency allows, so a gap shows as the one and a cut as the other.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vade::audio::testing {

struct Continuity {
  std::size_t longest_quiet = 0;  // frames
  std::size_t quiet_at = 0;
  double largest_step = 0.0;
  std::size_t step_at = 0;
};

// Channel `ch` of interleaved `samples` with `channels` channels, frames
// [from, to); a frame is quiet below `quiet_below`.
inline Continuity examine_stretch(const std::vector<float>& samples, int channels, int ch,
                                  std::size_t from, std::size_t to, double quiet_below) {
  const auto c = static_cast<std::size_t>(channels);
  auto at = [&](std::size_t i) { return static_cast<double>(samples[c * i + static_cast<std::size_t>(ch)]); };
  to = std::min(to, samples.size() / c);
  Continuity seen;
  std::size_t run = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (std::fabs(at(i)) < quiet_below) {
      if (++run > seen.longest_quiet) {
        seen.longest_quiet = run;
        seen.quiet_at = i + 1 - run;
      }
    } else {
      run = 0;
    }
    if (i > from) {
      const double step = std::fabs(at(i) - at(i - 1));
      if (step > seen.largest_step) {
        seen.largest_step = step;
        seen.step_at = i;
      }
    }
  }
  return seen;
}

}  // namespace vade::audio::testing
