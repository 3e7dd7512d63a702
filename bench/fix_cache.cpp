// The fix-info cache at its 5000-entry limit, every entry holding ten
// candidates (the largest file a store rewrites): the time of a check, of a
// store (the file rewritten and flushed to disk), of the first read of the
// file, and the file's size; python's json module reading the same file and
// writing its value back in the same run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixinfo/fix_cache.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/state_file.h"
#include "python_json.h"

namespace fs = std::filesystem;
using namespace vade;

namespace {

constexpr int kEntries = 5000;
constexpr int kCandidates = 10;
constexpr std::uint64_t kNow = 1'800'000'000;

std::string entry_key(int i) {
  return "artist number " + std::to_string(i) + "|song title " + std::to_string(i);
}

std::vector<fixinfo::Candidate> candidates(int seed) {
  std::vector<fixinfo::Candidate> out;
  static const char* const kSources[] = {"iTunes", "ZMI", "Deezer"};
  for (int i = 0; i < kCandidates; ++i) {
    fixinfo::Candidate c;
    c.title = "Song Title " + std::to_string(seed) + " (Remastered " + std::to_string(i) + ")";
    c.artist = "Artist Number " + std::to_string(seed);
    c.album = "The Greatest Album Of Year " + std::to_string(1960 + i);
    c.year = std::to_string(1960 + i);
    c.duration = 180.0 + seed % 120 + i * 0.001;
    c.cover = "https://is1-ssl.mzstatic.example/image/thumb/Music/v4/" + std::to_string(seed) +
              "/" + std::to_string(i) + "/600x600bb.jpg";
    c.preview = "https://audio-ssl.itunes.example/itunes-assets/AudioPreview/" +
                std::to_string(seed) + "/" + std::to_string(i) + ".plus.aac.p.m4a";
    c.source = kSources[i % 3];
    out.push_back(std::move(c));
  }
  return out;
}

// The file as the cache writes it, made directly so the bench starts full.
std::string full_file() {
  std::string out;
  json::Writer w(out, json::Layout::compact);
  w.begin_object();
  for (int i = 0; i < kEntries; ++i) {
    w.key(entry_key(i));
    w.begin_object();
    w.key("at");
    w.uint(kNow - static_cast<std::uint64_t>(kEntries - i));
    w.key("found");
    json::write_value(w, candidates(i));
    w.end_object();
  }
  w.end_object();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds < 1) rounds = 1;
  constexpr int kChecks = 20000;
  constexpr int kStores = 5;

  const fs::path dir =
      fs::temp_directory_path() / ("vade-bench-fixcache-" + std::to_string(::getpid()));
  const fs::path other = dir / "other";
  const fs::path data = dir / "data";
  fs::create_directories(other);
  fs::create_directories(data);
  const fs::path file = data / fixinfo::kFixCacheFile;
  if (platform::replace_file(file, full_file(), {})) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  const auto file_bytes = fs::file_size(file);

  // The first use in a data folder reads the file; switching folders makes
  // the next use read it again.
  bench::Best load;
  bool all_found = true;
  for (int r = 0; r < rounds; ++r) {
    (void)fixinfo::fix_cache_check(other, "|", kNow);
    bench::time_round(load, [&] {
      all_found = fixinfo::fix_cache_check(data, entry_key(0), kNow).has_value() && all_found;
    });
  }

  bench::Best check;
  std::size_t copied = 0;
  for (int r = 0; r < rounds; ++r) {
    bench::time_round(check, [&] {
      for (int i = 0; i < kChecks; ++i) {
        auto got = fixinfo::fix_cache_check(data, entry_key(i % kEntries), kNow);
        copied += got ? got->size() : 0;
      }
    });
  }

  // Replacing an entry keeps the map at 5000, so every store writes the
  // whole full file.
  bench::Best store;
  const std::vector<fixinfo::Candidate> found = candidates(7);
  for (int r = 0; r < rounds; ++r) {
    bench::time_round(store, [&] {
      for (int i = 0; i < kStores; ++i) fixinfo::fix_cache_store(data, entry_key(i), found, kNow);
    });
  }

  // A new key brings the map to 5001: the store also removes the 500 oldest.
  bench::Best evicting;
  bench::time_round(evicting, [&] { fixinfo::fix_cache_store(data, "new|key", found, kNow + 1); });
  const auto evicted_bytes = fs::file_size(file);

  // Python over the full file: json.loads, and json.dumps of its value.
  (void)platform::replace_file(file, full_file(), {});
  const auto python_load = bench::python_json_load(file, rounds);
  const auto python_dump = bench::python_json_dump(file, 1, rounds);
  fs::remove_all(dir);

  std::printf("%d entries of %d candidates: %ju bytes (%ju after removing the 500 oldest)\n",
              kEntries, kCandidates, static_cast<std::uintmax_t>(file_bytes),
              static_cast<std::uintmax_t>(evicted_bytes));
  std::printf("check: %.3f us wall, %.3f us CPU per call (best of %d rounds of %d; %s)\n",
              check.wall_ms * 1e3 / kChecks, check.cpu_ms * 1e3 / kChecks, rounds, kChecks,
              copied == static_cast<std::size_t>(rounds) * kChecks * kCandidates ? "all fresh"
                                                                                  : "MISSED ENTRIES");
  std::printf("store (file rewritten and flushed): %.2f ms wall, %.2f ms CPU per call "
              "(best of %d rounds of %d)\n",
              store.wall_ms / kStores, store.cpu_ms / kStores, rounds, kStores);
  std::printf("store removing the 500 oldest: %.2f ms wall, %.2f ms CPU\n", evicting.wall_ms,
              evicting.cpu_ms);
  bench::print_against_python(all_found ? "first read of the file" : "first read (MISSED)",
                              load, python_load);
  bench::print_against_python("one store (ours with the flush) against json.dumps of the file",
                              bench::Best{store.wall_ms / kStores, store.cpu_ms / kStores},
                              python_dump);
  return 0;
}
