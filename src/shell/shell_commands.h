// The commands the shell answers itself: engine status, the stored
// settings, input gain and channel mode, the speakers device, the device
// lists, the proposed archive folder and the program's version.
//
// All run on the event-loop thread; each reads its arguments first (the
// page's order) and then works on the shared state and settings.json.
// Before setup has registered the state, the commands that need it answer
// "Not available yet.".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/command.h"
#include "settings/settings.h"
#include "shell/app_state.h"
#include "shell/dispatcher.h"

namespace vade::shell {

// One entry of the device lists.
struct DeviceInfo {
  std::string key;
  std::string name;
  std::string kind;  // "input", "pc_sound" or "speakers"
  bool is_default = false;
};

// The device lists as one compact JSON array.
std::string write_device_list(const std::vector<DeviceInfo>& devices);

// The render devices, each with kind "speakers".
std::vector<DeviceInfo> list_speaker_devices();

// The answer of get_status when no engine runs.
std::string no_engine_status_json();

Answer get_status(AppState& state);
Answer get_settings(AppState& state);
Answer save_settings(AppState& state, const settings::Settings& page_settings);
Answer set_gain(AppState& state, float db);
Answer set_input_channels(AppState& state, std::uint8_t mode);
Answer set_speakers(AppState& state, const std::string& key);
Answer list_devices();
Answer list_speakers();
Answer default_archive_folder();
Answer app_version();

// Binds the commands above to their names.
void register_shell_commands(json::CommandRegistry& registry);

}  // namespace vade::shell
