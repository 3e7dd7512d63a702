// The master EQ, the sound processor and the user's EQ presets: the live
// values in the mixer's controls and the files that remember them.
#pragma once

#include "audio/audio_files.h"
#include "audio/commands.h"
#include "audio/dsp/dsp.h"

namespace vade::audio {

Answer master_eq_get(const AudioContext& state);
Answer master_eq_set(const AudioContext& state, const audio::EqGains& gains, bool on);
Answer comp_get(const AudioContext& state);
Answer comp_set(const AudioContext& state, bool on, const audio::CompSettings& settings);
Answer eq_presets_get(const AudioContext& state);
Answer eq_presets_save(const AudioContext& state, const audio::EqPresets& presets);

}  // namespace vade::audio
