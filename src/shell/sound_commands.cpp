/*
 * Defines the master EQ, sound processor and EQ preset commands; each ignores the state and
 * arguments it is given and answers the error "Not available yet.", so none reads or changes
 * anything.
 */
#include "shell/sound_commands.h"

namespace vade::shell {

Answer master_eq_get(AppState&) { return Answer::error("Not available yet."); }
Answer master_eq_set(AppState&, const audio::EqGains&, bool) { return Answer::error("Not available yet."); }
Answer comp_get(AppState&) { return Answer::error("Not available yet."); }
Answer comp_set(AppState&, bool, const audio::CompSettings&) { return Answer::error("Not available yet."); }
Answer eq_presets_get(AppState&) { return Answer::error("Not available yet."); }
Answer eq_presets_save(AppState&, const audio::EqPresets&) { return Answer::error("Not available yet."); }

}  // namespace vade::shell
