// The page's commands on the AutoDJ queue (queue_get, queue_set,
// queue_play, autodj_set) and on saved playlists (playlists_list,
// playlist_save, playlist_open, playlist_delete, playlist_export,
// playlist_import).
//
// The queue lives in the audio engine's AutoDJ state; these commands reach
// it only through AutoDjAccess, which the program fills from the mixer.
// Lock rules: file, library and dialog work happens before `with_queue` is
// called; the function given to `with_queue` runs with the AutoDJ lock held
// and must only change or copy the queue.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

#include "json/command.h"
#include "library/queue.h"
#include "library/song_paths.h"

namespace vade::library {

struct AutoDjAccess {
  // Runs `change` on the queue under the AutoDJ lock.
  std::function<void(const std::function<void(Queue&)>& change)> with_queue;
  // queue_play's change: the position plays now (the AutoDJ decides).
  std::function<void(std::size_t position)> play;
  // Switches the AutoDJ on or off (takes the lock itself).
  std::function<void(bool on)> set_enabled;
};

// An empty data folder or an AutoDjAccess without `with_queue` stands for
// the program before its setup: the commands read their arguments, then
// answer "Not available yet.".
struct QueueContext {
  std::filesystem::path data_dir;
  AutoDjAccess autodj;
  SongTagReader read_tags = names_only_tags;
};

// Whether the setup has finished: a data folder and a way to the queue.
bool queue_context_ready(const QueueContext& context);

// Runs `change` on the queue under the AutoDJ lock and answers the queue's
// snapshot taken in the same hold.
json::Answer change_and_snapshot(const QueueContext& context,
                                 const std::function<void(Queue&)>& change);

// Binds the queue and playlist commands.
void register_queue_commands(json::CommandRegistry& registry, QueueContext context);

}  // namespace vade::library
