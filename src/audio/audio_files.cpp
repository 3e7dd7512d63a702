// eq.json, processor.json, eq_presets.json and jingles.json.
#include "audio/audio_files.h"

#include <string>
#include <utility>

#include "platform/state_file.h"

namespace vade::audio {

namespace {

// Replaces the file; one that exists but does not read (`bad`) is kept
// aside first, so a hand edit gone wrong is not lost.
std::optional<std::string> replace_state_file(const std::filesystem::path& data_dir,
                                              std::string_view name, std::string_view bytes,
                                              bool (*bad)(const std::filesystem::path&)) {
  // The target is checked before it is written, because once replace_file runs the unreadable
  // contents are gone and keep_bad_copy would have nothing to save.
  const std::filesystem::path target = data_dir / name;
  if (bad(target)) platform::keep_bad_copy(target);
  platform::WriteOptions options;
  // The temporary file's stem is the state file's own name plus ".tmp", so each of the state files
  // written here gets a distinct temporary name.
  options.temp_stem = std::string(name) + ".tmp";
  // The result of replace_file is passed back unchanged to every save_* caller.
  return platform::replace_file(target, bytes, options);
}

// Here a file counts as bad when it fails to read as a record of type T, not merely when its JSON
// fails to parse.
template <class T>
bool bad_record(const std::filesystem::path& path) {
  return platform::read_state_record<T>(path).bad;
}

// Only the parse status matters here, because presets and jingles are kept as free-form JSON
// without a record type.
bool bad_json(const std::filesystem::path& path) {
  return platform::read_json_file(path).status == platform::JsonFileRead::Status::bad;
}

// Any JSON document, or nothing when the file is missing, blank or bad.
std::optional<json::Value> read_any_json(const std::filesystem::path& path) {
  platform::JsonFileRead file = platform::read_json_file(path);
  // A missing or blank file yields nullopt just as a bad one does, so the loaders fall back to
  // their defaults.
  if (file.status != platform::JsonFileRead::Status::ok) return std::nullopt;
  return std::move(file.value);
}

}  // namespace

// The array must hold exactly kMasterBands entries. The entries are read into a local and `out` is
// assigned once at the end, so `out` is written only after every element has been read.
void read_value(const json::Value& v, BandGains& out, const json::ReadContext& ctx) {
  if (!v.is_array()) json::fail_type(v, "an array of 10 numbers");
  if (v.items.size() != kMasterBands) json::fail_length(v.items.size(), "an array of length 10");
  BandGains gains;
  for (std::size_t i = 0; i < kMasterBands; ++i) json::read_value(v.items[i], gains.db[i], ctx);
  out = gains;
}

// The gains are written as a flat array in band order, which is the layout read_value expects.
void write_value(json::Writer& w, const BandGains& g) {
  w.begin_array();
  for (float db : g.db) w.f32(db);
  w.end_array();
}

// ---- eq.json ---------------------------------------------------------------

std::optional<EqSaved> read_eq_saved(const std::filesystem::path& data_dir) {
  return platform::read_state_record<EqSaved>(data_dir / kEqFileName).record;
}

std::string eq_saved_text(const EqSaved& saved) {
  return json::to_text(saved, json::Layout::compact);
}

std::optional<std::string> save_eq_saved(const std::filesystem::path& data_dir,
                                         const EqSaved& saved) {
  // bad_record<EqSaved> is passed so that an eq.json that fails to read as an EqSaved is kept
  // aside before it is overwritten.
  return replace_state_file(data_dir, kEqFileName, eq_saved_text(saved), bad_record<EqSaved>);
}

// ---- processor.json --------------------------------------------------------

std::optional<CompSaved> read_comp_saved(const std::filesystem::path& data_dir) {
  return platform::read_state_record<CompSaved>(data_dir / kProcessorFileName).record;
}

std::string comp_saved_text(const CompSaved& saved) {
  return json::to_text(saved, json::Layout::compact);
}

std::optional<std::string> save_comp_saved(const std::filesystem::path& data_dir,
                                           const CompSaved& saved) {
  return replace_state_file(data_dir, kProcessorFileName, comp_saved_text(saved),
                            bad_record<CompSaved>);
}

// ---- eq_presets.json -------------------------------------------------------

EqPresets eq_presets_from_argument(const json::Value& presets) {
  return json::from_argument<EqPresets>(presets);
}

// When there are no usable presets, the result is an empty object rather than a default Value, so
// callers can always treat it as an object.
json::Value load_eq_presets(const std::filesystem::path& data_dir) {
  if (auto value = read_any_json(data_dir / kEqPresetsFileName)) return std::move(*value);
  json::Value empty;
  empty.type = json::Value::Type::object;
  return empty;
}

std::string eq_presets_text(const EqPresets& presets) {
  return json::to_text(presets, json::Layout::compact);
}

std::optional<std::string> save_eq_presets(const std::filesystem::path& data_dir,
                                           const EqPresets& presets) {
  return replace_state_file(data_dir, kEqPresetsFileName, eq_presets_text(presets), bad_json);
}

// ---- jingles.json ----------------------------------------------------------

json::Value load_jingles(const std::filesystem::path& data_dir) {
  if (auto value = read_any_json(data_dir / kJinglesFileName)) return std::move(*value);
  // With no usable file, the default pad has no items and dip switched on.
  return json::parse(R"({"items":[],"dip":true})");
}

bool jingle_dip_of(const json::Value& pad) {
  const json::Value* dip = pad.find("dip");
  // Dip is off only when "dip" is present and holds boolean false. If the key is missing or holds
  // a non-boolean such as {"dip":0}, dip stays on.
  return !(dip && dip->is_bool() && !dip->boolean);
}

bool read_jingle_dip(const std::filesystem::path& data_dir) {
  return jingle_dip_of(load_jingles(data_dir));
}

std::optional<std::string> save_jingles(const std::filesystem::path& data_dir,
                                        const json::Value& pad) {
  return replace_state_file(data_dir, kJinglesFileName, json::to_text(pad, json::Layout::compact),
                            bad_json);
}

}  // namespace vade::audio
