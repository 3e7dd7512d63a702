// Reading a command's arguments, one by one in the command's fixed order.
//
// The first argument that is missing, of the wrong kind or out of range
// throws json::ArgumentError with the one text the page shows, e.g.
//   invalid args `db` for command `set_gain`: command set_gain missing required key db
// Optional kinds read a missing key or null as none. A raw body refuses
// every named argument, optional ones included.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_files.h"
#include "audio/dsp.h"
#include "json/args.h"
#include "json/value.h"
#include "settings/settings.h"
#include "shell/dispatcher.h"

namespace vade::shell {

// The master EQ's ten band gains in dB.
using EqGains = std::array<float, 10>;

class Args {
 public:
  explicit Args(Request& request) : request_(request) {}

  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  bool boolean(std::string_view key);
  std::optional<bool> optional_boolean(std::string_view key);
  std::uint8_t u8(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::uint64_t u64(std::string_view key);
  float f32(std::string_view key);
  double f64(std::string_view key);
  std::optional<double> optional_f64(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  // Any JSON value, taken whole.
  json::Value value(std::string_view key);
  settings::Settings settings(std::string_view key);
  // Exactly ten numbers, each rounded to the nearest 32-bit float.
  EqGains eq_gains(std::string_view key);
  // An object with optional amount, punch and output_db, or an array of up
  // to three numbers in that order; missing values take their defaults.
  audio::CompSettings comp_settings(std::string_view key);
  // An object of preset name -> exactly ten numbers.
  audio::EqPresets eq_presets(std::string_view key);

  // The raw body of a bytes command; a JSON body is refused with
  // `refusal` ("expected raw data" or "expected raw audio").
  std::string& raw_body(std::string_view refusal);

 private:
  template <class T>
  T required(std::string_view key);
  template <class T>
  std::optional<T> optional(std::string_view key);
  // The found value of a required argument.
  const json::Value& locate(std::string_view key);
  void refuse_raw(std::string_view key) const;

  Request& request_;
};

}  // namespace vade::shell
