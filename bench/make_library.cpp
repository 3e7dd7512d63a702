// Writes a generated library of N songs into a data folder, as the program
// saves it, and a queue of its first Q songs, for the benches that start
// the program over a DJ-sized library.
//
//   bench_make_library <data folder> <songs> [queued songs]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "big_library.h"
#include "json/writer.h"
#include "library/song.h"
#include "platform/state_file.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data folder> <songs> [queued songs]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int songs = std::atoi(argv[2]);
  const int queued = argc > 3 ? std::atoi(argv[3]) : 0;
  const vade::library::Library lib = vade::bench::big_library(songs);
  if (auto err = vade::library::save_library(dir, lib)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
  if (queued > 0) {
    std::string queue;
    vade::json::Writer w(queue);
    w.begin_object();
    w.key("name");
    w.string("Bench");
    w.key("paths");
    w.begin_array();
    for (int i = 0; i < queued && i < songs; ++i) w.string(lib.songs[static_cast<std::size_t>(i)].path);
    w.end_array();
    w.end_object();
    if (auto err = vade::platform::replace_file(dir / "queue.json", queue, {})) {
      std::fprintf(stderr, "%s\n", err->c_str());
      return 1;
    }
  }
  return 0;
}
