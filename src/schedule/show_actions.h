// The scheduler's actions on the program: the AutoDJ queue around shows,
// relay shows, inserts, station-ID breaks, and going on air or off.
//
// Lock rules: each operation takes one lock at a time and lets it go
// before the next (the Mixer's AutoDJ part, its station-break part, the
// engine slot); set_autodj_enabled is called only with no AutoDJ lock
// held. Files are opened and playlists read before any lock is taken.
// Called on the scheduler thread, which holds the runner lock throughout.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mixer/mixer.h"
#include "broadcast/engine_commands.h"
#include "library/song_paths.h"
#include "schedule/runner.h"

namespace vade::schedule {

struct ShowActionsContext {
  std::shared_ptr<audio::Mixer> mixer;
  std::filesystem::path data_dir;
  library::SongTagReader read_tags = nullptr;
  // The engine slot and the input-capture hooks, as the engine commands
  // use them; going on air and off shares their one-at-a-time rule.
  broadcast::BroadcastContext broadcast;
};

class ShowActions final : public SchedulerActions {
 public:
  explicit ShowActions(ShowActionsContext context);

  std::vector<library::Song> load_show_playlist(const std::string& name) override;
  SavedQueue save_show_base() override;
  void set_show_queue(std::string name, std::vector<library::Song> songs, bool shuffle,
                      bool now) override;
  void switch_autodj(bool on) override;
  void start_relay_show(const std::string& link, const std::string& name, bool now) override;
  void stop_relay_show() override;
  bool queue_station_insert(std::string path, bool now) override;
  std::optional<std::string> start_station_break(const std::string& path) override;
  std::optional<std::string> go_vade_from_settings() override;
  void stop_broadcast() override;

 private:
  ShowActionsContext context_;
};

}  // namespace vade::schedule
