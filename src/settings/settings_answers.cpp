// The JSON answer of get_settings.
#include "json/record.h"
#include "json/writer.h"
#include "settings/settings.h"

namespace vade::settings {

std::string write_settings_json(const Settings& s) {
  return json::to_text(s, json::Layout::compact);
}

}  // namespace vade::settings
