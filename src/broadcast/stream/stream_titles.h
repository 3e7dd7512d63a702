// Stream title updates: send_title puts "Artist - Title" on the listeners'
// players through the admin interface of every configured server (the main
// one, then each enabled extra output with a host), one HTTP/1.0 request
// over a fresh connection to each, strictly one after the other.
//
// The title sent is also kept as the running engine's title, so each of its
// outputs puts it on its server again after a reconnect; nothing else is
// stored between calls.
//
// Thread rules: the command runs on a worker and waits for the network there
// (each server at most 10 s to connect and 10 s to answer), holding no lock.
// Besides reading settings.json it takes the engine slot's lock only to copy
// the engine's title handle, lets it go, then takes the title's own lock to
// store the text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broadcast/engine/engine.h"
#include "json/command.h"
#include "settings/settings.h"

namespace vade::broadcast {

struct TitleTarget {
  std::string label;  // "Main", or the extra output's name
  settings::ServerSettings server;
};

// The main server always, whatever its host; then each enabled extra output
// whose host is not blank, with the main server's station details.
std::vector<TitleTarget> title_targets(const settings::Settings& s);

// The request line and headers for one server, ended by the empty line.
std::string title_request(std::string_view title, const settings::ServerSettings& server);

// Nothing when the server took the title, else the failure text (prefixed
// with the target's label and ": " when `label_prefix`).
std::optional<std::string> update_title_on_server(std::string_view title, bool label_prefix,
                                                  const TitleTarget& target);

// Every target in order; nothing when all took the title, else the failure
// texts joined with " · ".
std::optional<std::string> send_title_task(std::string_view title,
                                           const std::vector<TitleTarget>& targets,
                                           bool label_prefix);

// Binds send_title. Without a data folder (before setup) the command reads
// its argument and answers "Not available yet.". With `engine`, the title is
// stored as the running engine's title before it is sent.
void register_title_commands(json::CommandRegistry& registry, std::filesystem::path data_dir,
                             EngineSlot* engine = nullptr);

}  // namespace vade::broadcast
