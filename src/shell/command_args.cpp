/*
 * Reads a command's named arguments from its Request and turns every failure into a
 * json::ArgumentError carrying the text the page shows. Each named read passes refuse_raw first,
 * so a bytes payload fails at the first argument asked for. required and optional hand the key to
 * the json library's readers. locate, eq_gains and eq_presets find the value themselves and wrap
 * the library's ReadError in the same error text. raw_body is the only way to reach the bytes.
 */
#include "shell/command_args.h"

namespace vade::shell {

// Only raw requests throw here; the reason names the command and the key, so the page shows which
// call sent bytes where a JSON value was expected.
void Args::refuse_raw(std::string_view key) const {
  if (!request_.raw) return;
  std::string reason = "command ";
  reason += request_.name;
  reason += " expected a value for key ";
  reason += key;
  reason += " but the IPC call used a bytes payload";
  throw json::ArgumentError(json::argument_error_text(key, request_.name, reason));
}

template <class T>
T Args::required(std::string_view key) {
  refuse_raw(key);
  return json::required_arg<T>(request_.args, key, request_.name);
}

template <class T>
std::optional<T> Args::optional(std::string_view key) {
  refuse_raw(key);
  return json::optional_arg<T>(request_.args, key, request_.name);
}

// Used by value, eq_gains and eq_presets; a missing key throws with the library's missing-key
// reason, and the returned reference points into request_.args, so it lives as long as the
// Request.
const json::Value& Args::locate(std::string_view key) {
  refuse_raw(key);
  const json::Value* v = request_.args.find(key);
  if (v == nullptr) {
    throw json::ArgumentError(json::argument_error_text(
        key, request_.name, json::missing_key_reason(request_.name, key)));
  }
  return *v;
}

std::string Args::text(std::string_view key) { return required<std::string>(key); }

std::optional<std::string> Args::optional_text(std::string_view key) {
  return optional<std::string>(key);
}

bool Args::boolean(std::string_view key) { return required<bool>(key); }

std::optional<bool> Args::optional_boolean(std::string_view key) { return optional<bool>(key); }

std::uint8_t Args::u8(std::string_view key) { return required<std::uint8_t>(key); }

std::uint32_t Args::u32(std::string_view key) { return required<std::uint32_t>(key); }

std::uint64_t Args::u64(std::string_view key) { return required<std::uint64_t>(key); }

float Args::f32(std::string_view key) { return required<float>(key); }

double Args::f64(std::string_view key) { return required<double>(key); }

std::optional<double> Args::optional_f64(std::string_view key) { return optional<double>(key); }

std::vector<std::string> Args::texts(std::string_view key) {
  return required<std::vector<std::string>>(key);
}

json::Value Args::value(std::string_view key) { return locate(key); }

settings::Settings Args::settings(std::string_view key) {
  return required<settings::Settings>(key);
}

// The array's kind and length are checked before any element is read, so a nine-item array fails
// on length alone; each item is read with last-wins duplicate handling, and a ReadError from any
// step becomes an ArgumentError naming the key and the command.
EqGains Args::eq_gains(std::string_view key) {
  const json::Value& v = locate(key);
  constexpr std::string_view expected = "an array of length 10";
  EqGains gains{};
  try {
    if (!v.is_array()) json::fail_type(v, expected);
    if (v.items.size() != gains.size()) json::fail_length(v.items.size(), expected);
    const json::ReadContext ctx{json::Dupes::last_wins};
    for (std::size_t i = 0; i < gains.size(); ++i) json::read_value(v.items[i], gains[i], ctx);
  } catch (const json::ReadError& e) {
    throw json::ArgumentError(json::argument_error_text(key, request_.name, e.what()));
  }
  return gains;
}

audio::CompSettings Args::comp_settings(std::string_view key) {
  return required<audio::CompSettings>(key);
}

audio::EqPresets Args::eq_presets(std::string_view key) {
  const json::Value& v = locate(key);
  try {
    return audio::eq_presets_from_argument(v);
  } catch (const json::ReadError& e) {
    throw json::ArgumentError(json::argument_error_text(key, request_.name, e.what()));
  }
}

// Returns a reference into the Request, so a command can move the bytes out without copying; a
// JSON request throws the caller's refusal text exactly as given.
std::string& Args::raw_body(std::string_view refusal) {
  if (!request_.raw) throw json::ArgumentError(std::string(refusal));
  return request_.bytes;
}

}  // namespace vade::shell
