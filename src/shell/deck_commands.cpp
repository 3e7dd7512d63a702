/*
 * Each deck operation here ignores the state and arguments it is given and returns the error
 * answer "Not available yet.".
 */
#include "shell/deck_commands.h"

namespace vade::shell {

Answer deck_load(AppState&, std::uint64_t, const std::string&) { return Answer::error("Not available yet."); }
Answer deck_cmd(AppState&, std::uint64_t, const std::string&, std::optional<double>) { return Answer::error("Not available yet."); }
Answer deck_set(AppState&, std::uint64_t, const std::string&, float) { return Answer::error("Not available yet."); }
Answer deck_waveform(AppState&, const std::string&) { return Answer::error("Not available yet."); }

}  // namespace vade::shell
