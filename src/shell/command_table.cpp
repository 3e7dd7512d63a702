/*
 * Builds the program's one command table from the kRows list and lets the subsystems fill in its
 * handlers. The CommandTable constructor turns each Row into a CommandEntry. A built row gets an
 * empty handler, waiting for a later bind. A not-built row gets a handler that checks its
 * arguments and answers not available. register_commands then passes the table to each subsystem's
 * register function in a fixed order, building each context from the AppState when there is one.
 * It stops the program if any entry is still without a handler; after that the table is only read
 * by find and the free lookup functions.
 */
#include "shell/command_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/autodj/autodj.h"
#include "audio/commands.h"
#include "broadcast/archive_commands.h"
#include "broadcast/stream/stream_titles.h"
#include "broadcast/engine_commands.h"
#include "broadcast/relay_commands.h"
#include "broadcast/stream/station_lookup.h"
#include "fixinfo/cover_commands.h"
#include "fixinfo/fix_apply_commands.h"
#include "fixinfo/fixinfo_commands.h"
#include "fixinfo/song_info_commands.h"
#include "json/args.h"
#include "json/value.h"
#include "library/library_commands.h"
#include "library/queue_commands.h"
#include "library/song.h"
#include "online/call_api.h"
#include "online/call_audio.h"
#include "online/online_commands.h"
#include "online/remote.h"
#include "platform/event_loop.h"
#include "platform/fatal.h"
#include "schedule/schedule_commands.h"
#include "settings/settings.h"
#include "shell/app_info.h"
#include "shell/broadcast_context.h"
#include "shell/fix_decks.h"
#include "shell/library_audio.h"
#include "shell/pickers.h"
#include "shell/shell_commands.h"
#include "shell/video_context.h"
#include "shell/video_pickers.h"
#include "update/update_commands.h"
#include "video/video_commands.h"

