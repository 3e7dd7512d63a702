/*
 * Implements the shell's own commands: engine status, the settings file, engine gain and input
 * channels, the speaker choice, and the device lists. Commands that need the shared AppState go
 * through bind_with_state. It parses arguments first and answers "Not available yet." until
 * find_app_state returns a state. The device, archive-folder and version commands need no state
 * and are bound directly. get_settings and set_speakers hold the settings file's lock across read
 * and save, and engine commands hold the engine lock only while they touch the engine.
 */
#include "shell/shell_commands.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <utility>

#include "audio/capture/input_devices.h"
#include "audio/mixer/output.h"
#include "broadcast/archive/archive_manifest.h"
#include "broadcast/engine/engine.h"
#include "json/args.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/random_bytes.h"
#include "platform/state_file.h"
#include "platform/text.h"
#include "shell/app_info.h"

namespace vade::shell {

namespace {

namespace fs = std::filesystem;

// The call key is drawn as 24 random bytes and stored hex-encoded, which gives 48 characters. A
// stored key shorter than 24 characters is treated as missing.
constexpr std::size_t kCallKeyBytes = 24;

fs::path settings_path(const AppState& state) {
  return state.data_dir / settings::kSettingsFileName;
}

// Saves over settings.json, keeping a copy of a file that could not be read.
std::optional<std::string> save_replacing(const AppState& state, const settings::Settings& s,
                                          bool unreadable) {
  // keep_bad_copy runs before the save, while the unreadable file is still on disk.
  if (unreadable) platform::keep_bad_copy(settings_path(state));
  return settings::save_settings_file(state.data_dir, s);
}

// A save reports failure as error text and success as nullopt. This turns that into an error
// Answer or null.
Answer saved_or_error(const std::optional<std::string>& error) {
  return error ? Answer::error(*error) : Answer::null();
}

// The render devices of the output watcher's last list.
std::vector<DeviceInfo> render_devices(std::string_view kind) {
  std::vector<DeviceInfo> out;
  // Keys come from the output watcher's latest snapshot. A default_index past the end of the list
  // is ignored, so then no device is marked default.
  const auto list = audio::latest_output_devices();
  std::optional<std::string> default_key;
  if (list->default_index && *list->default_index < list->devices.size())
    default_key = audio::output_device_key(list->devices[*list->default_index]);
  for (const auto& device : list->devices) {
    auto key = audio::output_device_key(device);
    // Devices for which output_device_key gives no key are left out of the list.
    if (!key) continue;
    const bool is_default = default_key && *default_key == *key;
    out.push_back(DeviceInfo{std::move(*key), device.name, std::string(kind), is_default});
  }
  return out;
}

// ---- arguments, in the page's order ------------------------------------------

struct SaveSettingsArgs {
  // The settings are read as one whole Settings object under the "settings" key.
  settings::Settings settings;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("settings", self.settings);
  }
};

struct SetGainArgs {
  float db = 0.0f;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("db", self.db);
  }
};

struct SetInputChannelsArgs {
  std::uint8_t mode = 0;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("mode", self.mode);
  }
};

struct SetSpeakersArgs {
  std::string key;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("key", self.key);
  }
};

// A command on the shared state: its arguments are read first, so their
// errors are the same before setup.
template <class Args, class F>
void bind_with_state(json::CommandRegistry& registry, std::string_view name, F run) {
  // find_app_state is asked on each call, so the same binding starts working once setup has
  // registered the state.
  json::bind_command<Args>(registry, name, [run](const Args& args) -> Answer {
    AppState* state = find_app_state();
    return state ? run(*state, args) : json::not_available_yet();
  });
}

}  // namespace

// Writes an array of objects with key, name, kind and is_default, in the list's order. An empty
// list gives [].
std::string write_device_list(const std::vector<DeviceInfo>& devices) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const auto& d : devices) {
    w.begin_object();
    w.key("key");
    w.string(d.key);
    w.key("name");
    w.string(d.name);
    w.key("kind");
    w.string(d.kind);
    w.key("is_default");
    w.boolean(d.is_default);
    w.end_object();
  }
  w.end_array();
  return text;
}

std::vector<DeviceInfo> list_speaker_devices() { return render_devices("speakers"); }

// Writes the status of a default-constructed EngineStatus, for answers given before any engine
// exists.
std::string no_engine_status_json() {
  return broadcast::write_engine_status_json(broadcast::EngineStatus{});
}

Answer get_status(AppState& state) {
  broadcast::EngineStatus status;
  {
    auto engine = state.engine.lock();
    // Only the snapshot is taken under the engine lock. With no engine, the default status is
    // written.
    if (*engine) status = broadcast::engine_status_now(**engine);
  }
  // Written after the lock is let go.
  return Answer::json_text(broadcast::write_engine_status_json(status));
}

