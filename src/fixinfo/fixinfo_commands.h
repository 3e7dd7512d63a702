// The page's fix-info commands: fixinfo_lookup (fix_lookup.h).
//
// No state lives between calls. The lookup runs on the worker that runs
// the command and blocks it for as long as the slowest music service.
#pragma once

#include <filesystem>

#include "json/command.h"
#include "library/song_paths.h"

namespace vade::fixinfo {

// What the fix-info commands need from the program around them. An empty
// data folder stands for the program before its setup: the commands read
// their arguments, then answer "Not available yet.".
struct FixinfoContext {
  std::filesystem::path data_dir;
  // Reads a song's tags when the library does not list it; the shell hands
  // in the track opener's.
  library::SongTagReader read_tags = library::names_only_tags;
};

void register_fixinfo_commands(json::CommandRegistry& registry, FixinfoContext context);

}  // namespace vade::fixinfo
