#include "audio/dsp/dsp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "audio/dsp/finite.h"

namespace vade::audio {

namespace {

constexpr float kPeakingQ = 1.41f;
constexpr float kLowShelfHz = 45.0f;
constexpr float kHighShelfMaxHz = 12000.0f;
constexpr float kEqGainLimit = 12.0f;
constexpr float kPreGainShare = 0.6f;
constexpr float kLevelFloor = 1e-9f;
constexpr float kLimiterFloor = 1e-6f;
constexpr float kClipKnee = 0.9f;
constexpr float kClipRange = 0.1f;
// Largest float below 1.0: tanh saturates to 1 in 32-bit float, so the
// bend alone would reach full scale for loud enough input.
constexpr float kBelowFullScale = 0.99999994f;

// Clamp that also maps NaN to a fallback (std::clamp passes NaN through).
inline float clamp_or(float x, float lo, float hi, float fallback) {
  if (std::isnan(x)) return fallback;
  return std::clamp(x, lo, hi);
}

inline float band_limit(float freq, float fs) { return std::min(freq, 0.45f * fs); }

// The last argument of a pure one-argument function and its answer: in
// steady stretches (silence, a limiter at rest) the same value comes back
// sample after sample, and the library call is skipped. Arguments are
// compared bit for bit, so -0 and +0 (or two NaNs) are never confused.
class LastCall {
 public:
  template <class F>
  float operator()(float x, F&& f) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    if (!valid_ || bits != bits_) {
      value_ = f(x);
      bits_ = bits;
      valid_ = true;
    }
    return value_;
  }

 private:
  std::uint32_t bits_ = 0;
  float value_ = 0.0f;
  bool valid_ = false;
};

// ---- four lanes at a time ----
//
// The filters below run each channel's recurrence in its own lane with the
// operations of the one-frame code, in the same order, so results are bit
// for bit what that code gives; only the bookkeeping around them changed.

using LaneBits = std::int32_t __attribute__((vector_size(16)));

inline Lanes lanes_abs(Lanes x) { return std::bit_cast<Lanes>(std::bit_cast<LaneBits>(x) & 0x7fffffff); }

// finite_or_zero in every lane.
inline Lanes lanes_finite_or_zero(Lanes x) {
  const LaneBits finite = lanes_abs(x) <= std::numeric_limits<float>::max();
  return std::bit_cast<Lanes>(std::bit_cast<LaneBits>(x) & finite);
}

// std::max(peak, y) in every lane: y only where the peak is below it.
inline Lanes lanes_max(Lanes peak, Lanes y) { return peak < y ? y : peak; }

// The master EQ over `frames` frames of `a` and, with kPair, of `b` in the
// same pass (two mixes cost about what one does). Without kPair, lanes 2
// and 3 filter silence and are thrown away.
template <bool kPair>
void master_eq_lanes(MasterEq& a, float* block_a, MasterEq* b, float* block_b, std::size_t frames) {
  // Silent companion for a single mix: zero state, a's coefficients.
  Biquad silent[kMasterBands];
  std::array<BiquadLanes, kMasterBands> bands;
  for (std::size_t j = 0; j < kMasterBands; ++j) {
    if constexpr (kPair) {
      load_section(bands[j], a.bands[j], b->bands[j]);
    } else {
      silent[j] = a.bands[j];
      silent[j].reset_state();
      load_section(bands[j], a.bands[j], silent[j]);
    }
  }
  const float pre_b = kPair ? b->pre_gain : a.pre_gain;
  const Lanes pre{a.pre_gain, a.pre_gain, pre_b, pre_b};

  for (std::size_t i = 0; i < frames; ++i) {
    float* fa = block_a + 2 * i;
    Lanes x;
    if constexpr (kPair) {
      float* fb = block_b + 2 * i;
      x = Lanes{fa[0], fa[1], fb[0], fb[1]};
    } else {
      x = Lanes{fa[0], fa[1], 0.0f, 0.0f};
    }
    x = lanes_finite_or_zero(x) * pre;
    for (BiquadLanes& band : bands) x = band.step(x);
    fa[0] = x[0];
    fa[1] = x[1];
    if constexpr (kPair) {
      float* fb = block_b + 2 * i;
      fb[0] = x[2];
      fb[1] = x[3];
    }
  }

  for (std::size_t j = 0; j < kMasterBands; ++j) {
    store_state(bands[j], a.bands[j], kPair ? &b->bands[j] : nullptr);
  }
}

}  // namespace

