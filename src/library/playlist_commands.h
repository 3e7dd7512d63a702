// The page's commands on saved playlists: list, save, open, delete, and
// export to or import from a file the user picked (in the shell's dialog).
//
// Saved playlists live only as files in the data folder's "playlists"
// folder; every command reads that folder or the files afresh and keeps no
// state. Lock rules: file, library and dialog work is done first, without
// any lock; then save, open and import take the AutoDJ lock once, through
// QueueContext::autodj.with_queue, only to change the queue and copy it.
// The AutoDJ lock is never held during a dialog or while a playlist file
// is read or written (queue.json alone is written under it, as every queue
// change does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/command.h"
#include "library/queue_commands.h"

namespace vade::library {

inline constexpr std::string_view kNeverSavedText = "This playlist was never saved.";
inline constexpr std::string_view kNoneFoundText =
    "None of the songs in that playlist were found on this PC.";
inline constexpr std::string_view kImportedName = "Imported";

// The arguments of queue_set, playlist_save and playlist_export.
struct NamePathsArgs {
  std::string name;
  std::vector<std::string> paths;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("paths", self.paths);
  }
};

// One saved playlist as playlists_list answers it.
struct PlaylistSummary {
  std::string name;         // the file name without ".m3u8"
  std::uint64_t count = 0;  // song lines
  double duration = 0.0;    // the positive #EXTINF seconds added up

  bool operator==(const PlaylistSummary&) const = default;

  static constexpr std::string_view json_name = "PlaylistSummary";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("count", self.count);
    f("duration", self.duration);
  }
};

// The summary of a playlist file's text: a line starting "#EXTINF:" adds
// its seconds when they read as a number above 0; any other line that is
// not blank and does not start with "#" is one song.
PlaylistSummary summarize_playlist(std::string name, std::string_view text);

// The ".m3u8" files of the playlists folder (exactly that extension, in
// lower case), sorted by their Unicode-lower-cased names, byte by byte, the
// folder's order kept among equals. A file that cannot be read or is not
// UTF-8 lists with count 0 and duration 0; a missing folder lists nothing.
std::vector<PlaylistSummary> list_playlists(const std::filesystem::path& data_dir);

// Deletes the saved playlist of that (cleaned) name; the error is the
// sentence for the user.
std::optional<std::string> delete_playlist(const std::filesystem::path& data_dir,
                                           std::string_view name);

// The commands' work after their dialogs, each giving the page's answer.
//
// Writes the songs as the saved playlist of the cleaned name, then makes
// that name and those songs the queue's (its current song kept): null.
json::Answer save_playlist(const QueueContext& context, std::string_view name,
                           const std::vector<std::string>& paths);
// Loads a saved playlist into the queue as a new list named `name` as
// given: the queue's snapshot.
json::Answer open_playlist(const QueueContext& context, const std::string& name);
// Writes the songs to the chosen file: the file's path.
json::Answer export_playlist(const QueueContext& context, const std::vector<std::string>& paths,
                             const std::filesystem::path& target);
// Loads the links and existing files of a chosen M3U, M3U8 or PLS file
// into the queue as a new list named after the file: the snapshot.
json::Answer import_playlist(const QueueContext& context, const std::filesystem::path& file);

// Binds playlists_list, playlist_save, playlist_open and playlist_delete;
// the export and import, which begin with a dialog, are the shell's.
void register_playlist_commands(json::CommandRegistry& registry,
                                std::shared_ptr<const QueueContext> context);

}  // namespace vade::library
