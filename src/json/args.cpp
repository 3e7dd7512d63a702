/*
 * Builds the sentences for refused command arguments and holds the non-template request checks.
 * refuse_raw keeps named arguments off a raw body, raw_body gives a bytes command its body, and
 * the raw checks with check_args serve compact ArgSpec lists.
 */
#include "json/args.h"

namespace vade::json {

std::string argument_error_text(std::string_view arg, std::string_view command,
                                std::string_view reason) {
  std::string out = "invalid args `";
  out += arg;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out += command;
  out += " missing required key ";
  out += key;
  return out;
}

namespace detail {

void refuse_raw(const Request& request, std::string_view key) {
  if (!request.raw) return;
  std::string reason = "command ";
  reason += request.name;
  reason += " expected a value for key ";
  reason += key;
  reason += " but the IPC call used a bytes payload";
  throw ArgumentError(argument_error_text(key, request.name, reason));
}

}  // namespace detail

// The refusal is thrown as the whole text, not wrapped by argument_error_text. The returned
// reference lives as long as the request.
std::string& raw_body(Request& request, std::string_view refusal) {
  if (!request.raw) throw ArgumentError(std::string(refusal));
  return request.bytes;
}

void check_raw_audio(const Request& request, std::string_view) {
  if (!request.raw) throw ArgumentError("expected raw audio");
}

void check_raw_data(const Request& request, std::string_view) {
  if (!request.raw) throw ArgumentError("expected raw data");
}

void check_args(const Request& request, std::span<const ArgSpec> specs) {
  // A null check marks the end of the list, so entries after it never run. Each check throws at
  // its first refusal.
  for (const ArgSpec& spec : specs) {
    if (spec.check == nullptr) return;
    spec.check(request, spec.key);
  }
}

}  // namespace vade::json
