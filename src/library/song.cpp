#include "library/song.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "library/fixed_info.h"
#include "platform/mutex.h"
#include "platform/state_file.h"

namespace vade::json {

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

// False when a save installed its library while the load was reading.
bool install_loaded(const Library& library, std::uint64_t installs_before_read) {
  FixedInfoMap map = fixed_info_map(library);
  platform::MutexLock guard(install_order().lock);
  if (install_order().installs != installs_before_read) return false;
  vade::library::install_fixed_info(std::move(map));
  return true;
}

// What library.json held when its bytes were last known to be the
// program's own form: written by a save, or read back unchanged by
// library_json_text. Kept as a size and a hash, so no copy of the library
// stays in memory. The bytes may be answered as they are only while
// FIXED_INFO holds their fixes: after a save, once its caller has installed
// the saved library (the next install); after a read, while nothing else
// was installed. A load that installs from other bytes forgets the mark.
struct OwnMark {
  std::size_t size = 0;
  std::size_t hash = 0;
  std::uint64_t installs = 0;  // the install count under which the mark holds

  bool operator==(const OwnMark&) const = default;
};

struct OwnBytes {
  std::mutex lock;
  std::unordered_map<std::string, OwnMark> marks;  // by file
};

OwnBytes& own_bytes() {
  static OwnBytes* const own = new OwnBytes;  // lives until the process ends
  return *own;
}

OwnMark mark_of(std::string_view bytes, std::uint64_t installs) {
  return {bytes.size(), std::hash<std::string_view>{}(bytes), installs};
}

void remember_own(const fs::path& file, std::string_view bytes, std::uint64_t installs) {
  const OwnMark mark = mark_of(bytes, installs);
  std::lock_guard guard(own_bytes().lock);
  own_bytes().marks[file.native()] = mark;
}

void forget_own(const fs::path& file) {
  std::lock_guard guard(own_bytes().lock);
  own_bytes().marks.erase(file.native());
}

// With `installs` the current count: whether the bytes may be answered.
bool is_own(const fs::path& file, std::string_view bytes, std::uint64_t installs) {
  OwnMark mark;
  {
    std::lock_guard guard(own_bytes().lock);
    const auto it = own_bytes().marks.find(file.native());
    if (it == own_bytes().marks.end()) return false;
    mark = it->second;
  }
  return mark.size == bytes.size() && mark.installs == installs &&
         mark == mark_of(bytes, installs);
}

// Whether the bytes are those of the file's mark, whatever was installed.
bool is_marked(const fs::path& file, std::string_view bytes) {
  std::lock_guard guard(own_bytes().lock);
  const auto it = own_bytes().marks.find(file.native());
  return it != own_bytes().marks.end() && it->second.size == bytes.size() &&
         it->second.hash == std::hash<std::string_view>{}(bytes);
}

LoadedLibrary library_of(const platform::FileRead& read) {
  auto record = platform::state_record_of<Library>(read);
  return {std::move(record.record).value_or(Library{}), record.bad};
}

// Loads and installs FIXED_INFO; `read` is left holding the file's bytes.
LoadedLibrary load_from(const fs::path& file, platform::FileRead& read, bool& installed) {
  const std::uint64_t installs_before = installs_so_far();
  read = platform::read_file(file);
  LoadedLibrary loaded = library_of(read);
  installed = install_loaded(loaded.library, installs_before);
  if (installed && !is_marked(file, read.bytes)) forget_own(file);
  return loaded;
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
  platform::FileRead read;
  bool installed = false;
  return load_from(data_dir / kLibraryFileName, read, installed);
}

std::string library_json_text(const fs::path& data_dir) {
  const fs::path file = data_dir / kLibraryFileName;
  {
    const std::uint64_t installs = installs_so_far();
    platform::FileRead read = platform::read_file(file);
    if (read.status == platform::FileRead::Status::ok && is_own(file, read.bytes, installs)) {
      return std::move(read.bytes);
    }
  }
  platform::FileRead read;
  bool installed = false;
  const std::uint64_t installs_before = installs_so_far();
  const LoadedLibrary loaded = load_from(file, read, installed);
  std::string out;
  out.reserve(read.bytes.size() + 64);
  write_library_json(loaded.library, out);
  if (installed && read.status == platform::FileRead::Status::ok && out == read.bytes) {
    remember_own(file, out, installs_before);
  }
  return out;
}

Library load_library(const fs::path& data_dir) {
  return std::move(load_library_checked(data_dir).library);
}

std::optional<std::string> save_library(const fs::path& data_dir, const Library& library) {
  std::string bytes;
  bytes.reserve(256 + library.songs.size() * 256);
  write_library_json(library, bytes);
  const platform::WriteOptions options{std::string(kLibraryFileName) + ".tmp", 0644};
  auto error = platform::replace_file(data_dir / kLibraryFileName, bytes, options);
  // Its caller installs the saved library next.
  if (!error) remember_own(data_dir / kLibraryFileName, bytes, installs_so_far() + 1);
  return error;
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
