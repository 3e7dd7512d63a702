// One second-order filter section for two channels, shared by the deck EQ,
// the master EQ and the spectrum. Coefficients follow the audio-EQ
// cookbook, computed in 32-bit float; the shelves always use slope 1.
//
// BiquadLanes runs four independent channels through sections side by side
// with the very operations of Biquad::process, lane by lane, so its output
// is bit for bit the same; it holds copies of coefficients and state, which
// the caller loads from and stores back to Biquads.
#pragma once

#include <cmath>
#include <numbers>

namespace vade::audio {

enum class BiquadKind { low_shelf = 0, peaking = 1, high_shelf = 2 };

struct Biquad {
  // Already divided by a0.
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
  // Transposed direct form II state, left and right.
  float s1l = 0.0f, s2l = 0.0f, s1r = 0.0f, s2r = 0.0f;

  void reset_state() { s1l = s2l = s1r = s2r = 0.0f; }

  // Filters one stereo frame in place.
  void process(float& l, float& r) {
    float yl = b0 * l + s1l;
    s1l = b1 * l - a1 * yl + s2l;
    s2l = b2 * l - a2 * yl;
    float yr = b0 * r + s1r;
    s1r = b1 * r - a1 * yr + s2r;
    s2r = b2 * r - a2 * yr;
    l = yl;
    r = yr;
  }
};

// Four 32-bit floats processed element-wise. Each element is rounded
// exactly as the same operation on a single float would be (no fused or
// reordered arithmetic).
using Lanes = float __attribute__((vector_size(16)));

struct BiquadLanes {
  Lanes b0{}, b1{}, b2{}, a1{}, a2{};
  Lanes s1{}, s2{};

  // The same sequence as Biquad::process, in every lane at once.
  Lanes step(Lanes x) {
    const Lanes y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

// Lanes 0 and 1 carry `a`'s left and right channel, lanes 2 and 3 `b`'s.
inline void load_section(BiquadLanes& lanes, const Biquad& a, const Biquad& b) {
  lanes.b0 = Lanes{a.b0, a.b0, b.b0, b.b0};
  lanes.b1 = Lanes{a.b1, a.b1, b.b1, b.b1};
  lanes.b2 = Lanes{a.b2, a.b2, b.b2, b.b2};
  lanes.a1 = Lanes{a.a1, a.a1, b.a1, b.a1};
  lanes.a2 = Lanes{a.a2, a.a2, b.a2, b.a2};
  lanes.s1 = Lanes{a.s1l, a.s1r, b.s1l, b.s1r};
  lanes.s2 = Lanes{a.s2l, a.s2r, b.s2l, b.s2r};
}

// Stores lanes 0 and 1 back into `a`, lanes 2 and 3 into `b` when given.
inline void store_state(const BiquadLanes& lanes, Biquad& a, Biquad* b) {
  a.s1l = lanes.s1[0];
  a.s1r = lanes.s1[1];
  a.s2l = lanes.s2[0];
  a.s2r = lanes.s2[1];
  if (b != nullptr) {
    b->s1l = lanes.s1[2];
    b->s1r = lanes.s1[3];
    b->s2l = lanes.s2[2];
    b->s2r = lanes.s2[3];
  }
}

// Recomputes the coefficients; the state is left alone.
inline void set_biquad(Biquad& bq, BiquadKind kind, float freq, float gain_db, float q, float fs) {
  const float a = std::pow(10.0f, gain_db / 40.0f);
  const float w0 = 2.0f * std::numbers::pi_v<float> * freq / fs;
  const float cs = std::cos(w0);
  const float sn = std::sin(w0);
  float b0, b1, b2, a0, a1, a2;
  if (kind == BiquadKind::peaking) {
    const float alpha = sn / (2.0f * q);
    b0 = 1.0f + alpha * a;
    b1 = -2.0f * cs;
    b2 = 1.0f - alpha * a;
    a0 = 1.0f + alpha / a;
    a1 = -2.0f * cs;
    a2 = 1.0f - alpha / a;
  } else {
    const float beta = 2.0f * std::sqrt(a) * (sn / 2.0f * std::numbers::sqrt2_v<float>);
    if (kind == BiquadKind::low_shelf) {
      b0 = a * ((a + 1.0f) - (a - 1.0f) * cs + beta);
      b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * cs);
      b2 = a * ((a + 1.0f) - (a - 1.0f) * cs - beta);
      a0 = (a + 1.0f) + (a - 1.0f) * cs + beta;
      a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * cs);
      a2 = (a + 1.0f) + (a - 1.0f) * cs - beta;
    } else {
      b0 = a * ((a + 1.0f) + (a - 1.0f) * cs + beta);
      b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * cs);
      b2 = a * ((a + 1.0f) + (a - 1.0f) * cs - beta);
      a0 = (a + 1.0f) - (a - 1.0f) * cs + beta;
      a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * cs);
      a2 = (a + 1.0f) - (a - 1.0f) * cs - beta;
    }
  }
  bq.b0 = b0 / a0;
  bq.b1 = b1 / a0;
  bq.b2 = b2 / a0;
  bq.a1 = a1 / a0;
  bq.a2 = a2 / a0;
}

}  // namespace vade::audio
