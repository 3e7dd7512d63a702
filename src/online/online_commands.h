// Binds the online services' page commands: weather (the weather exchange
// on the caller's worker) and the links of links.h.
//
// Thread rules: no state; binding happens once at start-up.
#pragma once

#include "json/command.h"

namespace vade::online {

void register_online_commands(json::CommandRegistry& registry);

}  // namespace vade::online
