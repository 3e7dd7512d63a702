#include "shell/pickers.h"

#include <algorithm>
#include <utility>

#include "library/library_scan.h"
#include "platform/text.h"

namespace vade::library {

namespace fs = std::filesystem;

platform::FileFilter audio_filter(std::string name) {
  return {std::move(name), {kAudioExtensions.begin(), kAudioExtensions.end()}};
}

std::optional<std::vector<fs::path>> pick_songs_task(bool folder) {
  if (folder) {
    auto picked = platform::pick_folder("Pick a folder of songs");
    if (!picked || picked->empty()) return std::nullopt;
    std::vector<fs::path> found;
    scan_audio_folder(*picked, found, 0);
    return found;
  }
  auto picked = platform::open_files({"Pick songs", true, {audio_filter("Music")}});
  if (!picked) return std::nullopt;
  std::erase_if(*picked, [](const fs::path& p) { return p.empty(); });
  return picked;
}

std::vector<Song> songs_for_picked(const fs::path& data_dir, const std::vector<fs::path>& paths,
                                   SongTagReader read_tags) {
  const Library library = load_library(data_dir);
  const std::size_t count = std::min(paths.size(), kMostPickedSongs);
  std::vector<Song> songs;
  songs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    songs.push_back(song_for_path(library.songs, platform::lossy_utf8(paths[i].native()), read_tags));
  }
  return songs;
}

std::optional<fs::path> pick_sound_task(bool folder) {
  if (folder) return platform::pick_folder("Pick a folder of sounds (a different one plays each time)");
  auto picked = platform::open_files({"Pick a sound", false, {audio_filter("Sound")}});
  if (!picked || picked->empty()) return std::nullopt;
  return picked->front();
}

}  // namespace vade::library
