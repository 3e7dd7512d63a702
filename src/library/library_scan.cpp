#include "library/library_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/text.h"

namespace vade::library {

namespace {

namespace fs = std::filesystem;

enum class EntryKind { file, folder, other };

// What an entry is, without following a link: the directory entry's type
// where the file system gives one, else lstat through the folder.
EntryKind entry_kind(int dir_fd, const dirent& entry) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::other;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    return EntryKind::other;
  }
  if (type == DT_REG) return EntryKind::file;
  if (type == DT_DIR) return EntryKind::folder;
  return EntryKind::other;
}

struct Entry {
  std::string name;
  EntryKind kind;
};

// Takes over `dir_fd`, an open folder `folder` at `depth`. Subfolders are
// opened through their parent with O_NOFOLLOW, so a folder swapped for a
// link after it was listed is not entered either.
void walk_open_folder(int dir_fd, const fs::path& folder, std::vector<fs::path>& out,
                      unsigned depth) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  std::vector<Entry> entries;
  while (const dirent* e = ::readdir(dir)) {
    // Hidden names, "." and ".." among them; a leading "." is the same
    // byte whether or not the rest of the name is valid UTF-8.
    if (e->d_name[0] == '.') continue;
    const EntryKind kind = entry_kind(dir_fd, *e);
    if (kind == EntryKind::other) continue;
    if (kind == EntryKind::file && !is_audio_file(fs::path(e->d_name))) continue;
    entries.push_back(Entry{e->d_name, kind});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });

  for (const Entry& entry : entries) {
    if (entry.kind == EntryKind::file) {
      out.push_back(folder / entry.name);
      continue;
    }
    if (depth + 1 > kWalkDepth || out.size() > kWalkPathLimit) continue;
    const int sub = ::openat(dir_fd, entry.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    walk_open_folder(sub, folder / entry.name, out, depth + 1);
  }
  ::closedir(dir);
}

// The path text with runs of "/" made one, so paths that differ only there
// give the same key; everything else, letter case included, counts.
std::string path_key(const std::string& native) {
  std::string key;
  key.reserve(native.size());
  for (char c : native) {
    if (c == '/' && !key.empty() && key.back() == '/') continue;
    key.push_back(c);
  }
  return key;
}

bool is_regular_file_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct SortKey {
  std::string artist;
  std::string title;
};

bool key_less(const SortKey& a, const SortKey& b) {
  if (a.artist != b.artist) return a.artist < b.artist;
  return a.title < b.title;
}

}  // namespace

// GLib's mapping needs valid input, so other bytes are repaired first.
std::string lower_text(std::string_view text) {
  std::string valid;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    valid = platform::lossy_utf8(text);
    text = valid;
  }
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

std::string text_of(const fs::path& path) { return platform::lossy_utf8(path.native()); }

bool is_audio_file(const fs::path& path) {
  const std::string& name_path = path.native();
  const std::size_t slash = name_path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(name_path)
                                 : std::string_view(name_path).substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  // Every listed extension is short ASCII, so a longer one or any byte
  // outside ASCII (and with it any text that is not valid UTF-8) fails.
  if (ext.size() > 4) return false;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), lower) !=
         kAudioExtensions.end();
}

void scan_audio_folder(const fs::path& folder, std::vector<fs::path>& out, unsigned depth) {
  if (depth > kWalkDepth || out.size() > kWalkPathLimit) return;
  // The added folder itself may be reached through a link; only what lies
  // below it is taken as it is.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  walk_open_folder(fd, folder, out, depth);
}

Library rebuild_library(Library library, SongTagReader read_tags) {
  std::unordered_map<std::string, Song> old_songs;
  old_songs.reserve(library.songs.size());
  for (Song& song : library.songs) {
    std::string key = song.path;
    old_songs.insert_or_assign(std::move(key), std::move(song));
  }
  library.songs.clear();

  std::vector<fs::path> paths;
  for (const std::string& folder : library.folders) scan_audio_folder(fs::path(folder), paths);

  std::erase_if(library.files,
                [](const std::string& file) { return !is_regular_file_no_follow(file); });
  for (const std::string& file : library.files) paths.emplace_back(file);

  std::unordered_set<std::string> seen;
  seen.reserve(paths.size());
  std::vector<Song> songs;
  songs.reserve(paths.size());
  for (const fs::path& path : paths) {
    if (!seen.insert(path_key(path.native())).second) continue;
    std::string text = text_of(path);
    const std::uint64_t mtime = file_mtime(path);
    if (auto it = old_songs.find(text); it != old_songs.end() && it->second.mtime == mtime) {
      songs.push_back(it->second);
      continue;
    }
    SongTags tags = read_tags(path);
    Song song;
    song.path = std::move(text);
    song.title = std::move(tags.title);
    song.artist = std::move(tags.artist);
    song.album = std::move(tags.album);
    song.duration = tags.duration;
    song.mtime = mtime;
    songs.push_back(std::move(song));
  }

  // compare_songs' order, with each song's lower-cased names made once.
  std::vector<SortKey> keys;
  keys.reserve(songs.size());
  for (const Song& song : songs) keys.push_back(SortKey{lower_text(song.artist), lower_text(song.title)});
  std::vector<std::size_t> order(songs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  library.songs.reserve(songs.size());
  for (std::size_t i : order) library.songs.push_back(std::move(songs[i]));

  apply_fixes(library);
  return library;
}

void apply_fixes(Library& library) {
  if (library.fixed.empty()) return;
  for (Song& song : library.songs) {
    auto it = library.fixed.find(song.path);
    if (it == library.fixed.end()) continue;
    const Fix& fix = it->second;
    song.title = fix.title;
    song.artist = fix.artist;
    song.album = fix.album;
    song.year = fix.year;
    song.fixed = true;
    song.live = fix.live;
  }
}

bool compare_songs(const Song& a, const Song& b) {
  return key_less(SortKey{lower_text(a.artist), lower_text(a.title)},
                  SortKey{lower_text(b.artist), lower_text(b.title)});
}

}  // namespace vade::library