namespace vade::shell {

namespace {

// Where a command runs: S on the event-loop thread; A on the short side of
// the worker pool; L on its long side, for commands that may wait long on a
// dialog, a folder scan, the network, a download or a sound device.
struct Kind {
  CommandKind kind;
  // Only matters for async kinds: dispatch_entry runs a sync entry inline before it ever looks at
  // this flag.
  bool long_wait;
};
constexpr Kind S{CommandKind::sync, false};
constexpr Kind A{CommandKind::async, false};
constexpr Kind L{CommandKind::async, true};

// The most arguments a not-built command reads.
constexpr std::size_t kMostArgs = 4;

struct Row {
  // Points into a string literal, so the views copied into entries_ and used as index_ keys stay
  // valid for the whole run.
  std::string_view name;
  Kind kind;
  // True when a subsystem binds the handler later; false gives the entry a ready-made handler,
  // which makes try_bind refuse the name.
  bool built = false;
  // Not built: its arguments in the page's order, ended by an empty check.
  std::array<json::ArgSpec, kMostArgs> args{};
};

constexpr Row built(std::string_view name, Kind kind) { return Row{name, kind, true, {}}; }

constexpr Row not_yet(std::string_view name, Kind kind,
                      std::initializer_list<json::ArgSpec> args = {}) {
  Row row{name, kind, false, {}};
  // Reached during constant evaluation, this throw makes the kRows initializer fail to compile, so
  // a row with more than four specs never builds.
  if (args.size() > kMostArgs) throw "too many arguments for a not-built command";
  // Slots past the given specs keep their default value, which is the empty check that ends the
  // list.
  std::copy(args.begin(), args.end(), row.args.begin());
  return row;
}

// Argument kinds of the not-built commands.
constexpr json::ArgCheck text = json::check_arg<std::string>;
// A record whose reader arrives with its subsystem, read whole for now.
constexpr json::ArgCheck any = json::check_arg<json::Value>;

// std::to_array deduces the count from the list; the static_assert below pins that count, so
// adding or removing a row means changing the number too.
constexpr auto kRows = std::to_array<Row>({
    // Shell.
    built("get_status", S),
    built("get_settings", S),
    built("save_settings", S),
    built("set_gain", S),
    built("set_input_channels", S),
    built("set_speakers", S),
    built("list_devices", S),
    built("list_speakers", S),
    built("default_archive_folder", S),
    // Audio engine.
    built("deck_load", A),
    built("deck_cmd", S),
    built("deck_set", S),
    built("mixer_set", S),
    built("mixer_status", S),
    built("deck_waveform", A),
    built("master_eq_get", S),
    built("master_eq_set", S),
    built("comp_get", S),
    built("comp_set", S),
    built("jingles_get", S),
    built("jingles_save", S),
    built("jingle_play", A),
    built("jingle_stop", S),
    built("eq_presets_get", S),
    built("eq_presets_save", S),
    // Music library.
    built("library_get", A),
    built("library_add_folder", L),
    built("library_add_files", L),
    built("library_remove_folder", L),
    built("library_scan", L),
    built("missing_songs", L),
    built("library_remove_missing", L),
    built("pick_songs", L),
    built("queue_get", S),
    built("queue_set", A),
    built("queue_play", S),
    built("autodj_set", S),
    built("playlists_list", S),
    built("playlist_save", A),
    built("playlist_open", A),
    built("playlist_delete", S),
    built("playlist_export", L),
    built("playlist_import", L),
    // Broadcast.
    built("start_engine", L),
    built("stop_engine", L),
    built("send_title", L),
    built("archive_info", A),
    built("pick_archive_folder", L),
    built("list_archives", A),
    built("open_archive_folder", S),
    built("archive_play", S),
    built("set_keep", S),
    built("relay_test", L),
    built("relay_listen", L),
    built("relay_listen_stop", S),
    built("stream_lookup", L),
    built("tv_lookup", L),
    // Scheduler.
    built("schedule_get", S),
    built("schedule_save", S),
    built("schedule_status", S),
    built("pick_sound", L),
    built("station_break_stop", S),
    // Song information.
    built("cover_for", L),
    built("fixinfo_lookup", L),
    built("fixinfo_apply", L),
    built("fixinfo_undo", A),
    built("zmi_search", L),
    built("open_zmi", S),
    built("itunes_search", L),
    built("album_details", L),
    built("open_album_page", S),
    // Video studio.
    built("video_start", L),
    built("video_stop", L),
    built("video_packet", S),
    built("video_packets", S),
    built("video_audio_pull", S),
    built("video_status", S),
    built("video_pick_logo", L),
    built("vlist_pick", L),
    built("vlist_allow", S),
    built("video_sound_in", S),
    built("video_sound_set", S),
    built("video_aac_encode", A),
    built("webpage_open", A),
    built("webpage_close", A),
    built("webpage_reload", A),
    built("webpage_frame", A),
    built("webpage_click", A),
    built("webpage_scroll", A),
    built("webpage_play", A),
    // Online services and updater.
    built("app_version", S),
    built("check_update", L),
    built("install_update", L),
    built("update_progress", S),
    built("call_api", L),
    built("remote_api", L),
    built("call_audio_in", S),
    built("call_audio_out", S),
    built("call_set", S),
    built("save_png", L),
    built("open_site", S),
    built("weather", L),
    built("open_watch", S),
    built("show_in_folder", S),
});

static_assert(kRows.size() == 104);

// find refuses names shorter than kShortest or longer than kLongest before hashing. These must
// stay the shortest and longest names in kRows (weather has 7 characters, library_remove_missing
// has 22), or a real command would go unfound.
constexpr std::size_t kShortest = 7;
constexpr std::size_t kLongest = 22;

Handler not_built_handler(const Row& row) {
  // The lambda holds its own copy of the spec array, so it does not depend on the Row it came
  // from.
  return [args = row.args](Request& request) {
    json::check_args(request, args);
    return json::not_available_yet();
  };
}

// A library duration this close to the measured one is left alone, so
// rounding differences do not rewrite the file.
constexpr double kDurationSlack = 0.5;

// The library keeps a file's measured length; a failed save only loses that.
void store_library_duration(const std::filesystem::path& data_dir, const std::string& path,
                            double duration) {
  (void)library::update_library(data_dir, [&](library::Library& lib) {
    // Matches on the exact path string; only the first song with that path is looked at.
    auto song = std::find_if(lib.songs.begin(), lib.songs.end(),
                             [&](const library::Song& s) { return s.path == path; });
    // The lambda's result says whether it changed the song: false for a path not in the library or
    // for a duration already close enough.
    if (song == lib.songs.end()) return false;
    // Example: a stored 180.2 s and a measured 180.6 s differ by 0.4, within the 0.5 s slack, so
    // nothing changes; a measured 181.0 s differs by 0.8 and replaces it. A song with no stored
    // duration always takes the new value.
    if (song->duration && std::fabs(*song->duration - duration) <= kDurationSlack) return false;
    song->duration = duration;
    return true;
  });
}

}  // namespace

CommandTable::CommandTable() {
  entries_.reserve(kRows.size());
  index_.reserve(kRows.size());
  for (const Row& row : kRows) {
    // The index is taken before push_back, so it is the new entry's position; emplace leaves an
    // existing key alone, so a repeated name would resolve to its first row.
    index_.emplace(row.name, entries_.size());
    // Built rows start with an empty Handler, which is what lets try_bind fill them and unbound
    // list them.
    entries_.push_back(
        CommandEntry{row.name, row.kind.kind, row.built ? Handler{} : not_built_handler(row),
                     row.kind.long_wait});
  }
}

// Checks in this order: the name must be in the index; the entry must not yet have a handler
// (bound earlier, or a not-built row); the new handler must not be empty. Only then is it stored,
// and std::nullopt means it was bound.
std::optional<std::string> CommandTable::try_bind(std::string_view name, Handler handler) {
  auto it = index_.find(name);
  if (it == index_.end()) return "command " + std::string(name) + " is not in the table";
  CommandEntry& entry = entries_[it->second];
  if (entry.handler) return "command " + std::string(name) + " already has a handler";
  if (!handler) return "command " + std::string(name) + " bound to no handler";
  entry.handler = std::move(handler);
  return std::nullopt;
}

void CommandTable::bind(std::string_view name, Handler handler) {
  // The handler is moved into try_bind whether or not binding succeeds; any refusal stops the
  // program with try_bind's text.
  if (auto error = try_bind(name, std::move(handler))) platform::fatal_stop(*error);
}

std::vector<std::string_view> CommandTable::unbound() const {
  std::vector<std::string_view> out;
  for (const CommandEntry& e : entries_) {
    // Only entries with an empty handler count, so not-built rows never appear here.
    if (!e.handler) out.push_back(e.name);
  }
  return out;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  auto it = index_.find(name);
  // The pointer stays valid because entries_ is never resized after construction and the table is
  // never destroyed.
  return it == index_.end() ? nullptr : &entries_[it->second];
}

CommandTable& program_commands() {
  // Allocated on the first call and never deleted; C++ makes the initialisation of a
  // function-local static thread-safe.
  static CommandTable* table = new CommandTable;
  return *table;
}

std::span<const CommandEntry> command_table() { return program_commands().entries(); }

const CommandEntry* find_command(std::string_view name) { return program_commands().find(name); }

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

void register_commands(CommandTable& table, AppState* state, broadcast::ArchiveContext archive) {
  register_shell_commands(table);

  audio::AudioContext audio;
  if (state != nullptr) {
    audio.mixer = state->mixer;
    audio.data_dir = state->data_dir;
    // Captures the data folder by value, so the hook does not reach back into the state when a
    // measured length is reported.
    audio.store_duration = [data_dir = state->data_dir](const std::string& path, double seconds) {
      store_library_duration(data_dir, path, seconds);
    };
  }
  audio::register_audio_commands(table, std::move(audio));
  broadcast::register_title_commands(
      table, state != nullptr ? state->data_dir : std::filesystem::path{},
      state != nullptr ? &state->engine : nullptr);

  // The hooks run on the engine command's own worker, which waits for them.
  broadcast::register_engine_commands(
      table, state != nullptr ? broadcast_context(*state) : broadcast::BroadcastContext{});
  // The asset route is one for the whole page: the video list's files are
  // admitted through the same hook as the archive's recordings.
  AdmitVideoFile admit_video;
  // Copies admit_asset before archive is moved into register_archive_commands below; after that
  // move its contents can no longer be relied on.
  if (archive.admit_asset) {
    admit_video = [admit = archive.admit_asset](const std::filesystem::path& file) {
      admit(file);
    };
  }
  broadcast::register_archive_commands(table, std::move(archive));
  broadcast::register_relay_commands(table, state != nullptr ? state->mixer : nullptr);
  broadcast::register_lookup_commands(table);

  const library::LibraryContext library{
      state != nullptr ? state->data_dir : std::filesystem::path{}, &read_song_tags};
  library::register_library_commands(table, library);

  library::QueueContext queue;
  // The queue hooks need a mixer; without one the queue context stays default.
  if (state != nullptr && state->mixer) {
    queue.data_dir = state->data_dir;
    queue.read_tags = &read_song_tags;
    queue.autodj.with_queue = [mixer = state->mixer](
                                  const std::function<void(library::Queue&)>& change) {
      // change runs for its whole call while the lock taken from mixer->autodj is held.
      auto autodj = mixer->autodj.lock();
      change(autodj->queue);
    };
    queue.autodj.play = [mixer = state->mixer](std::size_t position) {
      audio::play_queue_position(*mixer, position);
    };
    queue.autodj.set_enabled = [mixer = state->mixer](bool on) {
      audio::set_autodj_enabled(*mixer, on);
    };
  }
  // Uses queue before the next line moves it away, so these two calls must keep their order.
  register_dialog_commands(table, library, queue);
  library::register_queue_commands(table, std::move(queue));

  schedule::ScheduleCommandsContext schedule;
  if (state != nullptr) {
    schedule.schedule = &state->schedule;
    schedule.status = &state->runner_status;
    schedule.mixer = state->mixer;
    schedule.data_dir = state->data_dir;
  }
  schedule::register_schedule_commands(table, std::move(schedule));

  fixinfo::register_fixinfo_commands(
      table, {state != nullptr ? state->data_dir : std::filesystem::path{}, &read_song_tags});
  fixinfo::register_song_info_commands(table);
  fixinfo::register_cover_commands(table, {std::string(kIdentifier), &read_song_tags});
  fixinfo::register_fix_apply_commands(
      table, {state != nullptr ? state->data_dir : std::filesystem::path{}, std::string(kIdentifier),
              &read_song_tags, fix_decks(state != nullptr ? state->mixer : nullptr)});

  video::register_video_commands(table, state != nullptr ? video_context(*state) : video::VideoContext{});
  register_video_picker_commands(table, std::move(admit_video));
  online::register_call_audio_commands(
      table, online::CallAudioContext{state != nullptr ? state->mixer : nullptr});
  online::register_online_commands(table);
  online::register_remote_commands(
      table, state != nullptr ? state->data_dir : std::filesystem::path{});
  online::register_call_api_command(
      table, state != nullptr ? state->data_dir : std::filesystem::path{});

  update::UpdateContext update;
  update.version = std::string(kVersion);
  if (state != nullptr) {
    update.progress = state->update_progress;
    // The raw state pointer is captured, so the state must outlive the update commands; the hook
    // reports whether an engine is held at the moment it is called.
    update.engine_running = [state] { return state->engine.lock()->has_value(); };
  }
  update.end_program = platform::quit_event_loop;
  update::register_update_commands(table, std::move(update));

  // Runs after every register call; only the first name still without a handler, in table order,
  // goes into the stop message.
  const auto missing = table.unbound();
  if (!missing.empty()) {
    platform::fatal_stop("command " + std::string(missing.front()) + " has no handler");
  }
}

}  // namespace vade::shell
