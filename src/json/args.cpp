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

}  // namespace vade::json
