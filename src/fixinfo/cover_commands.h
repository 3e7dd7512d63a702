// The page's cover command: cover_for (path, artist, title) answers the
// song's cover as a data URL, or null; it has no failure of its own.
//
// The handler blocks on file reads and the network; bind it as a command
// that runs on a worker. No state between calls; no lock.
#pragma once

#include <string>

#include "json/command.h"
#include "library/song_paths.h"

namespace vade::fixinfo {

// What the cover command needs from the program around it.
struct CoverContext {
  // Names the application's cache folder, resolved at each call.
  std::string identifier;
  // Reads a file's embedded picture; the shell hands in the track opener's.
  library::SongTagReader read_tags = library::names_only_tags;
};

void register_cover_commands(json::CommandRegistry& registry, CoverContext context);

}  // namespace vade::fixinfo