Answer get_settings(AppState& state) {
  // The file lock spans the read, the key creation and the save. Without it, two concurrent calls
  // could each draw a different key and save it.
  std::lock_guard file(platform::file_lock(settings_path(state)));
  auto loaded = settings::load_settings_checked(state.data_dir);
  auto& s = loaded.settings;
  if (s.calls.key.size() < kCallKeyBytes) {
    // If random bytes cannot be drawn, the key stays short and the settings are answered without a
    // new key.
    if (auto bytes = platform::random_bytes(kCallKeyBytes)) {
      s.calls.key = platform::hex_encode(*bytes);
      // A failed save is not reported: the next call draws a key again.
      (void)save_replacing(state, s, loaded.unreadable);
    }
  }
  return Answer::json_text(settings::write_settings_json(s));
}

Answer save_settings(AppState& state, const settings::Settings& page_settings) {
  // No file lock is taken here; save_page_settings does the whole save.
  return saved_or_error(settings::save_page_settings(state.data_dir, page_settings));
}

// Without a running engine both change nothing; the page saves gain_db
// itself.
Answer set_gain(AppState& state, float db) {
  auto engine = state.engine.lock();
  // The engine lock is held while the gain changes. The same holds for the input channels below.
  if (*engine) broadcast::set_engine_gain(**engine, db);
  return Answer::null();
}

Answer set_input_channels(AppState& state, std::uint8_t mode) {
  auto engine = state.engine.lock();
  if (*engine) broadcast::set_engine_input_channels(**engine, mode);
  return Answer::null();
}

Answer set_speakers(AppState& state, const std::string& key) {
  std::optional<std::string> error;
  {
    std::lock_guard file(platform::file_lock(settings_path(state)));
    auto loaded = settings::load_settings_checked(state.data_dir);
    loaded.settings.audio.speakers = key;
    // The settings file is saved before the mixer is told, so a failed save returns its error and
    // the mixer's speakers stay unchanged.
    error = save_replacing(state, loaded.settings, loaded.unreadable);
  }
  if (error) return Answer::error(*error);
  // Without a mixer, the choice is still saved to the file.
  if (state.mixer) audio::set_mixer_speakers(*state.mixer, key);
  return Answer::null();
}

Answer list_devices() {
  // Inputs first, then the render devices whose sound can be recorded.
  std::vector<DeviceInfo> devices;
  const audio::InputDeviceList inputs = audio::list_input_devices();
  for (const auto& input : inputs.devices) {
    // An input is marked default only when default_key is present and equal to its key.
    const bool is_default = inputs.default_key && *inputs.default_key == input.key;
    devices.push_back(DeviceInfo{input.key, input.name, "input", is_default});
  }
  // The same render list is labelled pc_sound here and speakers in list_speakers.
  for (auto& render : render_devices("pc_sound")) devices.push_back(std::move(render));
  return Answer::json_text(write_device_list(devices));
}

Answer list_speakers() { return Answer::json_text(write_device_list(list_speaker_devices())); }

Answer default_archive_folder() {
  std::string text;
  json::Writer w(text);
  // Answers the archive folder template as a JSON string.
  w.string(broadcast::default_archive_folder_template());
  return Answer::json_text(std::move(text));
}

Answer app_version() {
  std::string out;
  json::Writer(out).string(kVersion);
  return Answer::json_text(std::move(out));
}

void register_shell_commands(json::CommandRegistry& registry) {
  using json::NoArgs;
  bind_with_state<NoArgs>(registry, "get_status",
                          [](AppState& s, const NoArgs&) { return get_status(s); });
  bind_with_state<NoArgs>(registry, "get_settings",
                          [](AppState& s, const NoArgs&) { return get_settings(s); });
  bind_with_state<SaveSettingsArgs>(
      registry, "save_settings",
      [](AppState& s, const SaveSettingsArgs& a) { return save_settings(s, a.settings); });
  bind_with_state<SetGainArgs>(registry, "set_gain",
                               [](AppState& s, const SetGainArgs& a) { return set_gain(s, a.db); });
  bind_with_state<SetInputChannelsArgs>(
      registry, "set_input_channels",
      [](AppState& s, const SetInputChannelsArgs& a) { return set_input_channels(s, a.mode); });
  bind_with_state<SetSpeakersArgs>(
      registry, "set_speakers",
      [](AppState& s, const SetSpeakersArgs& a) { return set_speakers(s, a.key); });
  // These four need no AppState, so they answer the same before and after setup.
  registry.bind("list_devices", [](Request&) { return list_devices(); });
  registry.bind("list_speakers", [](Request&) { return list_speakers(); });
  registry.bind("default_archive_folder", [](Request&) { return default_archive_folder(); });
  registry.bind("app_version", [](Request&) { return app_version(); });
}

}  // namespace vade::shell
