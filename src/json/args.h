// Reading the named arguments of a command call.
//
// A command's arguments are a small record: a struct whose `fields` visitor
// names each argument in the command's fixed order (see record.h).
// read_args reads them in that order; the first one missing, of the wrong
// kind or out of range ends the call with one text naming the argument and
// the command:
//   invalid args `db` for command `set_gain`: command set_gain missing required key db
//   invalid args `settings` for command `save_settings`: invalid type: null, expected struct
//   Settings
// A refused value longer than kExcerptBytes is repeated only as its head,
// marked with "…" (see record.h).
// A std::optional field reads a missing key or null as none; every other
// field takes null as a value (refused by all but json::Value). The later
// of two repeated keys wins. A raw body refuses every named argument,
// optional ones included; a command without arguments takes any body.
//
// Commands whose work is not built yet describe their arguments compactly
// instead, as a list of ArgSpec read by check_args with the same rules.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "json/command.h"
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

// Exactly N items, e.g. the master EQ's ten band gains. Declared here, so
// only the argument readers below see it; record.h's readers do not.
template <class T, std::size_t N>
void read_value(const Value& v, std::array<T, N>& out, const ReadContext& ctx) {
  const std::string expected = "an array of length " + std::to_string(N);
  if (!v.is_array()) fail_type(v, expected);
  if (v.items.size() != N) fail_length(v.items.size(), expected);
  std::array<T, N> items{};
  for (std::size_t i = 0; i < N; ++i) read_value(v.items[i], items[i], ctx);
  out = std::move(items);
}

namespace detail {

// A found argument value, read with the command rules.
template <class T>
T read_found(const Value& v, std::string_view key, std::string_view command) {
  T out{};
  try {
    read_value(v, out, ReadContext{Dupes::last_wins});
  } catch (const ReadError& e) {
    throw ArgumentError(argument_error_text(key, command, e.what()));
  }
  return out;
}

// Throws when the request carries a raw body instead of named arguments.
void refuse_raw(const Request& request, std::string_view key);

}  // namespace detail

// A required argument: missing is an error.
template <class T>
T required_arg(const Value& args, std::string_view key, std::string_view command) {
  const Value* v = args.find(key);
  if (v == nullptr) {
    throw ArgumentError(argument_error_text(key, command, missing_key_reason(command, key)));
  }
  return detail::read_found<T>(*v, key, command);
}

// An optional argument: missing or null reads as none.
template <class T>
std::optional<T> optional_arg(const Value& args, std::string_view key, std::string_view command) {
  const Value* v = args.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return detail::read_found<T>(*v, key, command);
}

// One named argument of the request.
template <class T>
void read_arg(const Request& request, std::string_view key, T& out) {
  detail::refuse_raw(request, key);
  out = required_arg<T>(request.args, key, request.name);
}

template <class T>
void read_arg(const Request& request, std::string_view key, std::optional<T>& out) {
  detail::refuse_raw(request, key);
  out = optional_arg<T>(request.args, key, request.name);
}

// All arguments of a command, in the record's declared order.
template <class T>
T read_args(const Request& request) {
  T out{};
  T::fields(out, [&](std::string_view key, auto& field, Field = Field::plain) {
    read_arg(request, key, field);
  });
  return out;
}

// The arguments of a command that takes none: any body is accepted.
struct NoArgs {
  template <class Self, class F>
  static void fields(Self&, F&&) {}
};

// The raw body of a bytes command; a JSON body is refused with `refusal`
// ("expected raw data" or "expected raw audio") as the whole text.
std::string& raw_body(Request& request, std::string_view refusal);

// ---- compact descriptions -------------------------------------------------

// Reads one argument (or checks the body's form) and drops it.
using ArgCheck = void (*)(const Request& request, std::string_view key);

struct ArgSpec {
  std::string_view key;
  ArgCheck check = nullptr;
};

template <class T>
void check_arg(const Request& request, std::string_view key) {
  T value{};
  read_arg(request, key, value);
}

// Body checks of raw-body commands; the key is not used.
void check_raw_audio(const Request& request, std::string_view key);
void check_raw_data(const Request& request, std::string_view key);

// Runs the checks in order, stopping at the first entry without one.
void check_args(const Request& request, std::span<const ArgSpec> specs);

// ---- binding --------------------------------------------------------------

// Binds a command whose arguments are the record Args: they are read first,
// then `run(args)` answers.
template <class Args, class F>
void bind_command(CommandRegistry& registry, std::string_view name, F run) {
  registry.bind(name, [run = std::move(run)](Request& request) -> Answer {
    return run(read_args<Args>(request));
  });
}

}  // namespace vade::json
