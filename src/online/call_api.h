// The call-in line's command: call_api carries every request of the
// Callers view to the maker's call-in service under this studio's line.
//
// The request is a copy of the page's body when it is an object (else an
// empty object) with "a" set to the action and "s" and "key" to the call-in
// name and the line's secret from settings.json, read afresh for every call
// (defaults, so empty texts, when the file is missing or bad); the page's
// own keys of those names are replaced. The action is not checked: the
// service knows its actions. The page never sees the key.
//
// Thread rules: no state and no lock; each call reads the settings file
// and runs its own exchange on the caller's worker.
#pragma once

#include <filesystem>
#include <string>

#include "json/command.h"
#include "json/value.h"

namespace vade::online {

json::Value call_request(const std::string& action, const json::Value& body,
                         const std::string& slug, const std::string& key);

void register_call_api_command(json::CommandRegistry& registry, std::filesystem::path data_dir);

}  // namespace vade::online
