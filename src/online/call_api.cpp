/*
 * Registers call_api, which builds each call-in request from the page's action and body plus the
 * line name and key loaded from settings at that moment, sends it through the service client and
 * turns the reply into the command's answer.
 */
#include "online/call_api.h"

#include <utility>

#include "json/args.h"
#include "online/online_commands.h"
#include "online/service_client.h"
#include "settings/settings.h"

namespace vade::online {

json::Value call_request(const std::string& action, const json::Value& body,
                         const std::string& slug, const std::string& key) {
  return service_request(body, {{"a", action}, {"s", slug}, {"key", key}});
}

void register_call_api_command(json::CommandRegistry& registry, std::filesystem::path data_dir) {
  // Runs on a worker already: the network wait happens here.
  json::bind_command<ServiceActionArgs>(
      registry, "call_api", [data_dir = std::move(data_dir)](const ServiceActionArgs& a) {
        // Loaded inside the handler, so a changed name or key applies from the next call on.
        const settings::Settings s = settings::load_settings(data_dir);
        return service_answer(
            call_service_task(call_request(a.action, a.body, s.calls.slug, s.calls.key)));
      });
}

}  // namespace vade::online
