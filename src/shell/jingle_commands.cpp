/*
 * Every jingle pad operation here returns the error answer "Not available yet." without touching
 * the state or its arguments.
 */
#include "shell/jingle_commands.h"

namespace vade::shell {

Answer jingles_get(AppState&) { return Answer::error("Not available yet."); }
Answer jingles_save(AppState&, const json::Value&) { return Answer::error("Not available yet."); }
Answer jingle_play(AppState&, const std::string&) { return Answer::error("Not available yet."); }
Answer jingle_stop(AppState&) { return Answer::error("Not available yet."); }

}  // namespace vade::shell
