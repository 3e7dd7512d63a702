// The page's commands on the music library: read it, add files or a folder
// (after the shell's dialogs), forget a folder, rescan, report gone song
// files and the drives they were on, and drop the gone songs.
//
// No state lives between calls: each command loads library.json afresh.
// Lock rules: a command that changes the library reads its copy and does
// the slow part (folder walk, tag reads, file checks) without the library
// lock; then, under library_lock, it reloads library.json and saves its
// result only when the file still holds what it started from. When another
// command saved meanwhile, the work is done again from the new copy (files
// already read cost nothing the second time); the last try runs wholly
// under the lock, so no change is ever lost. A library.json that exists but
// cannot be read is never saved over. Every command runs on a worker (a
// big library takes a while to read); the dialogs are the shell's, and no
// lock is held during one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/command.h"
#include "library/song.h"
#include "library/song_paths.h"

namespace vade::library {

// What the library's commands need from the program around them. An empty
// data folder stands for the program before its setup: the commands read
// their arguments, then answer "Not available yet.".
struct LibraryContext {
  std::filesystem::path data_dir;
  // Opens new and changed files; the shell hands in the track opener's.
  SongTagReader read_tags = names_only_tags;
};

// The answer of missing_songs.
struct MissingReport {
  std::vector<std::string> missing;  // gone paths, in the order given, repeats kept
  std::vector<std::string> drives;   // drives whose root is gone, each once

  bool operator==(const MissingReport&) const = default;

  static constexpr std::string_view json_name = "MissingReport";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("missing", self.missing);
    f("drives", self.drives);
  }
};

// The removable-media folder a path lies in: "/media/<user>/<name>",
// "/run/media/<user>/<name>" or "/mnt/<name>", as written; none elsewhere
// (and for a path that is that folder itself).
std::optional<std::string> drive_of(std::string_view path);

// Whether a drive's folder is not a mount point now: missing, unreadable,
// or on the same device as its parent.
bool drive_root_gone(const std::string& drive);

// Relay links are never listed. A path on a drive whose root is gone is
// missing without being looked at; every root is examined once per call.
// Any other path is present when it names something that is not a folder
// (links followed).
MissingReport find_missing(const std::vector<std::string>& paths);

// The changing commands, after their dialogs. Each gives the saved library,
// or the save's error text (or the refusal over an unreadable file) with
// library.json left as it was.
//
// Appends the texts not yet in `files` (exact bytes), then rebuilds.
LibraryUpdate add_library_files(const LibraryContext& context,
                                const std::vector<std::string>& files);
// Appends the folder unless `folders` holds exactly that text, then rebuilds.
LibraryUpdate add_library_folder(const LibraryContext& context, const std::string& folder);
// Drops every entry equal to `folder`, then rebuilds, removed or not.
LibraryUpdate remove_library_folder(const LibraryContext& context, const std::string& folder);
LibraryUpdate scan_library(const LibraryContext& context);
// Drops the songs find_missing reports, the files that are gone or folders,
// and the folders that are gone; no rebuild, `fixed` kept.
LibraryUpdate remove_missing_songs(const std::filesystem::path& data_dir);

// The most songs one pick_songs answers; the rest are dropped silently.
inline constexpr std::size_t kMostPickedSongs = 5000;

// The songs of the first kMostPickedSongs paths, in order, duplicates kept:
// the library's stored song where it has the path, else the file's own.
std::vector<Song> songs_for_picked(const std::filesystem::path& data_dir,
                                   const std::vector<std::filesystem::path>& paths,
                                   SongTagReader read_tags);

// The page's answer for a change: the saved library, or the error text.
json::Answer library_answer(const LibraryUpdate& update);

// Binds the library commands that need no dialog.
void register_library_commands(json::CommandRegistry& registry, LibraryContext context);

}  // namespace vade::library
