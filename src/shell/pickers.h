// The commands that begin with a native dialog: the song and sound pickers
// (pick_songs answers songs for the picked files, or for the audio files
// found in a picked folder, without adding them to the library; pick_sound
// answers the one sound file or folder a scheduler source plays from), the
// library's adds (library_add_files, library_add_folder) and the playlist
// file's export and import. After the dialog each does the library's own
// work for the chosen paths.
//
// No lock is held during a dialog; the library's and the queue's own lock
// rules hold for the work after it. The dialogs block, so every one of
// these runs on a worker, never on the event-loop thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/command.h"
#include "library/library_commands.h"
#include "library/queue_commands.h"
#include "platform/dialogs.h"

namespace vade::shell {

// The arguments of a picker that takes a file or, with "folder", a folder.
struct FolderFlagArgs {
  bool folder = false;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("folder", self.folder);
  }
};

// The eight audio extensions under the given filter name.
platform::FileFilter audio_filter(std::string name);

// The song dialog: the picked files in the dialog's order, or the audio
// files below the picked folder in the walk's order; none when cancelled.
std::optional<std::vector<std::filesystem::path>> pick_songs_task(bool folder);

// The sound dialog: one file, or a folder returned as itself (not walked);
// none when cancelled.
std::optional<std::filesystem::path> pick_sound_task(bool folder);

// Binds pick_songs, pick_sound, library_add_files, library_add_folder,
// playlist_export and playlist_import. Before the setup (an empty data
// folder, or a queue context that is not ready) they answer "Not
// available yet.", as the library's other commands do; pick_sound needs
// neither.
void register_dialog_commands(json::CommandRegistry& registry, library::LibraryContext library,
                              library::QueueContext queue);

}  // namespace vade::shell
