// The master EQ, the sound processor and the user's EQ presets: the live
// values in the mixer's controls and the files that remember them.
#pragma once

#include "audio/audio_files.h"
#include "audio/dsp.h"
#include "shell/app_state.h"
#include "shell/dispatcher.h"

namespace vade::shell {

Answer master_eq_get(AppState& state);
Answer master_eq_set(AppState& state, const audio::EqGains& gains, bool on);
Answer comp_get(AppState& state);
Answer comp_set(AppState& state, bool on, const audio::CompSettings& settings);
Answer eq_presets_get(AppState& state);
Answer eq_presets_save(AppState& state, const audio::EqPresets& presets);

}  // namespace vade::shell
