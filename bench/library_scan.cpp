// A library of 5,000 tagged files scanned cold with the tags-only reader,
// against mediainfo reading the same tree in the same run, in CPU seconds
// (ours on this thread, mediainfo's from the waited-for child); the same
// scan through the player's open, every record of the two compared; and
// the rescan that finds nothing changed: its time and how many files it
// opened.
//
// The tree (80 % MP3 with ID3v2, every tenth file with a cover; the rest
// FLAC, M4A, Ogg and WAV) is copied from a handful of ffmpeg-made templates
// into bench_library_scan_tree under the temporary folder, or the folder
// given as the first argument, and kept for later runs.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/deck/song_tags.h"
#include "cpu_time.h"
#include "library/library_scan.h"
#include "library/song.h"
#include "python_json.h"
#include "shell/library_audio.h"

namespace fs = std::filesystem;
using vade::bench::shell_quoted;

namespace {

constexpr int kFiles = 5000;
constexpr const char* kTreeVersion = "v2";
constexpr int kRounds = 3;

std::atomic<long> g_opened{0};

vade::library::SongTags counting_reader(const fs::path& path) {
  ++g_opened;
  return vade::shell::read_song_tags(path);
}

// The record the player's open gives, for the comparison.
vade::library::SongTags player_reader(const fs::path& path) {
  vade::audio::TrackTags read = vade::audio::read_track_tags_through_player(path);
  vade::library::SongTags tags;
  tags.duration = read.duration;
  tags.title = std::move(read.title);
  tags.artist = std::move(read.artist);
  tags.album = std::move(read.album);
  return tags;
}

bool run(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Template {
  const char* name;  // file name in the templates folder
  const char* options;  // ffmpeg output options
  bool cover;
};

// Ten seconds each: enough for real headers, Xing frames and seek tables
// without making the tree large.
const Template kTemplates[] = {
    {"plain.mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 3", false},
    {"cover.mp3", "-c:a libmp3lame -b:a 192k -id3v2_version 4", true},
    {"vbr.mp3", "-c:a libmp3lame -q:a 4 -id3v2_version 3", false},
    {"song.flac", "-c:a flac", false},
    {"song.m4a", "-c:a aac -b:a 128k", false},
    {"song.ogg", "-c:a libvorbis -q:a 4", false},
    {"song.wav", "-c:a pcm_s16le", false},
};

bool make_templates(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path cover = dir / "cover.jpg";
  if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=s=600x600:d=1 -frames:v 1 " +
           shell_quoted(cover.string()))) {
    return false;
  }
  for (const Template& t : kTemplates) {
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:d=10' "
        "-ac 2";
    if (t.cover) {
      cmd += " -i " + shell_quoted(cover.string()) +
             " -map 0 -map 1 -c:v copy -disposition:v attached_pic";
    }
    cmd += std::string(" ") + t.options +
           " -metadata title='A Song Title' -metadata artist='Some Artist'"
           " -metadata album='An Album' -metadata date=2001 " +
           shell_quoted((dir / t.name).string());
    if (!run(cmd)) return false;
  }
  return true;
}

// Which template file i is a copy of: eight in ten MP3, the first of each
// ten with a cover, the rest spread over the other formats.
const Template& template_for(int i) {
  const int tenth = i % 10;
  if (tenth == 0) return kTemplates[1];
  if (tenth < 8) return kTemplates[tenth % 2 == 0 ? 0 : 2];
  const int other = (i / 10) % 2;
  if (tenth == 8) return kTemplates[3 + other];
  return kTemplates[5 + other];
}

