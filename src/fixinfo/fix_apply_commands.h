// The page's commands that make a fix permanent and take it back:
// fixinfo_apply (path, fix, writeFile) answers {"song", "note"};
// fixinfo_undo (path) answers the song read again from the file.
//
// The handlers block on the network and on files (fix_apply.h); bind them
// as commands that run on a worker. No state lives between calls.
//
// Lock rules: the deck hooks are called one at a time, before the blocking
// work (is the file playing?) and after it (show the new names), never
// while the file or the library is written.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "json/command.h"
#include "library/song_paths.h"

namespace vade::fixinfo {

// The two decks, as the fix commands see them; the shell implements these
// over the mixer. Each hook takes and releases the decks' own locks.
struct FixDecks {
  // Whether deck 0 or deck 1 has the file loaded and is playing it (the
  // path compared byte for byte).
  std::function<bool(const std::string& path)> playing;
  // Shows new names for the track on every deck that has the path loaded,
  // playing or not; the loaded sound is not touched.
  std::function<void(const std::string& path, const std::string& title,
                     const std::string& artist, const std::string& album)>
      rename;
};

// What the fix commands need from the program around them. An empty data
// folder stands for the program before its setup: the commands read their
// arguments, then answer "Not available yet.".
struct FixApplyContext {
  std::filesystem::path data_dir;
  // Names the application's cache folder, whose "covers" folder holds the
  // fixes' pictures; resolved at each call.
  std::string identifier;
  // Reads a song's tags; the shell hands in the track opener's.
  library::SongTagReader read_tags = library::names_only_tags;
  // Unset hooks: nothing plays and no deck is renamed.
  FixDecks decks;
};

void register_fix_apply_commands(json::CommandRegistry& registry, FixApplyContext context);

}  // namespace vade::fixinfo
