#include "library/song.h"

#include <cstdint>
#include <utility>

#include "library/fixed_info.h"
#include "platform/mutex.h"
#include "platform/state_file.h"

namespace vade::json {

template <>
void write_value<library::Song>(Writer& w, const library::Song& song) {
  w.begin_object();
  w.key("path");
  w.string(song.path);
  w.key("title");
  w.string(song.title);
  w.key("artist");
  w.string(song.artist);
  w.key("album");
  w.string(song.album);
  w.key("duration");
  if (song.duration) {
    w.f64(*song.duration);  // null when not finite
  } else {
    w.null();
  }
  w.key("mtime");
  w.uint(song.mtime);
  if (!song.year.empty()) {
    w.key("year");
    w.string(song.year);
  }
  if (song.fixed) {
    w.key("fixed");
    w.boolean(true);
  }
  if (song.live) {
    w.key("live");
    w.boolean(true);
  }
  w.end_object();
}

template <>
void read_value<library::Fix>(const Value& v, library::FixMap& out, const ReadContext& ctx) {
  if (!v.is_object()) fail_type(v, "a map");
  library::FixMap map;
  for (const Member& m : v.members) {
    library::Fix fix;
    read_value(m.value, fix, ctx);
    map.insert_or_assign(m.key, std::move(fix));
  }
  out = std::move(map);
}

}  // namespace vade::json

namespace vade::library {

namespace {

namespace fs = std::filesystem;

FixedInfoMap fixed_info_map(const Library& library) {
  FixedInfoMap map;
  map.reserve(library.fixed.size());
  for (const auto& [path, fix] : library.fixed) {
    map.emplace(path, FixedNames{fix.title, fix.artist, fix.album});
  }
  return map;
}

// Orders installs of FIXED_INFO. A load reads the file without the library
// lock; if a save installed its library while that load was reading, the
// load's result may be the older file and must not replace the newer map.
struct InstallOrder {
  platform::Mutex lock;
  std::uint64_t installs GUARDED_BY(lock) = 0;  // installs of saved or accepted libraries
};

InstallOrder& install_order() {
  static InstallOrder* const order = new InstallOrder;  // lives until the process ends
  return *order;
}

std::uint64_t installs_so_far() {
  platform::MutexLock guard(install_order().lock);
  return install_order().installs;
}

void install_loaded(const Library& library, std::uint64_t installs_before_read) {
  FixedInfoMap map = fixed_info_map(library);
  platform::MutexLock guard(install_order().lock);
  if (install_order().installs == installs_before_read) {
    vade::library::install_fixed_info(std::move(map));
  }
}

LoadedLibrary read_library_file(const fs::path& data_dir) {
  auto read = platform::read_state_record<Library>(data_dir / kLibraryFileName);
  return {std::move(read.record).value_or(Library{}), read.bad};
}

}  // namespace

void write_library_json(const Library& library, std::string& out) {
  json::Writer w(out, json::Layout::compact);
  json::write_value(w, library);
}

void write_song_json(const Song& song, std::string& out) {
  json::Writer w(out, json::Layout::compact);
  json::write_value(w, song);
}

LoadedLibrary load_library_checked(const fs::path& data_dir) {
  const std::uint64_t installs_before = installs_so_far();
  LoadedLibrary loaded = read_library_file(data_dir);
  install_loaded(loaded.library, installs_before);
  return loaded;
}

Library load_library(const fs::path& data_dir) {
  return std::move(load_library_checked(data_dir).library);
}

std::optional<std::string> save_library(const fs::path& data_dir, const Library& library) {
  std::string bytes;
  bytes.reserve(256 + library.songs.size() * 200);
  write_library_json(library, bytes);
  const platform::WriteOptions options{std::string(kLibraryFileName) + ".tmp", 0644};
  return platform::replace_file(data_dir / kLibraryFileName, bytes, options);
}

std::mutex& library_lock(const fs::path& data_dir) {
  return platform::file_lock(data_dir / kLibraryFileName);
}

LibraryUpdate update_library(const fs::path& data_dir,
                             const std::function<bool(Library&)>& change) {
  std::lock_guard guard(library_lock(data_dir));
  LoadedLibrary loaded = load_library_checked(data_dir);
  LibraryUpdate out;
  if (loaded.unreadable) {
    out.error = std::string(kUnreadableLibraryText);
    return out;
  }
  out.library = std::move(loaded.library);
  if (!change(out.library)) return out;
  out.error = save_library(data_dir, out.library);
  if (out.error) return out;
  out.saved = true;
  install_fixed_info(out.library);
  return out;
}

void install_fixed_info(const Library& library) {
  FixedInfoMap map = fixed_info_map(library);
  platform::MutexLock guard(install_order().lock);
  ++install_order().installs;
  vade::library::install_fixed_info(std::move(map));
}

}  // namespace vade::library
