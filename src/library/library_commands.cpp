/*
 * Implements the library commands and registers them. Each change goes through make_and_save: it
 * loads library.json, builds the new library from that copy without the lock, then takes
 * library_lock, reloads, and saves only if the file still holds the same copy. Otherwise it tries
 * again, and after kTriesWithoutLock attempts it hands the change to update_library. A successful
 * save also passes the library to install_fixed_info. Songs on a drive under /media, /run/media or
 * /mnt whose mount is gone are reported missing along with the drive.
 */
#include "library/library_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/args.h"
#include "json/record.h"
#include "library/library_scan.h"
#include "platform/text.h"

namespace vade::library {

namespace {

namespace fs = std::filesystem;

// Tries made without the lock before the work is done under it: each one
// that finds library.json changed meanwhile costs a walk, not tag reads.
constexpr int kTriesWithoutLock = 3;

bool stat_text(const std::string& path, struct stat& st) {
  // A NUL would cut the path short and name some other file.
  if (path.find('\0') != std::string::npos) return false;
  // stat follows links, so a link to a file counts as that file.
  return ::stat(path.c_str(), &st) == 0;
}

// Something that is not a folder, links followed.
bool names_file(const std::string& path) {
  struct stat st {};
  return stat_text(path, st) && !S_ISDIR(st.st_mode);
}

bool names_folder(const std::string& path) {
  struct stat st {};
  return stat_text(path, st) && S_ISDIR(st.st_mode);
}

LibraryUpdate refusal() {
  LibraryUpdate out;
  out.error = std::string(kUnreadableLibraryText);
  return out;
}

// Fixed info is installed only after a successful save; the library is returned either way, with
// the error when saving failed.
LibraryUpdate save(const fs::path& data_dir, Library library) {
  LibraryUpdate out;
  out.error = save_library(data_dir, library);
  if (!out.error) {
    out.saved = true;
    install_fixed_info(library);
  }
  out.library = std::move(library);
  return out;
}

// Makes the new library from a loaded copy without the lock, then saves it
// under the lock if library.json still holds that copy; else starts over
// from the newer one. `make` depends only on the copy and the disk.
LibraryUpdate make_and_save(const fs::path& data_dir,
                            const std::function<Library(Library)>& make) {
  for (int attempt = 0; attempt < kTriesWithoutLock; ++attempt) {
    LoadedLibrary seen = load_library_checked(data_dir);
    if (seen.unreadable) return refusal();
    // make runs outside the lock, so slow work such as tag reads does not hold up other writers.
    Library made = make(seen.library);
    std::lock_guard guard(library_lock(data_dir));
    LoadedLibrary now = load_library_checked(data_dir);
    if (now.unreadable) return refusal();
    // Equal contents mean no other save came in between, so made still rests on the current file.
    if (now.library == seen.library) return save(data_dir, std::move(made));
  }
  // After kTriesWithoutLock lost races the change is handed to update_library with the library as
  // loaded there.
  return update_library(data_dir, [&](Library& library) {
    library = make(std::move(library));
    return true;
  });
}

LibraryUpdate change_and_rebuild(const LibraryContext& context,
                                 const std::function<void(Library&)>& change) {
  return make_and_save(context.data_dir, [&](Library library) {
    change(library);
    // Every change ends in a rebuild using the context's tag reader.
    return rebuild_library(std::move(library), context.read_tags);
  });
}

void append_unless_held(std::vector<std::string>& list, const std::string& text) {
  // A linear search keeps the first-seen order and drops only exact duplicates.
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

std::string library_text(const Library& library) {
  std::string out;
  write_library_json(library, out);
  return out;
}

// ---- arguments ----------------------------------------------------------------

struct FolderArgs {
  std::string folder;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("folder", self.folder);
  }
};

struct PathsArgs {
  std::vector<std::string> paths;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("paths", self.paths);
  }
};

}  // namespace

// ---- drives and gone files --------------------------------------------------------

std::optional<std::string> drive_of(std::string_view path) {
  struct Form {
    std::string_view prefix;
    int names;  // folder names after the prefix, the last one the drive's
  };
  // e.g. "/media/user/USB/a.mp3" passes two names and gives "/media/user/USB"; "/mnt/x/a.mp3"
  // gives "/mnt/x".
  static constexpr Form kForms[] = {{"/media/", 2}, {"/run/media/", 2}, {"/mnt/", 1}};
  for (const Form& form : kForms) {
    if (!path.starts_with(form.prefix)) continue;
    std::size_t at = form.prefix.size();
    for (int i = 0; i < form.names; ++i) {
      const std::size_t slash = path.find('/', at);
      // A path with no slash after a required name, such as the drive folder itself, gets no
      // drive.
      if (slash == std::string_view::npos) return std::nullopt;
      const std::string_view name = path.substr(at, slash - at);
      if (name.empty() || name == "." || name == "..") return std::nullopt;
      at = slash + 1;
    }
    // at - 1 drops the slash after the drive's name.
    return std::string(path.substr(0, at - 1));
  }
  return std::nullopt;
}

