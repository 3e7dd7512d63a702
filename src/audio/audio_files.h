// The small files that remember the master EQ, the processor, the EQ
// presets and the jingle pad between runs.
//
// eq.json and processor.json are read once at start-up and written after
// every change; a file that does not read as a whole record gives nothing,
// so the caller keeps its start-up values. All four are written compact
// and replaced whole through a temporary sibling.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "audio/dsp/dsp.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace vade::audio {

inline constexpr std::string_view kEqFileName = "eq.json";
inline constexpr std::string_view kProcessorFileName = "processor.json";
inline constexpr std::string_view kEqPresetsFileName = "eq_presets.json";
inline constexpr std::string_view kJinglesFileName = "jingles.json";

// Exactly ten band gains in dB, read as an array of ten JSON numbers.
struct BandGains {
  EqGains db{};
  friend bool operator==(const BandGains&, const BandGains&) = default;
};

void read_value(const json::Value& v, BandGains& out, const json::ReadContext& ctx);
void write_value(json::Writer& w, const BandGains& g);

// eq.json: both members required.
struct EqSaved {
  BandGains gains;
  bool on = false;

  static constexpr std::string_view json_name = "EqSaved";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("gains", self.gains, json::Field::required);
    f("on", self.on, json::Field::required);
  }
  friend bool operator==(const EqSaved&, const EqSaved&) = default;
};

// processor.json: both members optional.
struct CompSaved {
  bool on = false;
  CompSettings settings{};

  static constexpr std::string_view json_name = "CompSaved";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("on", self.on);
    f("settings", self.settings);
  }
  friend bool operator==(const CompSaved&, const CompSaved&) = default;
};

// Preset name -> gains; std::string orders names byte by byte, which is
// the order the file lists them in.
using EqPresets = std::map<std::string, BandGains>;

// ---- eq.json ---------------------------------------------------------------

// Nothing when the file is missing, unreadable or invalid in any part (a
// repeated key included).
std::optional<EqSaved> read_eq_saved(const std::filesystem::path& data_dir);
// {"gains":[...ten numbers...],"on":bool}; also the answer of master_eq_get.
std::string eq_saved_text(const EqSaved& saved);
// The error text when the file could not be written.
std::optional<std::string> save_eq_saved(const std::filesystem::path& data_dir,
                                         const EqSaved& saved);

// ---- processor.json --------------------------------------------------------

std::optional<CompSaved> read_comp_saved(const std::filesystem::path& data_dir);
// {"on":bool,"settings":{"amount":..,"punch":..,"output_db":..}}; also the
// answer of comp_get.
std::string comp_saved_text(const CompSaved& saved);
std::optional<std::string> save_comp_saved(const std::filesystem::path& data_dir,
                                           const CompSaved& saved);

// ---- eq_presets.json -------------------------------------------------------

// The `presets` argument: an object of name -> ten numbers (the later of
// repeated names wins). Throws json::ReadError for any other shape.
EqPresets eq_presets_from_argument(const json::Value& presets);
// Whatever JSON value the file holds, unchanged; {} when it is missing,
// unreadable or not JSON.
json::Value load_eq_presets(const std::filesystem::path& data_dir);
std::string eq_presets_text(const EqPresets& presets);
std::optional<std::string> save_eq_presets(const std::filesystem::path& data_dir,
                                           const EqPresets& presets);

// ---- jingles.json ----------------------------------------------------------

// The pad as the page stored it, any JSON value; {"items":[],"dip":true}
// when the file is missing, unreadable or not JSON.
json::Value load_jingles(const std::filesystem::path& data_dir);
// The dip is off only for an object whose "dip" is the JSON value false.
bool jingle_dip_of(const json::Value& pad);
// The dip switch the stored pad asks for.
bool read_jingle_dip(const std::filesystem::path& data_dir);
// Writes the pad back as received, compact.
std::optional<std::string> save_jingles(const std::filesystem::path& data_dir,
                                        const json::Value& pad);

}  // namespace vade::audio