// ---- master EQ ------------------------------------------------------------

MasterEq new_master_eq(float sample_rate) {
  MasterEq eq;
  eq.sample_rate = sample_rate;
  eq.gains.fill(1.0f);
  update_master_eq(eq, EqGains{});
  return eq;
}

void update_master_eq(MasterEq& eq, const EqGains& gains) {
  EqGains wanted;
  for (std::size_t j = 0; j < kMasterBands; ++j) {
    wanted[j] = std::isnan(gains[j]) ? 0.0f : gains[j];
  }
  if (wanted == eq.gains) return;
  eq.gains = wanted;

  const float fs = eq.sample_rate;
  float boost = 0.0f;
  for (std::size_t j = 0; j < kMasterBands; ++j) {
    float freq;
    BiquadKind kind;
    if (j == 0) {
      freq = band_limit(kLowShelfHz, fs);
      kind = BiquadKind::low_shelf;
    } else if (j == kMasterBands - 1) {
      freq = band_limit(kHighShelfMaxHz, fs);
      kind = BiquadKind::high_shelf;
    } else {
      freq = band_limit(kBandCentres[j], fs);
      kind = BiquadKind::peaking;
    }
    const float gain = std::clamp(wanted[j], -kEqGainLimit, kEqGainLimit);
    set_biquad(eq.bands[j], kind, freq, gain, kPeakingQ, fs);
    boost = std::max(boost, wanted[j]);
  }
  // A boost of g dB is offset by lowering the whole input by 0.6 g dB;
  // cuts leave the input as it is.
  eq.pre_gain = std::pow(10.0f, -kPreGainShare * boost / 20.0f);
}

bool master_eq_flat(const MasterEq& eq) {
  return std::all_of(eq.gains.begin(), eq.gains.end(), [](float g) { return g == 0.0f; });
}

void process_master_eq(MasterEq& eq, std::span<float> block) {
  master_eq_lanes<false>(eq, block.data(), nullptr, nullptr, block.size() / 2);
}

// ---- compressor and limiter -------------------------------------------------

Compressor new_compressor(float sample_rate) {
  Compressor c;
  c.sample_rate = sample_rate;
  update_compressor(c, CompSettings{});
  return c;
}

void update_compressor(Compressor& c, const CompSettings& settings) {
  const CompSettings defaults;
  const float amount = std::isnan(settings.amount) ? defaults.amount : settings.amount;
  const float punch = std::isnan(settings.punch) ? defaults.punch : settings.punch;
  const float output_db = std::isnan(settings.output_db) ? defaults.output_db : settings.output_db;
  if (c.settings_applied && amount == c.amount && punch == c.punch && output_db == c.output_db) {
    return;
  }
  c.amount = amount;
  c.punch = punch;
  c.output_db = output_db;
  c.settings_applied = true;

  const float fs = c.sample_rate;
  const float a = clamp_or(amount, 0.0f, 1.0f, defaults.amount);
  c.threshold = -26.0f * a - 4.0f;
  c.ratio = 4.5f * a + 1.5f;

  const float p = clamp_or(punch, 0.0f, 1.0f, defaults.punch);
  const float attack_s = (28.0f * p + 2.0f) / 1000.0f;
  const float release_s = (500.0f - 400.0f * p) / 1000.0f;
  c.attack_coefficient = std::exp(-1.0f / (attack_s * fs));
  c.release_coefficient = std::exp(-1.0f / (release_s * fs));

  const float out = clamp_or(output_db, -12.0f, 12.0f, defaults.output_db);
  c.makeup = out + (1.0f - 1.0f / c.ratio) * c.threshold * -0.8f;

  c.limiter_release_coefficient = std::exp(-1.0f / (0.06f * fs));
}

