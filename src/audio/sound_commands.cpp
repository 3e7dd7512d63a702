/*
 * Reads and changes the live master EQ and compressor values in the mixer's shared controls, and
 * saves them to the data folder. The setters change the controls inside a short locked scope and
 * write the file only after the lock is released, so file work never holds up the mixer. The EQ
 * presets skip the controls and go straight to and from their file.
 */
#include "audio/sound_commands.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "json/writer.h"

namespace vade::audio {

namespace {

// Each band gain is bounded before it reaches the live controls, so 20 dB becomes 12 and -30 dB
// becomes -12.
constexpr float kEqLimitDb = 12.0f;

}  // namespace

Answer master_eq_get(const AudioContext& state) {
  const audio::MixerControls c = audio::controls_snapshot(*state.mixer);
  return Answer::json_text(audio::eq_saved_text(audio::EqSaved{{c.eq_gains}, c.eq_on}));
}

Answer master_eq_set(const AudioContext& state, const audio::EqGains& gains, bool on) {
  {
    // The braces end the lock before the file write below.
    auto controls = state.mixer->controls.lock();
    for (std::size_t i = 0; i < gains.size(); ++i)
      controls->eq_gains[i] = std::clamp(gains[i], -kEqLimitDb, kEqLimitDb);
    controls->eq_on = on;
    audio::clamp_controls(*controls);
  }
  // The file keeps the gains as the page sent them; a failed write leaves
  // the new sound playing, so it is not reported.
  (void)audio::save_eq_saved(state.data_dir, audio::EqSaved{{gains}, on});
  return Answer::null();
}

Answer comp_get(const AudioContext& state) {
  const audio::MixerControls c = audio::controls_snapshot(*state.mixer);
  return Answer::json_text(audio::comp_saved_text(audio::CompSaved{c.comp_on, c.comp}));
}

Answer comp_set(const AudioContext& state, bool on, const audio::CompSettings& settings) {
  {
    auto controls = state.mixer->controls.lock();
    controls->comp_on = on;
    // Stored as given: the compressor limits the values itself.
    controls->comp = settings;
    audio::clamp_controls(*controls);
  }
  (void)audio::save_comp_saved(state.data_dir, audio::CompSaved{on, settings});
  return Answer::null();
}

Answer eq_presets_get(const AudioContext& state) {
  std::string text;
  json::Writer w(text);
  w.value(audio::load_eq_presets(state.data_dir));
  return Answer::json_text(std::move(text));
}

Answer eq_presets_save(const AudioContext& state, const audio::EqPresets& presets) {
  // A failed presets write is reported to the page, unlike the EQ and compressor saves above.
  if (auto error = audio::save_eq_presets(state.data_dir, presets)) return Answer::error(*error);
  return Answer::null();
}

}  // namespace vade::audio
