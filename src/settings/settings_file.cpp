// settings.json: read with a whole-default fallback, replaced atomically.
#include <string_view>

#include "json/record.h"
#include "json/value.h"
#include "platform/state_file.h"
#include "settings/settings.h"

namespace vade::settings {

namespace {

bool only_whitespace(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

LoadedSettings load_settings_checked(const std::filesystem::path& data_dir) {
  platform::FileRead file = platform::read_file(data_dir / kSettingsFileName);
  switch (file.status) {
    case platform::FileRead::Status::missing:
      return {};
    case platform::FileRead::Status::unreadable:
      return {Settings{}, true};
    case platform::FileRead::Status::ok:
      break;
  }
  // An empty or blank file is no record yet, not a broken one.
  if (only_whitespace(file.bytes)) return {};
  try {
    return {json::from_file_text<Settings>(file.bytes), false};
  } catch (const json::ParseError&) {
  } catch (const json::ReadError&) {
  }
  return {Settings{}, true};
}

Settings load_settings(const std::filesystem::path& data_dir) {
  return load_settings_checked(data_dir).settings;
}

std::optional<std::string> save_settings_file(const std::filesystem::path& data_dir,
                                              const Settings& s) {
  // The file holds the call-in key and the stream passwords.
  const platform::WriteOptions options{std::string(kSettingsFileName) + ".tmp", 0600};
  return platform::replace_file(data_dir / kSettingsFileName,
                                json::to_text(s, json::Layout::pretty), options);
}

}  // namespace vade::settings