float compressor_gain(const Compressor& c, float level_db) {
  const float w = c.knee;
  const float d = level_db - c.threshold;
  const float slope = 1.0f / c.ratio - 1.0f;
  if (d <= -w / 2.0f) return 0.0f;
  if (d < w / 2.0f) {
    const float t = d + w / 2.0f;
    return slope * t * t / (2.0f * w);
  }
  return slope * d;
}

void process_compressor(Compressor& state, std::span<float> block) {
  // Worked on as a local copy: stores into the block cannot then touch it,
  // so settings stay in registers and per-block constants are hoisted.
  Compressor c = state;
  auto log10_of = [](float x) { return std::log10(x); };
  LastCall level_log;
  LastCall gain_pow;
  LastCall limiter_log;
  for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
    const float l = finite_or_zero(block[i]);
    const float r = finite_or_zero(block[i + 1]);

    const float level = 20.0f * level_log(std::max(std::fabs(l), std::fabs(r)) + kLevelFloor, log10_of);
    const float target = compressor_gain(c, level);
    const float k = c.envelope > target ? c.attack_coefficient : c.release_coefficient;
    c.envelope = target + (c.envelope - target) * k;

    const float g = gain_pow((c.envelope + c.makeup) / 20.0f, [](float e) { return std::pow(10.0f, e); });
    const float lc = l * g;
    const float rc = r * g;
    const float peak = std::max(std::fabs(lc), std::fabs(rc));

    // Catches a peak at once and lets go slowly. The released gain is checked
    // against the ceiling (not the gain before release), so the output never
    // rises above the ceiling while the limiter lets go.
    const float released = 1.0f - (1.0f - c.limiter_gain) * c.limiter_release_coefficient;
    if (released * peak > c.ceiling) {
      c.limiter_gain = c.ceiling / peak;
    } else {
      c.limiter_gain = released;
    }

    const float reduction =
        -20.0f * limiter_log(std::max(c.limiter_gain, kLimiterFloor), log10_of) - c.envelope;
    c.reduction_peak = std::max(c.reduction_peak, reduction);

    block[i] = lc * c.limiter_gain;
    block[i + 1] = rc * c.limiter_gain;
  }
  state = c;
}

// ---- spectrum ---------------------------------------------------------------

SpectrumBank new_spectrum_bank(float sample_rate) {
  SpectrumBank bank;
  bank.sample_rate = sample_rate;
  for (std::size_t b = 0; b < kMasterBands; ++b) {
    const float f = band_limit(kBandCentres[b], sample_rate);
    const float w = 2.0f * std::numbers::pi_v<float> * f / sample_rate;
    const float alpha = std::sin(w) / 2.82f;
    const float a0 = 1.0f + alpha;
    Biquad& bq = bank.bands[b];
    bq.b0 = alpha / a0;
    bq.b1 = 0.0f;
    bq.b2 = -alpha / a0;
    bq.a1 = -2.0f * std::cos(w) / a0;
    bq.a2 = (1.0f - alpha) / a0;
  }
  return bank;
}

void process_spectrum(SpectrumBank& bank, std::span<const float> block) {
  // Each band is a mono section on its left-channel state; the ten run in
  // three groups of four lanes (the last two lanes filter with zero
  // coefficients and are thrown away).
  constexpr std::size_t kGroups = (kMasterBands + 3) / 4;
  std::array<BiquadLanes, kGroups> groups{};
  std::array<Lanes, kGroups> peaks{};
  for (std::size_t b = 0; b < kMasterBands; ++b) {
    const Biquad& bq = bank.bands[b];
    BiquadLanes& g = groups[b / 4];
    const std::size_t k = b % 4;
    g.b0[k] = bq.b0;
    g.b1[k] = bq.b1;
    g.b2[k] = bq.b2;
    g.a1[k] = bq.a1;
    g.a2[k] = bq.a2;
    g.s1[k] = bq.s1l;
    g.s2[k] = bq.s2l;
    peaks[b / 4][k] = bank.peaks[b];
  }

  for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
    const float m = finite_or_zero((block[i] + block[i + 1]) * 0.5f);
    const Lanes x{m, m, m, m};
    for (std::size_t g = 0; g < kGroups; ++g) {
      peaks[g] = lanes_max(peaks[g], lanes_abs(groups[g].step(x)));
    }
  }

  for (std::size_t b = 0; b < kMasterBands; ++b) {
    Biquad& bq = bank.bands[b];
    bq.s1l = groups[b / 4].s1[b % 4];
    bq.s2l = groups[b / 4].s2[b % 4];
    bank.peaks[b] = peaks[b / 4][b % 4];
  }
}

