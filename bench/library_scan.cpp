// A library of 5,000 tagged files scanned cold with the real tag reader,
// against mediainfo reading the same tree in the same run, and the rescan
// that finds nothing changed: its time and how many files it opened.
//
// The tree (about 80 % MP3 with ID3v2, a third of those with a cover; the
// rest FLAC, M4A, Ogg and WAV) is copied from a handful of ffmpeg-made
// templates into bench_library_scan_tree under the temporary folder, or
// the folder given as the first argument, and kept for later runs.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/library_scan.h"
#include "library/song.h"
#include "python_json.h"
#include "shell/library_audio.h"

namespace fs = std::filesystem;
using vade::bench::shell_quoted;

namespace {

constexpr int kFiles = 5000;
constexpr const char* kTreeVersion = "v1";

std::atomic<long> g_opened{0};

vade::library::SongTags counting_reader(const fs::path& path) {
  ++g_opened;
  return vade::shell::read_song_tags(path);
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

// Which template file i is a copy of: eight in ten MP3, the rest spread
// over the other formats.
const Template& template_for(int i) {
  const int tenth = i % 10;
  if (tenth < 8) return kTemplates[i % 3];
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

// mediainfo's JSON over the whole tree; the number of files it reported
// (its "@ref" entries), or -1 when it could not be run.
long mediainfo_files(const fs::path& tree, double& seconds) {
  const std::string command = "mediainfo --Output=JSON " + shell_quoted(tree.string());
  const auto t0 = std::chrono::steady_clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buf[1 << 16];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  seconds = seconds_since(t0);
  if (status != 0) return -1;
  long files = 0;
  for (std::size_t at = out.find("\"@ref\""); at != std::string::npos;
       at = out.find("\"@ref\"", at + 1)) {
    ++files;
  }
  return files;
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

  // mediainfo first, so both read from the same warm page cache.
  double mi_seconds = 0;
  const long mi_files = mediainfo_files(tree, mi_seconds);

  g_opened = 0;
  auto t0 = std::chrono::steady_clock::now();
  const vade::library::Library cold = vade::library::rebuild_library(library, counting_reader);
  const double cold_seconds = seconds_since(t0);
  const long cold_opened = g_opened.exchange(0);

  double rescan_best = 1e300;
  long rescan_opened = 0;
  for (int round = 0; round < 5; ++round) {
    t0 = std::chrono::steady_clock::now();
    const vade::library::Library again = vade::library::rebuild_library(cold, counting_reader);
    rescan_best = std::min(rescan_best, seconds_since(t0));
    rescan_opened += g_opened.exchange(0);
    if (again != cold) {
      std::fprintf(stderr, "the rescan changed the library\n");
      return 1;
    }
  }

  long with_duration = 0;
  for (const auto& song : cold.songs) with_duration += song.duration.has_value() ? 1 : 0;
  const double ours_rate = static_cast<double>(cold.songs.size()) / cold_seconds;
  std::printf("cold scan: %zu songs (%ld with a length), %ld files opened, %.2f s, %.0f files/s\n",
              cold.songs.size(), with_duration, cold_opened, cold_seconds, ours_rate);
  if (mi_files < 0) {
    std::printf("mediainfo could not be run\n");
  } else {
    const double mi_rate = static_cast<double>(mi_files) / mi_seconds;
    std::printf("mediainfo --Output=JSON: %ld files, %.2f s, %.0f files/s\n", mi_files, mi_seconds,
                mi_rate);
    std::printf("cold scan / mediainfo = %.1fx files per second (target: at least 5x)\n",
                ours_rate / mi_rate);
  }
  std::printf("no-change rescan: best of 5 %.1f ms, %ld files opened in all rounds (must be 0)\n",
              rescan_best * 1e3, rescan_opened);
  return rescan_opened == 0 && cold.songs.size() == static_cast<std::size_t>(kFiles) ? 0 : 1;
}
