/*
 * Implements the commands that start with a native dialog. Each handler checks that its context is
 * set up, then runs a picker. A cancelled or empty pick answers null, or an empty list for
 * pick_songs. Otherwise the chosen paths go to the library or playlist code.
 * register_dialog_commands moves the library and queue contexts into shared const objects that
 * every bound lambda captures. pick_songs_task and pick_sound_task are the reusable dialog steps,
 * and the *_command helpers turn their results into Answers.
 */
#include "shell/pickers.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "json/args.h"
#include "json/record.h"
#include "library/library_scan.h"
#include "library/playlist_commands.h"
#include "library/playlist_file.h"
#include "platform/text.h"

namespace vade::shell {

namespace {

namespace fs = std::filesystem;

using library::text_of;

// The dialog shows this filter as "Playlist". Export passes m3u and m3u8, and import adds pls.
platform::FileFilter playlist_filter(std::vector<std::string> extensions) {
  return {"Playlist", std::move(extensions)};
}

// A dialog's answer that names no local file counts as a cancel.
bool is_local_path(const fs::path& path) { return !path.empty() && path.is_absolute(); }

// The dialog allows several files. Empty paths are dropped, and a cancel or a pick with no usable
// path answers null, so the library is never called with an empty list.
json::Answer library_add_files_command(const library::LibraryContext& context) {
  auto picked = platform::open_files({"Pick your songs", true, {audio_filter("Music")}});
  std::vector<std::string> texts;
  if (picked) {
    for (const fs::path& p : *picked) {
      if (!p.empty()) texts.push_back(text_of(p));
    }
  }
  if (texts.empty()) return json::Answer::null();
  return library::library_answer(library::add_library_files(context, texts));
}

// A cancel or an empty folder path answers null. Otherwise the answer is library_answer of
// whatever add_library_folder returns for the folder's text.
json::Answer library_add_folder_command(const library::LibraryContext& context) {
  auto picked = platform::pick_folder("Pick your music folder");
  if (!picked || picked->empty()) return json::Answer::null();
  return library::library_answer(library::add_library_folder(context, text_of(*picked)));
}

// Unlike the other pickers, a cancel here answers an empty JSON array, so the page always receives
// a list. The songs are built from context.data_dir and context.read_tags.
json::Answer pick_songs_command(const library::LibraryContext& context, bool folder) {
  auto picked = pick_songs_task(folder);
  if (!picked || picked->empty()) return json::Answer::json_text("[]");
  return json::Answer::json_text(
      json::to_text(library::songs_for_picked(context.data_dir, *picked, context.read_tags),
                    json::Layout::compact));
}

// The picked file or folder is answered as a compact JSON string; a cancel or an empty path
// answers null.
json::Answer pick_sound_command(bool folder) {
  auto picked = pick_sound_task(folder);
  if (!picked || picked->empty()) return json::Answer::null();
  return json::Answer::json_text(json::to_text(text_of(*picked), json::Layout::compact));
}

}  // namespace

platform::FileFilter audio_filter(std::string name) {
  return {std::move(name), {library::kAudioExtensions.begin(), library::kAudioExtensions.end()}};
}

std::optional<std::vector<fs::path>> pick_songs_task(bool folder) {
  if (folder) {
    auto picked = platform::pick_folder("Pick a folder of songs");
    if (!picked || picked->empty()) return std::nullopt;
    std::vector<fs::path> found;
    library::scan_audio_folder(*picked, found, 0);
    return found;
  }
  auto picked = platform::open_files({"Pick songs", true, {audio_filter("Music")}});
  if (!picked) return std::nullopt;
  // A cancel gives nullopt, but an empty selection comes back as an empty vector.
  // pick_songs_command treats both as nothing picked.
  std::erase_if(*picked, [](const fs::path& p) { return p.empty(); });
  return picked;
}

std::optional<fs::path> pick_sound_task(bool folder) {
  // The folder result is returned as pick_folder gives it, so it can be an empty path.
  // pick_sound_command treats an empty path as a cancel.
  if (folder) return platform::pick_folder("Pick a folder of sounds (a different one plays each time)");
  auto picked = platform::open_files({"Pick a sound", false, {audio_filter("Sound")}});
  if (!picked || picked->empty()) return std::nullopt;
  return picked->front();
}

void register_dialog_commands(json::CommandRegistry& registry, library::LibraryContext library,
                              library::QueueContext queue) {
  // Moving the contexts into shared const objects gives every lambda one shared copy. That copy
  // lives as long as any lambda that captured it.
  const auto c = std::make_shared<const library::LibraryContext>(std::move(library));
  // An empty data_dir marks a context built before setup. The check runs on each call, not once at
  // registration.
  const auto ready = [c] { return !c->data_dir.empty(); };
  const auto q = std::make_shared<const library::QueueContext>(std::move(queue));

  json::bind_command<json::NoArgs>(registry, "library_add_files", [c, ready](const json::NoArgs&) {
    if (!ready()) return json::not_available_yet();
    return library_add_files_command(*c);
  });
  json::bind_command<json::NoArgs>(registry, "library_add_folder", [c, ready](const json::NoArgs&) {
    if (!ready()) return json::not_available_yet();
    return library_add_folder_command(*c);
  });
  json::bind_command<FolderFlagArgs>(registry, "pick_songs", [c, ready](const FolderFlagArgs& a) {
    if (!ready()) return json::not_available_yet();
    return pick_songs_command(*c, a.folder);
  });
  // This lambda captures nothing: the sound picker needs no library context, so it works before
  // setup.
  json::bind_command<FolderFlagArgs>(registry, "pick_sound", [](const FolderFlagArgs& a) {
    return pick_sound_command(a.folder);
  });
  json::bind_command<library::NamePathsArgs>(
      registry, "playlist_export", [q](const library::NamePathsArgs& a) {
        if (!library::queue_context_ready(*q)) return json::not_available_yet();
        // The suggested file name is the sanitized playlist name plus ".m3u". For example, a name
        // that sanitize_playlist_name leaves as Morning suggests Morning.m3u.
        const auto target = platform::save_file({"Save playlist",
                                                 library::sanitize_playlist_name(a.name) + ".m3u",
                                                 {playlist_filter({"m3u", "m3u8"})}});
        // A cancel, or a dialog answer that is empty or relative, answers null, and nothing is
        // exported.
        if (!target || !is_local_path(*target)) return json::Answer::null();
        return library::export_playlist(*q, a.paths, *target);
      });
  json::bind_command<json::NoArgs>(registry, "playlist_import", [q](const json::NoArgs&) {
    if (!library::queue_context_ready(*q)) return json::not_available_yet();
    const auto picked = platform::open_files(
        {"Open a playlist", false, {playlist_filter({"m3u", "m3u8", "pls"})}});
    // The dialog is single-select, so only the first picked file is used. An empty or relative
    // path counts as a cancel.
    if (!picked || picked->empty() || !is_local_path(picked->front())) {
      return json::Answer::null();
    }
    return library::import_playlist(*q, picked->front());
  });
}

}  // namespace vade::shell
