// The song and sound pickers: audio files chosen from the computer without
// adding them to the library. pick_songs answers songs for the picked files
// (or for the audio files found in a picked folder); pick_sound answers the
// one sound file or folder a scheduler source plays from.
//
// Neither picker changes library.json or any other state, and no lock is
// taken: the library is only read, once per pick. The dialogs block, so
// everything here runs on a worker, never on the event-loop thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/song.h"
#include "library/song_paths.h"
#include "platform/dialogs.h"

namespace vade::library {

// The most songs one pick_songs answers; the rest are dropped silently.
inline constexpr std::size_t kMostPickedSongs = 5000;

// The eight audio extensions under the given filter name.
platform::FileFilter audio_filter(std::string name);

// The song dialog: the picked files in the dialog's order, or the audio
// files below the picked folder in the walk's order; none when cancelled.
std::optional<std::vector<std::filesystem::path>> pick_songs_task(bool folder);

// The songs of the first kMostPickedSongs paths, in order, duplicates kept:
// the library's stored song where it has the path, else the file's own.
std::vector<Song> songs_for_picked(const std::filesystem::path& data_dir,
                                   const std::vector<std::filesystem::path>& paths,
                                   SongTagReader read_tags);

// The sound dialog: one file, or a folder returned as itself (not walked);
// none when cancelled.
std::optional<std::filesystem::path> pick_sound_task(bool folder);

}  // namespace vade::library
