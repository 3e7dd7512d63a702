// Binds the online services' page commands: weather (the weather exchange
// on the caller's worker) and the links of links.h.
//
// Thread rules: no state; binding happens once at start-up.
#pragma once

#include <string>

#include "json/command.h"
#include "json/value.h"
#include "online/service_client.h"

namespace vade::online {

void register_online_commands(json::CommandRegistry& registry);

// A service exchange's outcome as a command's answer: the reply's JSON
// value, or its sentence as the failure.
json::Answer service_answer(const ServiceReply& reply);

// The arguments of the commands that relay one action of the page to a
// service: call_api and remote_api.
struct ServiceActionArgs {
  std::string action;
  json::Value body;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("action", self.action);
    f("body", self.body);
  }
};

}  // namespace vade::online
