// Master processing of the two mixes: ten-band master EQ, the processor
// (soft-knee compressor and peak limiter), the spectrum analyser, the master
// level with its soft clip, and the lock-free peak meters.
//
// Blocks are interleaved stereo 32-bit floats (L, R, L, R, ...). Everything
// here runs on the mixer thread; the caller holds the lock of the state it
// passes in (the EQ pair, the compressor pair, the spectrum bank), one at a
// time, for the length of the stage.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <string_view>

#include "audio/dsp/biquad.h"

namespace vade::audio {

inline constexpr std::size_t kMasterBands = 10;

// Band centres in Hz, shared by the master EQ and the spectrum.
inline constexpr std::array<float, kMasterBands> kBandCentres = {
    31.0f, 62.0f, 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f};

using EqGains = std::array<float, kMasterBands>;

// Processor settings as the page and processor.json carry them. Stored
// unchanged; the compressor limits them itself.
struct CompSettings {
  float amount = 0.5f;
  float punch = 0.5f;
  float output_db = 0.0f;

  static constexpr std::string_view json_name = "CompSettings";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("amount", self.amount);
    f("punch", self.punch);
    f("output_db", self.output_db);
  }

  friend bool operator==(const CompSettings&, const CompSettings&) = default;
};

// ---- master EQ ------------------------------------------------------------

struct MasterEq {
  EqGains gains{};                            // dB the bands were last computed for
  std::array<Biquad, kMasterBands> bands{};   // applied in order 0..9
  float sample_rate = 48000.0f;
  float pre_gain = 1.0f;                      // linear, applied before the bands
};

// Flat for the rate: every band computed at 0 dB, pre-gain 1, zero state.
MasterEq new_master_eq(float sample_rate);

// Recomputes the bands and the pre-gain when the gains changed; the filter
// states are kept.
void update_master_eq(MasterEq& eq, const EqGains& gains);

// True when every stored gain is 0 dB: the EQ then filters nothing.
bool master_eq_flat(const MasterEq& eq);

// Pre-gain and bands 0..9 in series over every frame.
void process_master_eq(MasterEq& eq, std::span<float> block);

// ---- compressor and limiter -------------------------------------------------

struct Compressor {
  bool settings_applied = false;
  float amount = 0.5f;
  float punch = 0.5f;
  float output_db = 0.0f;
  float sample_rate = 48000.0f;
  float threshold = -18.0f;              // dB
  float ratio = 4.0f;
  float knee = 6.0f;                     // dB
  float makeup = 0.0f;                   // dB
  float attack_coefficient = 0.0f;       // per sample while reduction grows
  float release_coefficient = 0.0f;      // per sample while it shrinks
  float envelope = 0.0f;                 // current gain in dB, 0 or negative
  float limiter_gain = 1.0f;             // linear
  float limiter_release_coefficient = 0.0f;
  float ceiling = 0.8912509f;            // -1 dBFS
  float reduction_peak = 0.0f;           // dB, largest in the current block
};

// Knee 6 dB, envelope 0, limiter at 1, then the default settings applied.
Compressor new_compressor(float sample_rate);

void update_compressor(Compressor& c, const CompSettings& settings);

// Gain change in dB (0 or negative) for a level in dB.
float compressor_gain(const Compressor& c, float level_db);

// Compressor then limiter over every frame; raises c.reduction_peak.
void process_compressor(Compressor& c, std::span<float> block);

// ---- spectrum ---------------------------------------------------------------

struct SpectrumBank {
  std::array<Biquad, kMasterBands> bands{};  // band-pass, run side by side
  float sample_rate = 48000.0f;
  std::array<float, kMasterBands> peaks{};   // largest |output| since last read
};

SpectrumBank new_spectrum_bank(float sample_rate);

// Feeds the mono sum of every frame to all ten bands and raises the peaks.
void process_spectrum(SpectrumBank& bank, std::span<const float> block);

// The peaks since the previous call; they start again from 0.
std::array<float, kMasterBands> take_spectrum_peaks(SpectrumBank& bank);

// ---- master level and meters --------------------------------------------------

// Values above 0.9 in magnitude bend toward 1.0 without reaching it.
float soft_clip(float y);

// Peak meters: raised by the mixer thread, taken (swapped to 0) by the reader.
using MeterCell = std::atomic<float>;
void raise_meter(MeterCell& cell, float value);
float take_meter(MeterCell& cell);

// ---- the stages of one block, in this order ---------------------------------

struct MasterEqPair {
  MasterEq program;
  MasterEq monitor;
};

struct CompressorPair {
  Compressor program;
  Compressor monitor;
};

MasterEqPair new_master_eq_pair(float sample_rate);
CompressorPair new_compressor_pair(float sample_rate);

// Only when eq_on; caller holds the EQ pair's lock. In loopback mode the
// program is left alone.
void eq_stage(MasterEqPair& eq, const EqGains& gains, std::span<float> program,
              std::span<float> monitor, bool loopback);

// Only when comp_on; caller holds the compressor pair's lock. Raises comp_gr
// to the program's gain-reduction peak (the monitor's in loopback mode).
void processor_stage(CompressorPair& comp, const CompSettings& settings,
                     std::span<float> program, std::span<float> monitor, bool loopback,
                     MeterCell& comp_gr);

// Every block; caller holds the spectrum lock and passes the program (the
// monitor in loopback mode).
void spectrum_stage(SpectrumBank& bank, std::span<const float> mix);

// Every block, program only: master level, soft clip, channel peak meters.
void master_stage(std::span<float> program, float master, MeterCell& master_l,
                  MeterCell& master_r);

}  // namespace vade::audio
