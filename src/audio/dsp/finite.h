// A sample or gain that is not a finite number, taken as silence: one such
// value would otherwise stay in a filter's state, a resampler's history or
// a stored level for good.
//
// A pure function; no state and no lock.
#pragma once

#include <cmath>

namespace vade::audio {

inline float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace vade::audio
