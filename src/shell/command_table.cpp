// The page's 103 commands: name, kind and handler, in the page's order.
#include <array>
#include <string_view>
#include <unordered_map>

#include "shell/dispatcher.h"
#include "shell/pending_commands.h"

namespace vade::shell {

namespace {

constexpr CommandKind S = CommandKind::sync;
constexpr CommandKind A = CommandKind::async;

constexpr std::array kTable = std::to_array<CommandEntry>({
    // Shell.
    {"get_status", S, pending::get_status},
    {"get_settings", S, pending::get_settings},
    {"save_settings", S, pending::save_settings},
    {"set_gain", S, pending::set_gain},
    {"set_input_channels", S, pending::set_input_channels},
    {"set_speakers", S, pending::set_speakers},
    {"list_devices", S, pending::list_devices},
    {"list_speakers", S, pending::list_speakers},
    {"default_archive_folder", S, pending::default_archive_folder},
    // Audio engine.
    {"deck_load", A, pending::deck_load},
    {"deck_cmd", S, pending::deck_cmd},
    {"deck_set", S, pending::deck_set},
    {"mixer_set", S, pending::mixer_set},
    {"mixer_status", S, pending::mixer_status},
    {"deck_waveform", A, pending::deck_waveform},
    {"master_eq_get", S, pending::master_eq_get},
    {"master_eq_set", S, pending::master_eq_set},
    {"comp_get", S, pending::comp_get},
    {"comp_set", S, pending::comp_set},
    {"jingles_get", S, pending::jingles_get},
    {"jingles_save", S, pending::jingles_save},
    {"jingle_play", A, pending::jingle_play},
    {"jingle_stop", S, pending::jingle_stop},
    {"eq_presets_get", S, pending::eq_presets_get},
    {"eq_presets_save", S, pending::eq_presets_save},
    // Music library.
    {"library_get", S, pending::library_get},
    {"library_add_folder", A, pending::library_add_folder},
    {"library_add_files", A, pending::library_add_files},
    {"library_remove_folder", A, pending::library_remove_folder},
    {"library_scan", A, pending::library_scan},
    {"missing_songs", A, pending::missing_songs},
    {"library_remove_missing", A, pending::library_remove_missing},
    {"pick_songs", A, pending::pick_songs},
    {"queue_get", S, pending::queue_get},
    {"queue_set", A, pending::queue_set},
    {"queue_play", S, pending::queue_play},
    {"autodj_set", S, pending::autodj_set},
    {"playlists_list", S, pending::playlists_list},
    {"playlist_save", A, pending::playlist_save},
    {"playlist_open", A, pending::playlist_open},
    {"playlist_delete", S, pending::playlist_delete},
    {"playlist_export", A, pending::playlist_export},
    {"playlist_import", A, pending::playlist_import},
    // Broadcast.
    {"start_engine", A, pending::start_engine},
    {"stop_engine", A, pending::stop_engine},
    {"send_title", A, pending::send_title},
    {"archive_info", A, pending::archive_info},
    {"pick_archive_folder", A, pending::pick_archive_folder},
    {"list_archives", A, pending::list_archives},
    {"open_archive_folder", S, pending::open_archive_folder},
    {"archive_play", S, pending::archive_play},
    {"set_keep", S, pending::set_keep},
    {"relay_test", A, pending::relay_test},
    {"relay_listen", A, pending::relay_listen},
    {"relay_listen_stop", S, pending::relay_listen_stop},
    {"stream_lookup", A, pending::stream_lookup},
    {"tv_lookup", A, pending::tv_lookup},
    // Scheduler.
    {"schedule_get", S, pending::schedule_get},
    {"schedule_save", S, pending::schedule_save},
    {"schedule_status", S, pending::schedule_status},
    {"pick_sound", A, pending::pick_sound},
    {"station_break_stop", S, pending::station_break_stop},
    // Song information.
    {"cover_for", A, pending::cover_for},
    {"fixinfo_lookup", A, pending::fixinfo_lookup},
    {"fixinfo_apply", A, pending::fixinfo_apply},
    {"fixinfo_undo", A, pending::fixinfo_undo},
    {"zmi_search", A, pending::zmi_search},
    {"open_zmi", S, pending::open_zmi},
    {"itunes_search", A, pending::itunes_search},
    {"album_details", A, pending::album_details},
    {"open_album_page", S, pending::open_album_page},
    // Video studio.
    {"video_start", A, pending::video_start},
    {"video_stop", A, pending::video_stop},
    {"video_packet", S, pending::video_packet},
    {"video_packets", S, pending::video_packets},
    {"video_audio_pull", S, pending::video_audio_pull},
    {"video_status", S, pending::video_status},
    {"video_pick_logo", A, pending::video_pick_logo},
    {"vlist_pick", A, pending::vlist_pick},
    {"vlist_allow", S, pending::vlist_allow},
    {"video_sound_in", S, pending::video_sound_in},
    {"video_sound_set", S, pending::video_sound_set},
    {"webpage_open", A, pending::webpage_open},
    {"webpage_close", A, pending::webpage_close},
    {"webpage_reload", A, pending::webpage_reload},
    {"webpage_frame", A, pending::webpage_frame},
    {"webpage_click", A, pending::webpage_click},
    {"webpage_scroll", A, pending::webpage_scroll},
    {"webpage_play", A, pending::webpage_play},
    // Online services and updater.
    {"app_version", S, pending::app_version},
    {"check_update", A, pending::check_update},
    {"install_update", A, pending::install_update},
    {"update_progress", S, pending::update_progress},
    {"call_api", A, pending::call_api},
    {"remote_api", A, pending::remote_api},
    {"call_audio_in", S, pending::call_audio_in},
    {"call_audio_out", S, pending::call_audio_out},
    {"call_set", S, pending::call_set},
    {"save_png", A, pending::save_png},
    {"open_site", S, pending::open_site},
    {"weather", A, pending::weather},
    {"open_watch", S, pending::open_watch},
    {"show_in_folder", S, pending::show_in_folder},
});

static_assert(kTable.size() == 103);

constexpr std::size_t kShortest = 7;
constexpr std::size_t kLongest = 22;

using Index = std::unordered_map<std::string_view, const CommandEntry*>;

const Index& index() {
  // Never destroyed: the bridge's threads may look names up while the
  // process ends.
  static const Index* idx = [] {
    auto* map = new Index;
    map->reserve(kTable.size());
    for (const CommandEntry& e : kTable) map->emplace(e.name, &e);
    return map;
  }();
  return *idx;
}

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  auto it = index().find(name);
  return it == index().end() ? nullptr : it->second;
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

}  // namespace vade::shell
