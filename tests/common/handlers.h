// Keeps the handlers a subsystem binds, to call them without the program.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "json/command.h"
#include "json/value.h"

namespace vade::testing {

class Handlers final : public json::CommandRegistry {
 public:
  void bind(std::string_view name, json::Handler handler) override {
    handlers_.emplace(std::string(name), std::move(handler));
  }
  json::Answer call(const std::string& name, json::Value args) {
    json::Request request{name, false, std::move(args), {}};
    return handlers_.at(name)(request);
  }
  // A raw body, as the page sends bytes.
  json::Answer raw(const std::string& name, std::string bytes) {
    json::Request request{name, true, {}, std::move(bytes)};
    return handlers_.at(name)(request);
  }

 private:
  std::map<std::string, json::Handler> handlers_;
};

}  // namespace vade::testing
