/*
 * Both mixer operations return the error answer "Not available yet." for any input.
 */
#include "shell/mixer_commands.h"

namespace vade::shell {

Answer mixer_set(AppState&, const std::string&, float) { return Answer::error("Not available yet."); }
Answer mixer_status(AppState&) { return Answer::error("Not available yet."); }

}  // namespace vade::shell
