// Reading the named arguments of a command call.
//
// A command reads its arguments in a fixed order; the first one missing,
// of the wrong kind or out of range ends the call with one text naming the
// argument and the command:
//   invalid args `db` for command `set_gain`: command set_gain missing required key db
//   invalid args `settings` for command `save_settings`: invalid type: null, expected struct Settings
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/record.h"
#include "json/value.h"

namespace vade::json {

// The whole text of a refused argument; it is the command's failure.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string argument_error_text(std::string_view arg, std::string_view command,
                                std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

// A required argument: missing is an error (null is read as a value and
// refused by every type but std::optional).
template <class T>
T required_arg(const Value& args, std::string_view key, std::string_view command) {
  const Value* v = args.find(key);
  if (v == nullptr) {
    throw ArgumentError(argument_error_text(key, command, missing_key_reason(command, key)));
  }
  try {
    return from_argument<T>(*v);
  } catch (const ReadError& e) {
    throw ArgumentError(argument_error_text(key, command, e.what()));
  }
}

// An optional argument: missing or null reads as none.
template <class T>
std::optional<T> optional_arg(const Value& args, std::string_view key, std::string_view command) {
  const Value* v = args.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  try {
    return from_argument<T>(*v);
  } catch (const ReadError& e) {
    throw ArgumentError(argument_error_text(key, command, e.what()));
  }
}

}  // namespace vade::json
