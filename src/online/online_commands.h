// Binds the online services' page commands: weather (the weather exchange
// on the caller's worker) and the links of links.h.
//
// Thread rules: no state; binding happens once at start-up.
#pragma once

#include "json/command.h"
#include "online/service_client.h"

namespace vade::online {

void register_online_commands(json::CommandRegistry& registry);

// A service exchange's outcome as a command's answer: the reply's JSON
// value, or its sentence as the failure.
json::Answer service_answer(const ServiceReply& reply);

}  // namespace vade::online
