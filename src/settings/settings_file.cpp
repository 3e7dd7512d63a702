// settings.json: read with a whole-default fallback, replaced atomically.
#include <mutex>
#include <utility>

#include "platform/state_file.h"
#include "settings/settings.h"

namespace vade::settings {

LoadedSettings load_settings_checked(const std::filesystem::path& data_dir) {
  auto read = platform::read_state_record<Settings>(data_dir / kSettingsFileName);
  return {std::move(read.record).value_or(Settings{}), read.bad};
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

std::optional<std::string> save_page_settings(const std::filesystem::path& data_dir, Settings s) {
  const std::filesystem::path file = data_dir / kSettingsFileName;
  std::lock_guard hold(platform::file_lock(file));
  auto loaded = load_settings_checked(data_dir);
  // The speakers choice changes only through set_speakers.
  s.audio.speakers = loaded.settings.audio.speakers;
  if (loaded.unreadable) platform::keep_bad_copy(file);
  return save_settings_file(data_dir, s);
}

}  // namespace vade::settings
