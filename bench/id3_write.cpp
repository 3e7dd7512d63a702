// Writing a fix into a 10 MB MP3 that holds a 3 MB cover: the ID3 writer
// (title, artist, year and a new 3 MB front cover, through its checked
// copy and rename) against ffmpeg making the same full copy with a new
// ID3v2.3 tag (`ffmpeg -i in.mp3 -map 0 -c copy -id3v2_version 3
// -metadata title=… out.mp3`), in the same run on the same folder; then
// the same with a file that had no cover. Prints the median wall and CPU
// seconds of each and their ratios.
//
//   bench_id3_write [runs] [folder]
//
// The input is made once with ffmpeg and not counted. Each run of the
// writer starts from a fresh copy of the input (not counted); ffmpeg
// writes a new file each time. The writer flushes its copy to disk before
// the rename and ffmpeg does not flush at all, so the writer pays for the
// flush too.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "fixinfo/id3_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vade::bench::children_cpu_seconds;
using vade::bench::run_tool;
using vade::bench::thread_cpu_seconds;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A real 64x64 JPEG padded after its end marker to `size` bytes.
std::string cover_of(const fs::path& dir, std::size_t size, const char* colour) {
  const fs::path small = dir / "small.jpg";
  run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=64x64",
       "-frames:v", "1", small.string()});
  std::string bytes = read_all(small);
  fs::remove(small);
  bytes.resize(size, '\0');
  return bytes;
}

struct Times {
  double wall = 0, cpu = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  std::string pattern = (base / "vade-id3-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;

  // 440 seconds at 128 kbit/s and a 3 MB front cover: 10 MB in all. The
  // second case starts without a cover, so the tag grows by 3 MB and the
  // writer moves all the audio; ffmpeg then takes the new cover as a
  // second input.
  const fs::path in = dir / "in.mp3";
  const fs::path bare = dir / "bare.mp3";
  const fs::path old_cover = dir / "old.jpg";
  const fs::path new_cover = dir / "new.jpg";
  write_all(old_cover, cover_of(dir, 3'000'000, "red"));
  write_all(new_cover, cover_of(dir, 3'000'000, "blue"));
  if (run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=440", "-i",
           old_cover.string(), "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-b:a", "128k", "-c:v", "copy",
           "-disposition:v", "attached_pic", "-metadata:s:v", "comment=Cover (front)", "-id3v2_version", "3",
           "-metadata", "title=Old", in.string()}) != 0 ||
      run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in.string(), "-map", "0:a", "-c", "copy",
           "-id3v2_version", "3", bare.string()}) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the input\n");
    return 1;
  }
  const std::string cover = read_all(new_cover);

  vade::library::Fix fix;
  fix.title = "A fixed title";
  fix.artist = "An Artist";
  fix.year = "2021";

  struct Case {
    const char* name;
    fs::path input;
    std::vector<std::string> ffmpeg;
  };
  const fs::path out = dir / "out.mp3";
  const std::vector<std::string> tail = {"-c", "copy", "-id3v2_version", "3", "-metadata", "title=A fixed title",
                                         "-metadata", "artist=An Artist", "-metadata", "date=2021", out.string()};
  std::vector<std::string> replace = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in.string(), "-map", "0"};
  replace.insert(replace.end(), tail.begin(), tail.end());
  std::vector<std::string> add = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", bare.string(), "-i",
                                  new_cover.string(), "-map", "0", "-map", "1", "-disposition:v", "attached_pic",
                                  "-metadata:s:v", "comment=Cover (front)"};
  add.insert(add.end(), tail.begin(), tail.end());
  const Case cases[] = {{"front cover replaced", in, replace}, {"cover added, tag grows by 3 MB", bare, add}};

  std::printf("%d runs each, medians, folder %s\n", runs, base.c_str());
  for (const Case& c : cases) {
    const std::string input = read_all(c.input);
    std::vector<double> ours_wall, ours_cpu, ff_wall, ff_cpu;
    const fs::path work = dir / "work.mp3";
    for (int i = 0; i < runs; ++i) {
      write_all(work, input);
      double w0 = now(), c0 = thread_cpu_seconds();
      if (auto note = vade::fixinfo::write_id3_tags(work, fix, cover)) {
        std::fprintf(stderr, "writer: %s\n", note->c_str());
        return 1;
      }
      ours_wall.push_back(now() - w0);
      ours_cpu.push_back(thread_cpu_seconds() - c0);

      fs::remove(out);
      w0 = now();
      c0 = children_cpu_seconds();
      if (run_tool(c.ffmpeg) != 0) {
        std::fprintf(stderr, "ffmpeg copy failed\n");
        return 1;
      }
      ff_wall.push_back(now() - w0);
      ff_cpu.push_back(children_cpu_seconds() - c0);
    }
    const double ow = median(ours_wall), oc = median(ours_cpu), fw = median(ff_wall), fc = median(ff_cpu);
    std::printf("%s: input %.1f MB\n", c.name, input.size() / 1e6);
    std::printf("  id3 writer:     wall %.3f s  cpu %.3f s  (output %.1f MB)\n", ow, oc, fs::file_size(work) / 1e6);
    std::printf("  ffmpeg -c copy: wall %.3f s  cpu %.3f s  (output %.1f MB)\n", fw, fc, fs::file_size(out) / 1e6);
    std::printf("  ratio writer/ffmpeg: wall %.2f  cpu %.2f  (target at most 1.5)\n", ow / fw, oc / fc);
  }
  fs::remove_all(dir);
  return 0;
}