// The tree under `cache`/tree, built once; a stamp file beside it says it
// is complete.
bool ensure_tree(const fs::path& cache, fs::path& tree) {
  tree = cache / "tree";
  const fs::path stamp = cache / (std::string("complete-") + kTreeVersion);
  if (fs::exists(stamp)) return true;
  std::printf("building the tree of %d files in %s ...\n", kFiles, tree.c_str());
  std::fflush(stdout);
  fs::remove_all(cache);
  const fs::path templates = cache / "templates";
  if (!make_templates(templates)) return false;
  for (int i = 0; i < kFiles; ++i) {
    const Template& t = template_for(i);
    const fs::path folder =
        tree / ("Artist " + std::to_string(i % 50)) / ("Album " + std::to_string(i / 50 % 4));
    fs::create_directories(folder);
    const std::string ext = fs::path(t.name).extension().string();
    fs::copy_file(templates / t.name, folder / ("Track " + std::to_string(i) + ext));
  }
  std::FILE* f = std::fopen(stamp.c_str(), "w");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// mediainfo's JSON over the whole tree: the number of files it reported
// (its "@ref" entries), or -1 when it could not be run, and its CPU
// seconds.
long mediainfo_files(const fs::path& tree, double& cpu_seconds) {
  const std::string command = "mediainfo --Output=JSON " + shell_quoted(tree.string());
  const double cpu0 = vade::bench::children_cpu_seconds();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buf[1 << 16];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  cpu_seconds = vade::bench::children_cpu_seconds() - cpu0;
  if (status != 0) return -1;
  long files = 0;
  for (std::size_t at = out.find("\"@ref\""); at != std::string::npos; at = out.find("\"@ref\"", at + 1)) {
    ++files;
  }
  return files;
}

struct Scan {
  vade::library::Library library;
  double cpu_seconds = 1e300;  // best round
};

Scan cold_scans(const vade::library::Library& empty, vade::library::SongTagReader reader) {
  Scan scan;
  for (int round = 0; round < kRounds; ++round) {
    const double cpu0 = vade::bench::thread_cpu_seconds();
    vade::library::Library built = vade::library::rebuild_library(empty, reader);
    scan.cpu_seconds = std::min(scan.cpu_seconds, vade::bench::thread_cpu_seconds() - cpu0);
    scan.library = std::move(built);
  }
  return scan;
}

std::string describe(const vade::audio::TrackTags& t) {
  char duration[32] = "none";
  if (t.duration) std::snprintf(duration, sizeof duration, "%.17g", *t.duration);
  return "title \"" + t.title + "\" artist \"" + t.artist + "\" album \"" + t.album + "\" duration " + duration +
         " picture " + (t.picture ? t.picture->media_type + " " + std::to_string(t.picture->data.size()) + " bytes" : "none");
}

// Every file's record read both ways, pictures included; the number that
// differ, the first few printed.
long differing_records(const vade::library::Library& library) {
  long differ = 0;
  for (const auto& song : library.songs) {
    const vade::audio::TrackTags fast = vade::audio::read_track_tags(song.path);
    const vade::audio::TrackTags player = vade::audio::read_track_tags_through_player(song.path);
    if (fast == player) continue;
    if (++differ <= 5) {
      std::printf("  differs: %s\n    tags-only: %s\n    player:    %s\n", song.path.c_str(), describe(fast).c_str(),
                  describe(player).c_str());
    }
  }
  return differ;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path cache =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench_library_scan_tree";
  fs::path tree;
  const auto build0 = std::chrono::steady_clock::now();
  if (!ensure_tree(cache, tree)) {
    std::fprintf(stderr, "could not build the tree (ffmpeg with libmp3lame and libvorbis?)\n");
    return 1;
  }
  std::printf("tree ready in %.1f s: %s\n", seconds_since(build0), tree.c_str());

  vade::library::Library library;
  library.folders = {tree.string()};

  // mediainfo first, so every reader meets the same warm page cache.
  double mi_cpu = 1e300;
  long mi_files = -1;
  for (int round = 0; round < 2; ++round) {
    double cpu = 0;
    mi_files = mediainfo_files(tree, cpu);
    if (mi_files < 0) break;
    mi_cpu = std::min(mi_cpu, cpu);
  }

  g_opened = 0;
  const Scan fast = cold_scans(library, counting_reader);
  const long cold_opened = g_opened.exchange(0) / kRounds;
  const Scan player = cold_scans(library, player_reader);

  double rescan_best = 1e300;
  long rescan_opened = 0;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    const vade::library::Library again = vade::library::rebuild_library(fast.library, counting_reader);
    rescan_best = std::min(rescan_best, seconds_since(t0));
    rescan_opened += g_opened.exchange(0);
    if (again != fast.library) {
      std::fprintf(stderr, "the rescan changed the library\n");
      return 1;
    }
  }

  long with_duration = 0;
  for (const auto& song : fast.library.songs) with_duration += song.duration.has_value() ? 1 : 0;
  const auto songs = static_cast<double>(fast.library.songs.size());
  const double fast_rate = songs / fast.cpu_seconds;
  const double player_rate = songs / player.cpu_seconds;
  std::printf("cold scan, tags-only open: %zu songs (%ld with a length), %ld files opened, %.2f CPU s, %.0f files per CPU s\n",
              fast.library.songs.size(), with_duration, cold_opened, fast.cpu_seconds, fast_rate);
  std::printf("cold scan, player's open:  %.2f CPU s, %.0f files per CPU s\n", player.cpu_seconds, player_rate);
  if (mi_files < 0) {
    std::printf("mediainfo could not be run\n");
  } else {
    const double mi_rate = static_cast<double>(mi_files) / mi_cpu;
    std::printf("mediainfo --Output=JSON:   %ld files, %.2f CPU s, %.0f files per CPU s\n", mi_files, mi_cpu, mi_rate);
    std::printf("tags-only / mediainfo = %.1fx files per CPU s (target: at least 5x); player's open / mediainfo = %.1fx\n",
                fast_rate / mi_rate, player_rate / mi_rate);
  }
  const bool same_library = fast.library == player.library;
  const long differ = differing_records(fast.library);
  std::printf("records: tags-only %s the player's open over the whole tree (%ld of %zu files differ, pictures included)\n",
              same_library && differ == 0 ? "equal" : "DIFFER FROM", differ, fast.library.songs.size());
  std::printf("no-change rescan: best of 5 %.1f ms, %ld files opened in all rounds (must be 0)\n",
              rescan_best * 1e3, rescan_opened);
  return rescan_opened == 0 && same_library && differ == 0 &&
                 fast.library.songs.size() == static_cast<std::size_t>(kFiles)
             ? 0
             : 1;
}
