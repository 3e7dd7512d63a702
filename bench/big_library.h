// A library of many songs shaped like a DJ's: nested folders, accented
// names, some songs without a length or a year, every fiftieth fixed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "library/song.h"

namespace vade::bench {

inline library::Library big_library(int songs) {
  library::Library lib;
  lib.folders = {"/home/dj/Music", "/srv/music"};
  lib.songs.reserve(static_cast<std::size_t>(songs));
  for (int i = 0; i < songs; ++i) {
    const std::string n = std::to_string(i);
    library::Song s;
    s.path = "/home/dj/Music/Artist " + std::to_string(i % 700) + "/Album " +
             std::to_string(i % 90) + "/" + n + " - Some Song Title \xC3\xA9t\xC3\xA9.mp3";
    s.title = "Some Song Title " + n;
    s.artist = "Artist " + std::to_string(i % 700);
    s.album = "Album " + std::to_string(i % 90);
    if (i % 10 != 0) s.duration = 180.0 + (i % 1000) / 7.0;
    s.mtime = 1600000000u + static_cast<std::uint64_t>(i);
    if (i % 3 == 0) s.year = "19" + std::to_string(70 + i % 30);
    if (i % 50 == 0) {
      s.fixed = true;
      lib.fixed[s.path] = library::Fix{s.title, s.artist, s.album, s.year,
                                       "https://covers.example/" + n + ".jpg", false, "itunes"};
    }
    lib.songs.push_back(std::move(s));
  }
  return lib;
}

}  // namespace vade::bench
