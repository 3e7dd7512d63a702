// Time to load and to save a library.json of 50,000 songs, and python's
// json module reading the same file in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "big_library.h"
#include "library/song.h"
#include "python_json.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a steady_clock duration to fractional milliseconds, so sub-millisecond times keep their
// decimals when printed.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the next line raises that, or any negative
  // count, to one round.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds < 1) rounds = 1;

  // The process id in the folder name keeps two runs at once from writing the same library.json.
  const fs::path dir =
      fs::temp_directory_path() / ("vade-bench-library-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const vade::library::Library lib = vade::bench::big_library(50'000);

  bool same = true;
  vade::bench::Best best_load;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto err = vade::library::save_library(dir, lib);
    auto t1 = Clock::now();
    vade::library::Library loaded;
    // Only the load goes through time_round into best_load; the save is timed by hand and just
    // printed each round.
    vade::bench::time_round(best_load, [&] { loaded = vade::library::load_library(dir); });
    auto t2 = Clock::now();
    // Once any round fails to save or reads back a different library, same stays false.
    same = same && !err && loaded == lib;
    std::printf("round %d: save %.1f ms, load %.1f ms\n", i + 1, ms(t1 - t0), ms(t2 - t1));
  }

  const fs::path file = dir / "library.json";
  // The size and the python read both need the file, so they come before remove_all deletes the
  // folder.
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
