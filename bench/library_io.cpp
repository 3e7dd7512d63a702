// Time to load and to save a library.json of 50,000 songs, and python's
// json module reading the same file in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/song.h"
#include "python_json.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

vade::library::Library big_library(int songs) {
  vade::library::Library lib;
  lib.folders = {"/home/dj/Music", "/srv/music"};
  lib.songs.reserve(static_cast<std::size_t>(songs));
  for (int i = 0; i < songs; ++i) {
    const std::string n = std::to_string(i);
    vade::library::Song s;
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
      lib.fixed[s.path] = vade::library::Fix{s.title, s.artist, s.album, s.year,
                                             "https://covers.example/" + n + ".jpg", false,
                                             "itunes"};
    }
    lib.songs.push_back(std::move(s));
  }
  return lib;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds < 1) rounds = 1;

  const fs::path dir =
      fs::temp_directory_path() / ("vade-bench-library-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const vade::library::Library lib = big_library(50'000);

  bool same = true;
  vade::bench::Best best_load;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto err = vade::library::save_library(dir, lib);
    auto t1 = Clock::now();
    vade::library::Library loaded;
    vade::bench::time_round(best_load, [&] { loaded = vade::library::load_library(dir); });
    auto t2 = Clock::now();
    same = same && !err && loaded == lib;
    std::printf("round %d: save %.1f ms, load %.1f ms\n", i + 1, ms(t1 - t0), ms(t2 - t1));
  }

  const fs::path file = dir / "library.json";
  const auto file_size = fs::file_size(file);
  const auto python = vade::bench::python_json_load(file, rounds);
  fs::remove_all(dir);
  if (!same) {
    std::fprintf(stderr, "a round did not read back the saved library\n");
    return 1;
  }
  std::printf("library.json with %zu songs: %ju bytes\n", lib.songs.size(),
              static_cast<std::uintmax_t>(file_size));
  vade::bench::print_against_python("library.json load", best_load, python);
  return 0;
}