bool drive_root_gone(const std::string& drive) {
  struct stat root {};
  struct stat parent {};
  if (!stat_text(drive, root) || !S_ISDIR(root.st_mode)) return true;
  if (!stat_text(drive.substr(0, drive.rfind('/')), parent)) return true;
  // A mounted drive is on a different device than its parent folder; the same device means only
  // the empty mount folder is left, so the drive counts as gone.
  return root.st_dev == parent.st_dev;
}

MissingReport find_missing(const std::vector<std::string>& paths) {
  MissingReport report;
  std::unordered_map<std::string, bool> root_gone;  // this run only: drives come and go
  for (const std::string& path : paths) {
    // Paths for which is_link holds are never reported.
    if (is_link(path)) continue;
    if (auto drive = drive_of(path)) {
      // Each drive's root is checked once per call, and later paths on it reuse the answer.
      auto [it, fresh] = root_gone.try_emplace(*drive, false);
      if (fresh) it->second = drive_root_gone(*drive);
      if (it->second) {
        append_unless_held(report.drives, *drive);
        // Every song on a gone drive is reported without checking the file itself.
        report.missing.push_back(path);
        continue;
      }
    }
    if (!names_file(path)) report.missing.push_back(path);
  }
  return report;
}

// ---- the changing commands ---------------------------------------------------------

LibraryUpdate add_library_files(const LibraryContext& context,
                                const std::vector<std::string>& files) {
  return change_and_rebuild(context, [&](Library& library) {
    for (const std::string& file : files) append_unless_held(library.files, file);
  });
}

LibraryUpdate add_library_folder(const LibraryContext& context, const std::string& folder) {
  return change_and_rebuild(
      context, [&](Library& library) { append_unless_held(library.folders, folder); });
}

LibraryUpdate remove_library_folder(const LibraryContext& context, const std::string& folder) {
  return change_and_rebuild(context, [&](Library& library) { std::erase(library.folders, folder); });
}

LibraryUpdate scan_library(const LibraryContext& context) {
  return change_and_rebuild(context, [](Library&) {});
}

LibraryUpdate remove_missing_songs(const fs::path& data_dir) {
  return make_and_save(data_dir, [](Library library) {
    std::vector<std::string> paths;
    paths.reserve(library.songs.size());
    for (const Song& song : library.songs) paths.push_back(song.path);
    const MissingReport report = find_missing(paths);
    const std::unordered_set<std::string> gone(report.missing.begin(), report.missing.end());
    std::erase_if(library.songs, [&](const Song& song) { return gone.contains(song.path); });
    // Files and folders are checked directly, without the drive shortcut used for songs.
    std::erase_if(library.files, [](const std::string& file) { return !names_file(file); });
    std::erase_if(library.folders, [](const std::string& folder) { return !names_folder(folder); });
    return library;
  });
}

json::Answer library_answer(const LibraryUpdate& update) {
  if (update.error) return json::Answer::error(*update.error);
  return json::Answer::json_text(library_text(update.library));
}

std::vector<Song> songs_for_picked(const fs::path& data_dir, const std::vector<fs::path>& paths,
                                   SongTagReader read_tags) {
  const Library library = load_library(data_dir);
  // At most kMostPickedSongs paths are turned into songs; the rest are ignored.
  const std::size_t count = std::min(paths.size(), kMostPickedSongs);
  std::vector<Song> songs;
  songs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    songs.push_back(song_for_path(library.songs, text_of(paths[i]), read_tags));
  }
  return songs;
}

// ---- registration -------------------------------------------------------------------

void register_library_commands(json::CommandRegistry& registry, LibraryContext context) {
  // One shared context, kept alive by every handler that captures it.
  const auto c = std::make_shared<const LibraryContext>(std::move(context));
  // An empty data folder means the commands that read the library answer not_available_yet.
  const auto ready = [c] { return !c->data_dir.empty(); };

  json::bind_command<json::NoArgs>(registry, "library_get", [c, ready](const json::NoArgs&) {
    if (!ready()) return json::not_available_yet();
    return json::Answer::json_text(library_json_text(c->data_dir));
  });
  json::bind_command<FolderArgs>(registry, "library_remove_folder",
                                 [c, ready](const FolderArgs& a) {
                                   if (!ready()) return json::not_available_yet();
                                   return library_answer(remove_library_folder(*c, a.folder));
                                 });
  json::bind_command<json::NoArgs>(registry, "library_scan", [c, ready](const json::NoArgs&) {
    if (!ready()) return json::not_available_yet();
    return library_answer(scan_library(*c));
  });
  // Reads no library, so it needs no data folder.
  json::bind_command<PathsArgs>(registry, "missing_songs", [](const PathsArgs& a) {
    // Answers with the report in compact layout for whatever paths were sent.
    return json::Answer::json_text(json::to_text(find_missing(a.paths), json::Layout::compact));
  });
  json::bind_command<json::NoArgs>(registry, "library_remove_missing",
                                   [c, ready](const json::NoArgs&) {
                                     if (!ready()) return json::not_available_yet();
                                     return library_answer(remove_missing_songs(c->data_dir));
                                   });
}

}  // namespace vade::library