std::array<float, kMasterBands> take_spectrum_peaks(SpectrumBank& bank) {
  const auto peaks = bank.peaks;
  bank.peaks.fill(0.0f);
  return peaks;
}

// ---- master level and meters --------------------------------------------------

float soft_clip(float y) {
  const float mag = std::fabs(y);
  if (!(mag > kClipKnee)) return y;
  const float bent =
      std::min(kClipKnee + kClipRange * std::tanh((mag - kClipKnee) / kClipRange), kBelowFullScale);
  return std::copysign(bent, y);
}

void raise_meter(MeterCell& cell, float value) {
  float seen = cell.load(std::memory_order_relaxed);
  while (value > seen &&
         !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

float take_meter(MeterCell& cell) { return cell.exchange(0.0f, std::memory_order_relaxed); }

// ---- the stages of one block ------------------------------------------------

MasterEqPair new_master_eq_pair(float sample_rate) {
  return MasterEqPair{new_master_eq(sample_rate), new_master_eq(sample_rate)};
}

CompressorPair new_compressor_pair(float sample_rate) {
  return CompressorPair{new_compressor(sample_rate), new_compressor(sample_rate)};
}

void eq_stage(MasterEqPair& eq, const EqGains& gains, std::span<float> program,
              std::span<float> monitor, bool loopback) {
  update_master_eq(eq.program, gains);
  update_master_eq(eq.monitor, gains);
  // All bands at exactly 0 dB: nothing is touched, so the mix passes bit-exact.
  if (master_eq_flat(eq.program)) return;
  if (loopback) {
    process_master_eq(eq.monitor, monitor);
    return;
  }
  // Both mixes in one pass over their common frames; each filter state
  // still sees its own frames in order, so any remainder follows alone.
  const std::size_t frames = std::min(program.size(), monitor.size()) / 2;
  master_eq_lanes<true>(eq.program, program.data(), &eq.monitor, monitor.data(), frames);
  process_master_eq(eq.program, program.subspan(2 * frames));
  process_master_eq(eq.monitor, monitor.subspan(2 * frames));
}

void processor_stage(CompressorPair& comp, const CompSettings& settings,
                     std::span<float> program, std::span<float> monitor, bool loopback,
                     MeterCell& comp_gr) {
  update_compressor(comp.program, settings);
  update_compressor(comp.monitor, settings);
  if (!loopback) process_compressor(comp.program, program);
  process_compressor(comp.monitor, monitor);
  const float reduction = loopback ? comp.monitor.reduction_peak : comp.program.reduction_peak;
  comp.program.reduction_peak = 0.0f;
  comp.monitor.reduction_peak = 0.0f;
  raise_meter(comp_gr, reduction);
}

void spectrum_stage(SpectrumBank& bank, std::span<const float> mix) { process_spectrum(bank, mix); }

void master_stage(std::span<float> program, float master, MeterCell& master_l,
                  MeterCell& master_r) {
  float peak_l = 0.0f;
  float peak_r = 0.0f;
  for (std::size_t i = 0; i + 1 < program.size(); i += 2) {
    // Nothing that is not a finite number goes on air.
    const float l = soft_clip(finite_or_zero(program[i] * master));
    const float r = soft_clip(finite_or_zero(program[i + 1] * master));
    program[i] = l;
    program[i + 1] = r;
    peak_l = std::max(peak_l, std::fabs(l));
    peak_r = std::max(peak_r, std::fabs(r));
  }
  raise_meter(master_l, peak_l);
  raise_meter(master_r, peak_r);
}

}  // namespace vade::audio
