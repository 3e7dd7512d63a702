// Handlers of the commands whose subsystems are not built yet. Each reads
// its arguments in the command's order, so argument errors are already the
// real ones, and then answers "Not available yet.". The groups follow the
// subsystems; each group moves out as its subsystem arrives.
#pragma once

#include "shell/dispatcher.h"

namespace vade::shell::pending {

// Shell.
Answer get_status(Request& r);
// Each handler here takes the raw Request. The same-named handlers in vade::shell take an AppState
// and typed arguments instead; the separate pending namespace keeps the two sets from clashing.
Answer get_settings(Request& r);
Answer save_settings(Request& r);
Answer set_gain(Request& r);
Answer set_input_channels(Request& r);
Answer set_speakers(Request& r);
Answer list_devices(Request& r);
Answer list_speakers(Request& r);
Answer default_archive_folder(Request& r);

// Audio engine.
Answer deck_load(Request& r);
// These have the same Answer(Request&) shape as the lambdas that shell_commands.cpp hands to
// registry.bind.
Answer deck_cmd(Request& r);
Answer deck_set(Request& r);
Answer mixer_set(Request& r);
Answer mixer_status(Request& r);
Answer deck_waveform(Request& r);
Answer master_eq_get(Request& r);
Answer master_eq_set(Request& r);
Answer comp_get(Request& r);
Answer comp_set(Request& r);
Answer jingles_get(Request& r);
Answer jingles_save(Request& r);
Answer jingle_play(Request& r);
Answer jingle_stop(Request& r);
Answer eq_presets_get(Request& r);
Answer eq_presets_save(Request& r);

// Music library.
Answer library_get(Request& r);
// library_add_folder, library_add_files, pick_songs, playlist_export and playlist_import also have
// dialog-based bindings in pickers.cpp. Those answer "Not available yet." until their library or
// queue context is ready.
Answer library_add_folder(Request& r);
Answer library_add_files(Request& r);
Answer library_remove_folder(Request& r);
Answer library_scan(Request& r);
Answer missing_songs(Request& r);
Answer library_remove_missing(Request& r);
Answer pick_songs(Request& r);
Answer queue_get(Request& r);
Answer queue_set(Request& r);
Answer queue_play(Request& r);
Answer autodj_set(Request& r);
Answer playlists_list(Request& r);
Answer playlist_save(Request& r);
Answer playlist_open(Request& r);
Answer playlist_delete(Request& r);
Answer playlist_export(Request& r);
Answer playlist_import(Request& r);

// Broadcast.
Answer start_engine(Request& r);
Answer stop_engine(Request& r);
Answer send_title(Request& r);
Answer archive_info(Request& r);
Answer pick_archive_folder(Request& r);
Answer list_archives(Request& r);
Answer open_archive_folder(Request& r);
Answer archive_play(Request& r);
Answer set_keep(Request& r);
Answer relay_test(Request& r);
Answer relay_listen(Request& r);
Answer relay_listen_stop(Request& r);
Answer stream_lookup(Request& r);
Answer tv_lookup(Request& r);

// Scheduler.
Answer schedule_get(Request& r);
Answer schedule_save(Request& r);
Answer schedule_status(Request& r);
Answer pick_sound(Request& r);
Answer station_break_stop(Request& r);

// Song information.
Answer cover_for(Request& r);
Answer fixinfo_lookup(Request& r);
Answer fixinfo_apply(Request& r);
Answer fixinfo_undo(Request& r);
Answer zmi_search(Request& r);
Answer open_zmi(Request& r);
Answer itunes_search(Request& r);
Answer album_details(Request& r);
Answer open_album_page(Request& r);

// Video studio.
Answer video_start(Request& r);
Answer video_stop(Request& r);
Answer video_packet(Request& r);
Answer video_packets(Request& r);
Answer video_audio_pull(Request& r);
Answer video_status(Request& r);
Answer video_pick_logo(Request& r);
Answer vlist_pick(Request& r);
Answer vlist_allow(Request& r);
Answer video_sound_in(Request& r);
Answer video_sound_set(Request& r);
Answer webpage_open(Request& r);
Answer webpage_close(Request& r);
Answer webpage_reload(Request& r);
Answer webpage_frame(Request& r);
Answer webpage_click(Request& r);
Answer webpage_scroll(Request& r);
Answer webpage_play(Request& r);

// Online services and updater.
Answer app_version(Request& r);
Answer check_update(Request& r);
Answer install_update(Request& r);
Answer update_progress(Request& r);
Answer call_api(Request& r);
Answer remote_api(Request& r);
Answer call_audio_in(Request& r);
Answer call_audio_out(Request& r);
Answer call_set(Request& r);
Answer save_png(Request& r);
Answer open_site(Request& r);
Answer weather(Request& r);
Answer open_watch(Request& r);
Answer show_in_folder(Request& r);

}  // namespace vade::shell::pending
