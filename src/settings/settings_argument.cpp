// The `settings` argument of save_settings and start_engine.
#include "json/args.h"
#include "settings/settings.h"

namespace vade::settings {

Settings settings_from_value(const json::Value& args, std::string_view command) {
  return json::required_arg<Settings>(args, "settings", command);
}

}  // namespace vade::settings
