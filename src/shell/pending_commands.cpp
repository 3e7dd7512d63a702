/*
 * Gives every page command a Request handler that reads its arguments with Args and then answers.
 * The shell and audio handlers pass the values they read to the shell's functions through
 * with_state. with_state looks up the registered AppState and answers "Not available yet." when
 * there is none. list_devices, list_speakers and default_archive_folder need no state. The other
 * handlers read their arguments, drop them and answer "Not available yet.", except app_version,
 * which answers the version string. Where with_state is used, the arguments are read before the
 * state is looked up.
 */
#include "shell/pending_commands.h"

#include "json/writer.h"
#include "shell/app_info.h"
#include "shell/app_state.h"
#include "shell/command_args.h"
#include "shell/deck_commands.h"
#include "shell/jingle_commands.h"
#include "shell/mixer_commands.h"
#include "shell/shell_commands.h"
#include "shell/sound_commands.h"

namespace vade::shell::pending {

namespace {

// The same text the deck, jingle and mixer functions return.
Answer not_yet() { return Answer::error("Not available yet."); }

// Before setup has registered the shared state no command can use it.
template <class F>
Answer with_state(F&& f) {
  // Looked up on every request, so a state registered after startup is picked up by the next call.
  AppState* state = find_app_state();
  // f runs before with_state returns, so the lambdas may capture the caller's locals by reference.
  return state ? f(*state) : not_yet();
}

}  // namespace

// ---- Shell -----------------------------------------------------------------
// The shell's own commands work on the shared state; before setup has
// registered it they are not available either.

Answer get_status(Request&) {
  // No arguments are read; the answer depends only on whether a state is registered.
  return with_state([&](AppState& s) { return shell::get_status(s); });
}

Answer get_settings(Request&) {
  return with_state([&](AppState& s) { return shell::get_settings(s); });
}

Answer save_settings(Request& r) {
  Args a(r);
  // The settings record is read before the state is looked up, so it is read even before setup.
  auto settings = a.settings("settings");
  return with_state([&](AppState& s) { return shell::save_settings(s, settings); });
}

Answer set_gain(Request& r) {
  Args a(r);
  const float db = a.f32("db");
  return with_state([&](AppState& s) { return shell::set_gain(s, db); });
}

Answer set_input_channels(Request& r) {
  Args a(r);
  const auto mode = a.u8("mode");
  return with_state([&](AppState& s) { return shell::set_input_channels(s, mode); });
}

Answer set_speakers(Request& r) {
  Args a(r);
  auto key = a.text("key");
  return with_state([&](AppState& s) { return shell::set_speakers(s, key); });
}

// These three take no state, so they answer even before setup.
Answer list_devices(Request&) { return shell::list_devices(); }

Answer list_speakers(Request&) { return shell::list_speakers(); }

Answer default_archive_folder(Request&) { return shell::default_archive_folder(); }

// ---- Audio engine ----------------------------------------------------------

Answer deck_load(Request& r) {
  Args a(r);
  // The deck number is read as an unsigned 64-bit value and passed on unchanged.
  const auto deck = a.u64("deck");
  auto path = a.text("path");
  return with_state([&](AppState& s) { return shell::deck_load(s, deck, path); });
}

Answer deck_cmd(Request& r) {
  Args a(r);
  const auto deck = a.u64("deck");
  auto cmd = a.text("cmd");
  // value may be absent; deck_cmd then gets an empty optional.
  const auto value = a.optional_f64("value");
  return with_state([&](AppState& s) { return shell::deck_cmd(s, deck, cmd, value); });
}

Answer deck_set(Request& r) {
  Args a(r);
  const auto deck = a.u64("deck");
  auto key = a.text("key");
  const float value = a.f32("value");
  return with_state([&](AppState& s) { return shell::deck_set(s, deck, key, value); });
}

Answer mixer_set(Request& r) {
  Args a(r);
  auto key = a.text("key");
  const float value = a.f32("value");
  return with_state([&](AppState& s) { return shell::mixer_set(s, key, value); });
}

Answer mixer_status(Request&) {
  return with_state([&](AppState& s) { return shell::mixer_status(s); });
}

Answer deck_waveform(Request& r) {
  Args a(r);
  auto path = a.text("path");
  return with_state([&](AppState& s) { return shell::deck_waveform(s, path); });
}

Answer master_eq_get(Request&) {
  return with_state([&](AppState& s) { return shell::master_eq_get(s); });
}

Answer master_eq_set(Request& r) {
  Args a(r);
  const auto gains = a.eq_gains("gains");
  const bool on = a.boolean("on");
  return with_state([&](AppState& s) { return shell::master_eq_set(s, gains, on); });
}

Answer comp_get(Request&) {
  return with_state([&](AppState& s) { return shell::comp_get(s); });
}

Answer comp_set(Request& r) {
  Args a(r);
  const bool on = a.boolean("on");
  const auto settings = a.comp_settings("settings");
  return with_state([&](AppState& s) { return shell::comp_set(s, on, settings); });
}

Answer jingles_get(Request&) {
  return with_state([&](AppState& s) { return shell::jingles_get(s); });
}

Answer jingles_save(Request& r) {
  Args a(r);
  // The jingle data is read as one whole JSON value and passed on as that value.
  auto data = a.value("data");
  return with_state([&](AppState& s) { return shell::jingles_save(s, data); });
}

Answer jingle_play(Request& r) {
  Args a(r);
  auto path = a.text("path");
  return with_state([&](AppState& s) { return shell::jingle_play(s, path); });
}

Answer jingle_stop(Request&) {
  return with_state([&](AppState& s) { return shell::jingle_stop(s); });
}

Answer eq_presets_get(Request&) {
  return with_state([&](AppState& s) { return shell::eq_presets_get(s); });
}

Answer eq_presets_save(Request& r) {
  Args a(r);
  const auto presets = a.eq_presets("presets");
  return with_state([&](AppState& s) { return shell::eq_presets_save(s, presets); });
}

// ---- Music library ---------------------------------------------------------

Answer library_get(Request&) { return not_yet(); }

// Commands without arguments answer at once.
Answer library_add_folder(Request&) { return not_yet(); }

Answer library_add_files(Request&) { return not_yet(); }

Answer library_remove_folder(Request& r) {
  Args a(r);
  // The result is discarded; the read runs only for its argument checking.
  a.text("folder");
  return not_yet();
}

Answer library_scan(Request&) { return not_yet(); }

Answer missing_songs(Request& r) {
  Args a(r);
  // texts reads a list of strings.
  a.texts("paths");
  return not_yet();
}

Answer library_remove_missing(Request&) { return not_yet(); }

Answer pick_songs(Request& r) {
  Args a(r);
  a.boolean("folder");
  return not_yet();
}

Answer queue_get(Request&) { return not_yet(); }

Answer queue_set(Request& r) {
  Args a(r);
  a.text("name");
  a.texts("paths");
  return not_yet();
}

Answer queue_play(Request& r) {
  Args a(r);
  a.u64("index");
  return not_yet();
}

Answer autodj_set(Request& r) {
  Args a(r);
  a.text("key");
  // value accepts any JSON value, whatever its shape.
  a.value("value");
  return not_yet();
}

Answer playlists_list(Request&) { return not_yet(); }

Answer playlist_save(Request& r) {
  Args a(r);
  a.text("name");
  a.texts("paths");
  return not_yet();
}

Answer playlist_open(Request& r) {
  Args a(r);
  a.text("name");
  return not_yet();
}

Answer playlist_delete(Request& r) {
  Args a(r);
  a.text("name");
  return not_yet();
}

Answer playlist_export(Request& r) {
  Args a(r);
  a.text("name");
  a.texts("paths");
  return not_yet();
}

Answer playlist_import(Request&) { return not_yet(); }

// ---- Broadcast -------------------------------------------------------------

Answer start_engine(Request& r) {
  Args a(r);
  // settings is read with the same reader save_settings uses, then dropped.
  a.settings("settings");
  a.boolean("broadcast");
  return not_yet();
}

Answer stop_engine(Request&) { return not_yet(); }

Answer send_title(Request& r) {
  Args a(r);
  a.text("title");
  return not_yet();
}

Answer archive_info(Request& r) {
  Args a(r);
  a.text("folder");
  return not_yet();
}

Answer pick_archive_folder(Request&) { return not_yet(); }

Answer list_archives(Request& r) {
  Args a(r);
  a.text("folder");
  return not_yet();
}

Answer open_archive_folder(Request& r) {
  Args a(r);
  a.text("folder");
  return not_yet();
}

Answer archive_play(Request& r) {
  Args a(r);
  a.text("folder");
  a.text("path");
  return not_yet();
}

Answer set_keep(Request& r) {
  Args a(r);
  a.text("folder");
  a.text("path");
  a.boolean("keep");
  return not_yet();
}

Answer relay_test(Request& r) {
  Args a(r);
  a.text("url");
  return not_yet();
}

Answer relay_listen(Request& r) {
  Args a(r);
  a.text("url");
  return not_yet();
}

Answer relay_listen_stop(Request&) { return not_yet(); }

Answer stream_lookup(Request& r) {
  Args a(r);
  a.text("code");
  return not_yet();
}

Answer tv_lookup(Request& r) {
  Args a(r);
  a.text("code");
  return not_yet();
}

// ---- Scheduler -------------------------------------------------------------

Answer schedule_get(Request&) { return not_yet(); }

Answer schedule_save(Request& r) {
  Args a(r);
  a.value("schedule");  // Schedule, read whole until the scheduler exists
  return not_yet();
}

Answer schedule_status(Request&) { return not_yet(); }

Answer pick_sound(Request& r) {
  Args a(r);
  a.boolean("folder");
  return not_yet();
}

Answer station_break_stop(Request&) { return not_yet(); }

// ---- Song information ------------------------------------------------------

Answer cover_for(Request& r) {
  Args a(r);
  a.text("path");
  a.text("artist");
  a.text("title");
  return not_yet();
}

Answer fixinfo_lookup(Request& r) {
  Args a(r);
  a.text("path");
  // artist, title and force may be left out.
  a.optional_text("artist");
  a.optional_text("title");
  a.optional_boolean("force");
  return not_yet();
}

Answer fixinfo_apply(Request& r) {
  Args a(r);
  a.text("path");
  a.value("fix");  // Fix, read whole until fix info exists
  a.boolean("writeFile");
  return not_yet();
}

Answer fixinfo_undo(Request& r) {
  Args a(r);
  a.text("path");
  return not_yet();
}

Answer zmi_search(Request& r) {
  Args a(r);
  a.text("q");
  return not_yet();
}

Answer open_zmi(Request& r) {
  Args a(r);
  a.text("path");
  return not_yet();
}

Answer itunes_search(Request& r) {
  Args a(r);
  a.text("q");
  return not_yet();
}

Answer album_details(Request& r) {
  Args a(r);
  a.text("source");
  // id is read as an unsigned 64-bit number.
  a.u64("id");
  return not_yet();
}

Answer open_album_page(Request& r) {
  Args a(r);
  a.text("url");
  return not_yet();
}

// ---- Video studio ----------------------------------------------------------

Answer video_start(Request& r) {
  Args a(r);
  a.value("meta");  // VideoMeta, read whole until the video studio exists
  return not_yet();
}

Answer video_stop(Request&) { return not_yet(); }

Answer video_packet(Request& r) {
  // Reads the request body as raw data instead of named arguments, with the given message for a
  // body that is not raw.
  Args(r).raw_body("expected raw data");
  return not_yet();
}

Answer video_packets(Request& r) {
  Args(r).raw_body("expected raw data");
  return not_yet();
}

Answer video_audio_pull(Request&) { return not_yet(); }

Answer video_status(Request&) { return not_yet(); }

Answer video_pick_logo(Request&) { return not_yet(); }

Answer vlist_pick(Request& r) {
  Args a(r);
  a.boolean("folder");
  return not_yet();
}

Answer vlist_allow(Request& r) {
  Args a(r);
  a.texts("paths");
  return not_yet();
}

Answer video_sound_in(Request& r) {
  // The same raw-body read, with an audio message.
  Args(r).raw_body("expected raw audio");
  return not_yet();
}

Answer video_sound_set(Request& r) {
  Args a(r);
  a.boolean("on");
  a.f32("gain");
  return not_yet();
}

Answer webpage_open(Request& r) {
  Args a(r);
  a.text("url");
  // Width and height are read as unsigned 32-bit numbers.
  a.u32("width");
  a.u32("height");
  return not_yet();
}

Answer webpage_close(Request&) { return not_yet(); }

Answer webpage_reload(Request&) { return not_yet(); }

Answer webpage_frame(Request&) { return not_yet(); }

Answer webpage_click(Request& r) {
  Args a(r);
  // Both coordinates are read as doubles.
  a.f64("x");
  a.f64("y");
  return not_yet();
}

Answer webpage_scroll(Request& r) {
  Args a(r);
  a.f64("dy");
  return not_yet();
}

Answer webpage_play(Request&) { return not_yet(); }

// ---- Online services and updater -------------------------------------------

Answer app_version(Request&) {
  std::string out;
  // Written through json::Writer, so the version comes out as a quoted, escaped JSON string.
  json::Writer(out).string(kVersion);
  return Answer::json_text(std::move(out));
}

Answer check_update(Request&) { return not_yet(); }

Answer install_update(Request& r) {
  Args a(r);
  a.value("info");  // UpdateInfo, read whole until the updater exists
  return not_yet();
}

Answer update_progress(Request&) { return not_yet(); }

Answer call_api(Request& r) {
  Args a(r);
  a.text("action");
  // body accepts any JSON value.
  a.value("body");
  return not_yet();
}

Answer remote_api(Request& r) {
  Args a(r);
  a.text("action");
  a.value("body");
  return not_yet();
}

Answer call_audio_in(Request& r) {
  Args(r).raw_body("expected raw audio");
  return not_yet();
}

Answer call_audio_out(Request&) { return not_yet(); }

Answer call_set(Request& r) {
  Args a(r);
  a.u8("mode");
  a.f32("gain");
  a.boolean("dip");
  return not_yet();
}

Answer save_png(Request& r) {
  Args a(r);
  a.text("dataUrl");
  a.text("name");
  return not_yet();
}

Answer open_site(Request& r) {
  Args a(r);
  a.text("page");
  return not_yet();
}

Answer weather(Request& r) {
  Args a(r);
  // req is read whole as one JSON value.
  a.value("req");
  return not_yet();
}

Answer open_watch(Request& r) {
  Args a(r);
  a.text("url");
  return not_yet();
}

Answer show_in_folder(Request& r) {
  Args a(r);
  // Like every handler after app_version, show_in_folder reads its argument and answers not
  // available.
  a.text("path");
  return not_yet();
}

}  // namespace vade::shell::pending
